// Host-side models for tests and benchmarks of the runtime core, chosen by the registered
// bytes. Each takes one input "x" of four u8 elements, except where said.
//   "add_one"   outputs "y" = x + 1 and "z" = x + 2, element by element
//   "fail"      fails every request with a device error
//   "panic"     stops every request with a Panic
//   "gate"      outputs x + 1, after waiting until the loader's gate opens
//   "lane"      as "gate", a model that awaits (the runner runs it on the caller's task); the
//               loader notes the thread each request starts on
//   "now"       as "lane", and a request on the caller's thread without a task (runs_now)
//               passes at once, without the gate
//   "huge"      an input too large to allocate
//   "wide"      an input whose tensor index does not fit in 32 bits
//   "broken"    stops the loader with a Panic
//   "no_memory" runs out of memory (std::bad_alloc) when its description is read
//   "no_device" refused as if its device were missing (device-not-found)
// Any other bytes are refused with a compilation error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

#include "base/async/task.h"
#include "base/panic.h"
#include "rt-core/model.h"

namespace rt_core::testing {

// Holds requests of "gate" models until opened.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `count` requests are waiting at the gate.
  void await_waiting(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::size_t waiting_ = 0;
};

// The threads that requests of "lane" models started on, in order, and how many "lane" models
// are alive.
class ThreadLog {
 public:
  std::atomic<int> live_models{0};

  void note() {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

namespace host_models_detail {

using rt_common::ModelIoMetadata;
using rt_common::TensorDesc;

enum class Behaviour { AddOne, Fail, Panic, Gate };

inline TensorDesc u8_tensor(const char* name, std::vector<uint64_t> dims) {
  return TensorDesc{name, std::move(dims), npu_ir_common::ElementType(npu_ir_common::ElementKind::RawUint8)};
}

class HostModel final : public Model {
 public:
  HostModel(Behaviour behaviour, ModelIoMetadata io, std::shared_ptr<Gate> gate)
      : behaviour_(behaviour), io_(std::move(io)), gate_(std::move(gate)) {}

  const ModelIoMetadata& io() const override { return io_; }

  base::Result<Outputs, RuntimeError> run(std::vector<RtBuffer> inputs) const override {
    switch (behaviour_) {
      case Behaviour::Fail: return base::unexpected(RuntimeError(rt_common::runtime_error::DeviceBusy{"npu0pe0"}));
      case Behaviour::Panic: base::panic("the host model stopped");
      case Behaviour::Gate: gate_->pass(); break;
      case Behaviour::AddOne: break;
    }
    Outputs outputs;
    for (uint8_t add = 1; add <= (behaviour_ == Behaviour::Gate ? 1 : 2); ++add) {
      RtBuffer out = RtBuffer::alloc_aligned(inputs.at(0).size());
      for (std::size_t i = 0; i < out.size(); ++i) out.data()[i] = static_cast<uint8_t>(inputs[0].data()[i] + add);
      outputs.push_back(std::move(out));
    }
    return outputs;
  }

 private:
  Behaviour behaviour_;
  ModelIoMetadata io_;
  std::shared_ptr<Gate> gate_;
};

inline Outputs plus_one(const RtBuffer& input) {
  RtBuffer out = RtBuffer::alloc_aligned(input.size());
  for (std::size_t i = 0; i < out.size(); ++i) out.data()[i] = static_cast<uint8_t>(input.data()[i] + 1);
  Outputs outputs;
  outputs.push_back(std::move(out));
  return outputs;
}

class LaneModel final : public AwaitingModel {
 public:
  LaneModel(ModelIoMetadata io, std::shared_ptr<Gate> gate, std::shared_ptr<ThreadLog> log, bool at_once)
      : io_(std::move(io)), gate_(std::move(gate)), log_(std::move(log)), at_once_(at_once) {
    ++log_->live_models;
  }
  ~LaneModel() override { --log_->live_models; }

  const ModelIoMetadata& io() const override { return io_; }

  base::async::Task<base::Result<Outputs, RuntimeError>> run_async(std::vector<RtBuffer> inputs) const override {
    log_->note();
    auto passing = base::async::spawn_blocking([gate = gate_] { gate->pass(); });
    co_await std::move(passing);
    co_return plus_one(inputs.at(0));
  }

  bool runs_now() const override { return at_once_; }
  base::Result<Outputs, RuntimeError> run(std::vector<RtBuffer> inputs) const override {
    if (!at_once_) return AwaitingModel::run(std::move(inputs));
    log_->note();
    return plus_one(inputs.at(0));
  }

 private:
  ModelIoMetadata io_;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<ThreadLog> log_;
  bool at_once_;
};

}  // namespace host_models_detail

class NoMemoryModel final : public Model {
 public:
  const rt_common::ModelIoMetadata& io() const override { throw std::bad_alloc(); }
  base::Result<Outputs, RuntimeError> run(std::vector<RtBuffer>) const override { throw std::bad_alloc(); }
};

class HostModelLoader final : public ModelLoader {
 public:
  explicit HostModelLoader(std::shared_ptr<Gate> gate = std::make_shared<Gate>()) : gate_(std::move(gate)) {}
  base::Result<std::shared_ptr<const Model>, RuntimeCoreError> load(const ModelRecord& record,
                                                                    const SessionSettings&) const override {
    using namespace host_models_detail;
    const std::string_view name(reinterpret_cast<const char*>(record.bytes->data()), record.bytes->size());
    const std::vector<TensorDesc> input{u8_tensor("x", {4})};
    const auto model = [&](Behaviour behaviour, std::vector<TensorDesc> outputs) {
      return std::make_shared<const HostModel>(behaviour, ModelIoMetadata::from_tensors(input, outputs), gate_);
    };
    if (name == "add_one") return model(Behaviour::AddOne, {u8_tensor("y", {4}), u8_tensor("z", {4})});
    if (name == "fail") return model(Behaviour::Fail, {u8_tensor("y", {4})});
    if (name == "panic") return model(Behaviour::Panic, {u8_tensor("y", {4})});
    if (name == "broken") base::panic("the host model cannot be loaded");
    if (name == "no_memory") return std::make_shared<const NoMemoryModel>();
    if (name == "no_device") {
      return base::unexpected(rt_common::into_runtime_core_error(
          rt_common::runtime_error::FailToFindDevice{"no device for the host model"}));
    }
    if (name == "gate") return model(Behaviour::Gate, {u8_tensor("y", {4})});
    if (name == "lane" || name == "now") {
      return std::make_shared<const LaneModel>(ModelIoMetadata::from_tensors(input, {u8_tensor("y", {4})}), gate_,
                                               threads_, name == "now");
    }
    if (name == "huge") {
      ModelIoMetadata io = ModelIoMetadata::from_tensors(
          {u8_tensor("x", {std::numeric_limits<uint64_t>::max() / 2, 4})}, {u8_tensor("y", {4})});
      return std::make_shared<const HostModel>(Behaviour::AddOne, std::move(io), gate_);
    }
    if (name == "wide") {
      ModelIoMetadata io = ModelIoMetadata::from_tensors(input, {u8_tensor("y", {4})});
      io.tensors.emplace(uint64_t{1} << 32, io.tensors.at(io.inputs[0]));
      io.inputs[0] = uint64_t{1} << 32;
      return std::make_shared<const HostModel>(Behaviour::AddOne, std::move(io), gate_);
    }
    return base::unexpected(rt_common::into_runtime_core_error(
        rt_common::runtime_error::CompilerError{fmt::format("unknown model {}", name)}));
  }
  Gate& gate() const { return *gate_; }
  const ThreadLog& threads() const { return *threads_; }

 private:
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<ThreadLog> threads_ = std::make_shared<ThreadLog>();
};

// The bytes of a model of that name.
inline std::shared_ptr<const std::vector<uint8_t>> host_model_bytes(std::string_view name) {
  return std::make_shared<const std::vector<uint8_t>>(name.begin(), name.end());
}

}  // namespace rt_core::testing
