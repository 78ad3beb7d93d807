// Test support for NPU programs on the emulated platform: binaries of the emulated card's test
// kernels (their layout: platform/npu-emulator/test_kernels.h), tasks built around them, their
// load onto cores, the cores the program tests run on, and a capture of the sprinter's events.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/ranges.h>

#include "base/event.h"
#include "emulated_cores.h"
#include "host_support.h"
#include "sprinter/program/program.h"
#include "sprinter/program/run_program.h"

namespace sprinter::test {

// The operations of the card's test kernels; an address operand with bit 63 set takes entry
// (operand & 0xffff) of the launch's address table.
enum class Op : uint32_t { Copy = 1, AddF32, MulF32, FillU32, Sleep, Fail, Notify };

constexpr uint64_t entry(uint16_t index) { return uint64_t{1} << 63 | index; }
// The address-table entry of I/O block `block`: the weights, a reserved entry and the stack
// come first.
constexpr uint64_t block(uint16_t index) { return entry(static_cast<uint16_t>(3 + index)); }

// "VLEMUKRN", the operation count, then each operation's code and its operands (little-endian).
inline IrBuffer kernel(const std::vector<std::pair<Op, std::vector<uint64_t>>>& ops) {
  std::vector<uint8_t> bytes = {'V', 'L', 'E', 'M', 'U', 'K', 'R', 'N'};
  const auto put = [&](uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  put(ops.size(), 4);
  for (const auto& [op, operands] : ops) {
    put(static_cast<uint32_t>(op), 4);
    for (const uint64_t operand : operands) put(operand, 8);
  }
  return IrBuffer::from_vec(std::move(bytes));
}

inline TensorPlacement placed(uint64_t block, uint64_t size, uint64_t offset = 0) {
  return TensorPlacement{TensorIndex{0}, block, offset, size};
}

// A task of one binary with I/O blocks of these sizes.
inline NpuNode task(IrBuffer binary, std::vector<uint64_t> blocks, std::vector<TensorPlacement> inputs,
                    std::vector<TensorPlacement> outputs) {
  NpuNode node;
  node.binaries.push_back(NpuBinary{std::move(binary), std::nullopt, 0, {}});
  for (const uint64_t size : blocks) node.task_data.io_blocks.push_back(MemoryBlock{size, MemoryKind::NpuDram, {}});
  node.task_data.inputs = std::move(inputs);
  node.task_data.outputs = std::move(outputs);
  return node;
}

// out = a + b over `count` floats: blocks 0 and 1 the inputs, block 2 the output, which the
// kernel notifies once written.
inline NpuNode add_task(uint64_t count) {
  const uint64_t bytes = count * 4;
  return task(kernel({{Op::AddF32, {block(2), block(0), block(1), count}}, {Op::Notify, {block(2)}}}),
              {bytes, bytes, bytes}, {placed(0, bytes), placed(1, bytes)}, {placed(2, bytes)});
}

inline SharedProgram load(NpuNode node, const NpuCore& core, std::optional<std::string> alias = std::nullopt) {
  base::Result<SharedProgram, ProgramLoadError> program =
      run(load_to_device(std::move(node), std::nullopt, std::move(alias), DeviceRef(core), {}));
  if (!program) throw std::runtime_error(fmt::format("{}", program.error()));
  return std::move(*program);
}

// A unit of one program whose inputs are the unit's and whose outputs all are.
inline std::shared_ptr<RunProgram> single(const SharedProgram& program, const NpuCore& run_core) {
  auto unit = std::make_shared<RunProgram>(program->inputs.size());
  std::vector<ProgramArg> args;
  for (uint64_t i = 0; i < program->inputs.size(); ++i) args.push_back(program_arg::Input{i});
  if (auto added = unit->add_program(DeviceRef(run_core), program, std::move(args)); !added) {
    throw std::runtime_error(fmt::format("{}", added.error()));
  }
  for (uint64_t i = 0; i < program->outputs.size(); ++i) unit->add_output(i);
  return unit;
}

// `count` floats from `first` up by `step`.
inline std::vector<float> ramp(uint64_t count, float first, float step) {
  std::vector<float> values(count);
  for (uint64_t i = 0; i < count; ++i) values[i] = first + step * static_cast<float>(i);
  return values;
}

inline std::vector<uint8_t> floats(const std::vector<float>& values) {
  std::vector<uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// What an EventCapture records. The subscriber owns it: a device's worker of the process-wide
// device context may still be delivering an event to it when the capture goes, since calls
// under way finish on the subscriber they started on.
class EventSink : public base::log::Subscriber {
 public:
  explicit EventSink(std::string target) : target_(std::move(target)) {}
  void on_event(const base::log::Event& event) override {
    if (!event.target.starts_with(target_)) return;
    // The spans around the event, outermost first.
    std::string spans;
    for (const base::log::SpanData* span = event.span; span != nullptr; span = span->parent.get()) {
      spans = spans.empty() ? std::string(span->name) : fmt::format("{} > {}", span->name, spans);
    }
    const std::lock_guard lock(mutex_);
    messages_.push_back(event.message);
    spans_.push_back(std::move(spans));
  }
  void on_span_new(const base::log::SpanData& span) override {
    std::string names;
    for (const base::log::Field& field : span.fields) {
      if (!names.empty()) names += ' ';
      names += field.name;
    }
    const std::lock_guard lock(mutex_);
    span_fields_.emplace_back(std::string(span.name), std::move(names));
  }
  void on_span_enter(const base::log::SpanData&) override {}
  void on_span_exit(const base::log::SpanData&) override {}

  // The field names of each span called `name`, in the order the spans were made.
  std::vector<std::string> fields_of(std::string_view name) const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [span, names] : span_fields_) {
      if (span == name) found.push_back(names);
    }
    return found;
  }
  // How many messages equal `text`, and the first that starts with `prefix`.
  size_t count(const std::string& text) const {
    const std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(messages_.begin(), messages_.end(), text));
  }
  std::string first(const std::string& prefix) const {
    const std::lock_guard lock(mutex_);
    for (const std::string& message : messages_) {
      if (message.starts_with(prefix)) return message;
    }
    return "<none>";
  }
  // The spans around the messages that start with `prefix`, each chain once, in the order
  // they were first seen, joined by " | ".
  std::string spans_of(const std::string& prefix) const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> seen;
    for (size_t i = 0; i < messages_.size(); ++i) {
      if (messages_[i].starts_with(prefix) && std::find(seen.begin(), seen.end(), spans_[i]) == seen.end()) {
        seen.push_back(spans_[i]);
      }
    }
    return seen.empty() ? "<none>" : fmt::format("{}", fmt::join(seen, " | "));
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    messages_.clear();
    spans_.clear();
    span_fields_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<std::string> spans_;
  std::vector<std::pair<std::string, std::string>> span_fields_;
  std::string target_;
};

// The messages of the events of the sprinter's program targets (or of those starting with
// `target`), at every level up to trace, while it lives.
class EventCapture {
 public:
  explicit EventCapture(std::string target = "velmora_sprinter::npu::program")
      : sink_(std::make_shared<EventSink>(std::move(target))), level_(base::log::max_level()) {
    base::log::set_max_level(base::log::LevelFilter::Trace);
    previous_ = base::log::set_subscriber(sink_);
  }
  ~EventCapture() {
    base::log::set_subscriber(previous_);
    base::log::set_max_level(level_);
  }
  EventCapture(const EventCapture&) = delete;
  EventCapture& operator=(const EventCapture&) = delete;

  std::vector<std::string> fields_of(std::string_view name) const { return sink_->fields_of(name); }
  size_t count(const std::string& text) const { return sink_->count(text); }
  std::string first(const std::string& prefix) const { return sink_->first(prefix); }
  std::string spans_of(const std::string& prefix) const { return sink_->spans_of(prefix); }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<EventSink> sink_;
  std::shared_ptr<base::log::Subscriber> previous_;
  base::log::LevelFilter level_;
};

}  // namespace sprinter::test
