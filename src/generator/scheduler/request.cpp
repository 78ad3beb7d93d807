/*
 * Gives request messages their debug text, common accessors and wall-clock stamp. debug_text
 * visits the held alternative and picks a content_text overload, which nests the texts of sample,
 * request metadata and payload; each payload type has its own payload_text overload, so a new
 * payload needs one too. Arrays end in a layout suffix worked out from their dimensions alone.
 */
#include "generator/scheduler/request.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <span>

#include "base/debug.h"

namespace generator {

namespace {

// What follows an array's elements: its shape, the row-major strides (all 0 for an empty array),
// its layout flags (C and F order, each with its preference; an array of at most one axis longer
// than 1 is both) and its dimensionality: ", shape=[1, 3], strides=[3, 1], layout=CFcf (0xf),
// const ndim=2" after "[[1, 2, 3]]".
std::string layout_suffix(std::uint64_t rows, std::uint64_t cols, bool two_d) {
  // An empty array of 0 rows and 3 columns gets strides [0, 0] and the CFcf layout, while 2 rows
  // of 3 get strides [3, 1] and Cc, since both axes are longer than 1.
  const bool empty = rows * cols == 0;
  const char* layout = empty || rows <= 1 || cols <= 1 ? "CFcf (0xf)" : "Cc (0x5)";
  if (two_d) {
    return fmt::format(", shape=[{}, {}], strides=[{}, {}], layout={}, const ndim=2", rows, cols, empty ? 0 : cols,
                       empty ? 0 : 1, layout);
  }
  return fmt::format(", shape=[{}], strides=[{}], layout={}, const ndim=1", cols, empty ? 0 : 1, layout);
}

std::string matrix_text(const I32Matrix& m) { return m.debug_text() + layout_suffix(m.rows(), m.cols(), true); }

// A list passes as one row, so whether it is empty depends on its length alone; the one-axis form
// prints no row count.
std::string list_text(std::span<const std::int32_t> values) {
  return fmt::format("[{}]", fmt::join(values, ", ")) + layout_suffix(1, values.size(), false);
}

std::string sample_text(const SampleMetadata& m) {
  return fmt::format(
      "SampleMetadata {{ id: {}, arrived_at: SystemTime {{ tv_sec: {}, tv_nsec: {} }}, sampling_params: {} }}",
      sample_id_text(m.id), m.arrived_at.secs, m.arrived_at.nanos,
      m.sampling_params ? fmt::format("Some({:?})", base::dbg(*m.sampling_params)) : std::string("None"));
}

std::string request_metadata_text(const RequestMetadata& m) {
  return fmt::format("RequestMetadata {{ unused_kv_indices: [{}], is_draft: {} }}",
                     fmt::join(m.unused_kv_indices.values(), ", "), m.is_draft);
}

std::string payload_text(const Prefill& p) {
  return fmt::format("Prefill {{ input_ids: {} }}", matrix_text(p.input_ids));
}

std::string payload_text(const Decode& p) {
  return fmt::format("Decode {{ next_tokens: {}, kv_indices: {}, shared_prompt_length: {} }}",
                     matrix_text(p.next_tokens), matrix_text(p.kv_indices), p.shared_prompt_length);
}

std::string payload_text(const BertForward& p) {
  return fmt::format("BertForward {{ input_ids: {}, token_type_ids: {} }}", list_text(p.input_ids),
                     list_text(p.token_type_ids));
}

template <class Payload>
std::string content_text(const Request<Payload>& r) {
  return fmt::format("Request {{ output: Sender {{ .. }}, sample_metadata: {}, request_metadata: {}, payload: {} }}",
                     sample_text(r.sample_metadata), request_metadata_text(r.request_metadata),
                     payload_text(r.payload));
}

std::string content_text(const Complete& c) {
  return fmt::format("{}, {}", sample_text(c.sample_metadata), request_metadata_text(c.request_metadata));
}

}  // namespace

std::string sample_id_text(SampleId id) { return fmt::format("SampleId({})", id); }

WallTime WallTime::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // What is left after the whole seconds are taken off, so 1.25 s after the epoch becomes 1 and
  // 250000000.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  return {secs.count(), static_cast<std::uint32_t>(nanos.count())};
}

RequestMessage::RequestMessage(RequestMessage&& other) noexcept = default;
RequestMessage& RequestMessage::operator=(RequestMessage&& other) noexcept = default;
RequestMessage::~RequestMessage() = default;

// Works for every alternative because each one has a member of this name. The reference points
// into the message and ends with it, or when another message is assigned over it.
const SampleMetadata& RequestMessage::sample_metadata() const {
  return std::visit([](const auto& m) -> const SampleMetadata& { return m.sample_metadata; }, static_cast<const variant&>(*this));
}

const RequestMetadata& RequestMessage::request_metadata() const {
  return std::visit([](const auto& m) -> const RequestMetadata& { return m.request_metadata; }, static_cast<const variant&>(*this));
}

const char* RequestMessage::kind_name() const {
  // Indexed by the variant's alternative number, so the names must keep the order in which
  // RequestMessage lists its alternatives; a new alternative needs its name at the same place.
  static constexpr const char* kNames[] = {"Prefill", "Decode", "BertUnsplitForward", "Complete"};
  return kNames[index()];
}

std::string RequestMessage::debug_text() const {
  return fmt::format("{}({})", kind_name(),
                     std::visit([](const auto& m) { return content_text(m); }, static_cast<const variant&>(*this)));
}

}  // namespace generator
