// A JSON value kept as it was parsed and shared by every holder: the artifact's `hf_config`
// and `hf_configs` fields and the engine's model configuration. The handle keeps the parsed
// document alive and is never changed after it was made; copies share it (atomically counted).
#pragma once

#include <memory>

#include "base/json_value.h"

namespace llm_common {

class SharedJson {
 public:
  // Null, holding no document.
  SharedJson() = default;
  // A value inside `document`, kept alive with it.
  SharedJson(std::shared_ptr<const base::json::Document> document, base::json::Value value) noexcept
      : document_(std::move(document)), value_(value) {}

  const base::json::Value& value() const noexcept { return value_; }

 private:
  std::shared_ptr<const base::json::Document> document_;
  base::json::Value value_;
};

}  // namespace llm_common
