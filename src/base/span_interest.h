// Whether spans reach anything: the default text sink shows a span only as the context of the
// events inside it, so a span that encloses no event (or is never entered) matters only while
// a subscriber that records spans is installed (Subscriber::records_spans). Costs one relaxed
// load.
#pragma once

namespace base::log {

bool spans_recorded() noexcept;
// Asks the installed subscriber again, for one whose answer changed (a stack of layers that
// gained or lost its recording layers).
void refresh_spans_recorded();

}  // namespace base::log
