/*
 * Moves the spans whose category text matches exactly into a new batch, in their order, and passes
 * that to the wrapped exporter even when it is empty.
 */
#include "telemetry/exporter_filter.h"

#include <algorithm>

namespace telemetry::exporter {

ExportResult FilterExporter::export_spans(std::vector<SpanData> batch) {
  std::vector<SpanData> kept;
  for (SpanData& span : batch) {
    const AttributeValue* cat = span.attribute("cat");
    if (cat == nullptr) continue;
    const std::string text = attribute_text(*cat);
    if (std::find(allowed_cats_.begin(), allowed_cats_.end(), text) != allowed_cats_.end()) {
      kept.push_back(std::move(span));
    }
  }
  return inner_->export_spans(std::move(kept));
}

}  // namespace telemetry::exporter
