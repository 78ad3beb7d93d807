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
#include "sprinter/sprint/run_unit.h"
#include "sprinter/tests/host_support.h"

namespace sprinter::test {

// Output byte i = input byte i + `add`, for each of its outputs.
class AddBytes final : public Run {
 public:
  explicit AddBytes(uint8_t add) : add_(add) {}
  base::async::Task<base::Result<void, SupertaskError>> run(RunArgs& args) const override {
    for (BufferWriteLock& output : args.outputs) {
      const Buffer& in = args.inputs.at(0).buffer();
      const Buffer& out = output.buffer();
      const auto* src = reinterpret_cast<const uint8_t*>(in.address());
      auto* dst = reinterpret_cast<uint8_t*>(out.address());
      for (uint64_t i = 0; i < out.size_in_bytes(); ++i) dst[i] = static_cast<uint8_t>(src[i] + add_);
    }
    co_return base::Result<void, SupertaskError>{};
  }
  uint8_t max_multiplicity() const override { return 1; }
  std::optional<std::string> debug_text() const override { return "AddBytes"; }

 private:
  uint8_t add_;
};

class Failing final : public Run {
 public:
  explicit Failing(SupertaskError error) : error_(std::move(error)) {}
  base::async::Task<base::Result<void, SupertaskError>> run(RunArgs&) const override {
    co_return base::unexpected(error_);
  }
  uint8_t max_multiplicity() const override { return 1; }
  std::optional<std::string> debug_text() const override { return std::nullopt; }

 private:
  SupertaskError error_;
};

inline tensor_init::Source byte_pool(uint64_t len) {
  return tensor_init::Source{std::make_shared<TensorPool>(BufferElementType::U8, len, Device(CpuDevice{}))};
}

}  // namespace sprinter::test
