#include "generator/scheduler/request.h"

#include <fmt/format.h>

#include <chrono>

namespace generator {

std::string sample_id_text(SampleId id) { return fmt::format("SampleId({})", id); }

WallTime WallTime::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  return {secs.count(), static_cast<std::uint32_t>(nanos.count())};
}

RequestMessage::RequestMessage(RequestMessage&& other) noexcept = default;
RequestMessage& RequestMessage::operator=(RequestMessage&& other) noexcept = default;
RequestMessage::~RequestMessage() = default;

const SampleMetadata& RequestMessage::sample_metadata() const {
  return std::visit([](const auto& m) -> const SampleMetadata& { return m.sample_metadata; }, static_cast<const variant&>(*this));
}

const RequestMetadata& RequestMessage::request_metadata() const {
  return std::visit([](const auto& m) -> const RequestMetadata& { return m.request_metadata; }, static_cast<const variant&>(*this));
}

const char* RequestMessage::kind_name() const {
  static constexpr const char* kNames[] = {"Prefill", "Decode", "BertUnsplitForward", "Complete"};
  return kNames[index()];
}

}  // namespace generator
