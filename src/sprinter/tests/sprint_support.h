// Test support for sprints: a unit that adds a constant to every byte of its one input, a
// unit that fails with a given error, and a pool of host byte buffers.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "sprinter/buffer/tensor_pool.h"
#include "sprinter/sprint/builder.h"
#include "sprinter/sprint/run.h"
#include "sprinter/tests/host_support.h"

namespace sprinter::test {

// How a test unit runs: in a task only, at once (a host computation), or claiming to run at
// once but leaving every run to a task.
enum class Runs : uint8_t { Awaited, AtOnce, Declining };

// Output byte i = input byte i + `add`, for each of its outputs.
class AddBytes final : public Run {
 public:
  explicit AddBytes(uint8_t add, Runs runs = Runs::Awaited) : add_(add), runs_(runs) {}
  StartedRun run(RunArgs& args) const override {
    if (runs_ == Runs::AtOnce) return add(args);
    return add_in_task(args);
  }
  bool runs_now() const override { return runs_ != Runs::Awaited; }
  uint8_t max_multiplicity() const override { return 1; }
  std::optional<std::string> debug_text() const override { return "AddBytes"; }

 private:
  base::async::Task<base::Result<void, SupertaskError>> add_in_task(RunArgs& args) const { co_return add(args); }
  base::Result<void, SupertaskError> add(RunArgs& args) const {
    for (BufferWriteLock& output : args.outputs) {
      const Buffer& in = args.inputs.at(0).buffer();
      const Buffer& out = output.buffer();
      const auto* src = reinterpret_cast<const uint8_t*>(in.address());
      auto* dst = reinterpret_cast<uint8_t*>(out.address());
      for (uint64_t i = 0; i < out.size_in_bytes(); ++i) dst[i] = static_cast<uint8_t>(src[i] + add_);
    }
    return {};
  }

  uint8_t add_;
  Runs runs_;
};

// Fails every run with `error`.
class Failing final : public Run {
 public:
  explicit Failing(SupertaskError error, Runs runs = Runs::Awaited) : error_(std::move(error)), runs_(runs) {}
  StartedRun run(RunArgs&) const override {
    if (runs_ == Runs::AtOnce) return fail();
    return fail_in_task();
  }
  bool runs_now() const override { return runs_ != Runs::Awaited; }
  uint8_t max_multiplicity() const override { return 1; }
  std::optional<std::string> debug_text() const override { return std::nullopt; }

 private:
  base::async::Task<base::Result<void, SupertaskError>> fail_in_task() const { co_return fail(); }
  base::Result<void, SupertaskError> fail() const { return base::unexpected(error_); }

  SupertaskError error_;
  Runs runs_;
};

inline tensor_init::Source byte_pool(uint64_t len) {
  return tensor_init::Source{std::make_shared<TensorPool>(BufferElementType::U8, len, Device(CpuDevice{}))};
}

}  // namespace sprinter::test
