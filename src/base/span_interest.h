// Whether spans reach anything: the default text sink shows a span only as the context of the
// events inside it, so a span that encloses no event (or is never entered) matters only while
// another subscriber is installed. Costs one relaxed load.
#pragma once

namespace base::log {

bool spans_recorded() noexcept;

}  // namespace base::log
