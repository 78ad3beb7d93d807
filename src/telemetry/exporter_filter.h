// An exporter that passes on only the spans of some categories: those whose attribute "cat",
// as text, is one of the allowed ones. Spans without "cat" are dropped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "telemetry/span_processor.h"

namespace telemetry::exporter {

class FilterExporter final : public SpanExporter {
 public:
  FilterExporter(std::vector<std::string> allowed_cats, std::unique_ptr<SpanExporter> inner)
      : allowed_cats_(std::move(allowed_cats)), inner_(std::move(inner)) {}

  ExportResult export_spans(std::vector<SpanData> batch) override;
  ExportResult shutdown() override { return inner_->shutdown(); }

 private:
  std::vector<std::string> allowed_cats_;
  std::unique_ptr<SpanExporter> inner_;
};

}  // namespace telemetry::exporter
