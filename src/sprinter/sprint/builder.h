// The sprint builder: a graph of tensors and supertasks, checked as it grows. Supertask 0 is
// the sprint-input boundary (its outputs are the sprint inputs), supertask 1 the sprint-output
// boundary (its inputs are the sprint outputs); the supertasks a caller adds start at 2.
// References carry the builder's sprint identifier in their upper 16 bits, so a reference of
// another builder, or one whose index is not below the count, is foreign to every check.
//
// The two passes that the sprint constructors call: order_supertasks (the run order, found by
// releasing each supertask once all its waited-for inputs are produced) and
// mark_used_supertasks (the tensors the sprint outputs depend on).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "sprinter/buffer/buffer.h"
#include "sprinter/buffer/buffer_source.h"
#include "sprinter/diagnostics/refs.h"
#include "sprinter/diagnostics/sprint_names.h"
#include "sprinter/errors/sprint_errors.h"

namespace sprinter {

class Run;

inline constexpr uint32_t kSourceTask = 0;
inline constexpr uint32_t kSinkTask = 1;
// Tensors and supertasks (the two boundaries included) a builder holds at most.
inline constexpr size_t kMaxSprintNodes = 65536;

namespace tensor_init {
// No initializer: the buffer comes from outside (a sprint input).
struct None {};
// A fresh buffer from the source whenever the tensor is written.
struct Source {
  std::shared_ptr<const BufferSource> source;
};
// A fixed buffer bound at build time.
struct Set {
  Buffer buffer;
};
}  // namespace tensor_init
using TensorInit = std::variant<tensor_init::None, tensor_init::Source, tensor_init::Set>;

struct TensorNode {
  std::optional<uint32_t> producer;  // 0 for a sprint input
  TensorInit init;
  std::vector<uint32_t> consumers;  // 1 stands for the sprint outputs
  std::optional<std::string> name;
};

enum class SupertaskKind : uint8_t { Boundary, Task };

struct SupertaskNode {
  SupertaskKind kind = SupertaskKind::Task;
  std::shared_ptr<const Run> run;  // none for a copy supertask
  std::vector<uint32_t> inputs;
  std::vector<uint32_t> outputs;
  std::optional<std::string> name;
  bool reachable = false;
  bool used = false;
};

// The index lists of a supertask that check_supertask_io accepted.
struct SupertaskIo {
  std::vector<uint32_t> inputs;
  std::vector<uint32_t> outputs;
};

class SprintBuilder {
 public:
  explicit SprintBuilder(std::optional<std::string> name = std::nullopt);

  base::Result<TensorRef, SprintBuildError> add_tensor(TensorInit init);
  base::Result<void, SprintBuildError> name_tensor(TensorRef tensor, std::string name);
  base::Result<void, SprintBuildError> name_supertask(SupertaskRef supertask, std::string name);

  // Validates what a new supertask reads and writes; changes nothing. Without `outputs` the
  // output list is empty.
  base::Result<SupertaskIo, SprintBuildError> check_supertask_io(
      std::span<const TensorRef> inputs, std::optional<std::span<const TensorRef>> outputs) const;
  // The lists must come from check_supertask_io: an output with a producer stops.
  base::Result<SupertaskRef, SprintBuildError> add_supertask(std::shared_ptr<const Run> run, SupertaskIo io);
  // Adds a supertask whose outputs are new tensors, one per source (in order); their
  // references go to `out`. After TooLargeGraph the builder is only fit to be dropped.
  base::Result<SupertaskRef, SprintBuildError> add_supertask_with_fresh_outputs(
      std::shared_ptr<const Run> run, std::vector<uint32_t> inputs,
      std::span<const std::shared_ptr<const BufferSource>> sources, std::vector<TensorRef>& out);

  base::Result<void, SprintBuildError> set_inputs(std::span<const TensorRef> inputs);
  base::Result<void, SprintBuildError> set_outputs(std::span<const TensorRef> outputs);

  // The run order, SOURCE first and SINK included when every output is reachable.
  base::Result<std::vector<uint32_t>, SprintBuildError> order_supertasks(bool force_reachable_outputs);
  // Per tensor index, whether the sprint outputs depend on it.
  base::Result<std::vector<bool>, SprintBuildError> mark_used_supertasks();

  SprintId sprint_id() const noexcept { return identity_->id(); }
  const std::shared_ptr<SprintIdentity>& identity() const noexcept { return identity_; }
  const std::optional<std::string>& name() const noexcept { return name_; }
  const std::vector<TensorNode>& tensors() const noexcept { return tensors_; }
  const std::vector<SupertaskNode>& supertasks() const noexcept { return supertasks_; }
  TensorRef tensor_ref(uint32_t index) const { return TensorRef::of(sprint_id(), static_cast<uint16_t>(index)); }
  SupertaskRef supertask_ref(uint32_t index) const {
    return SupertaskRef::of(sprint_id(), static_cast<uint16_t>(index));
  }

  uint8_t max_multiplicity = 1;
  bool allow_unused_supertasks = false;
  bool allow_unreachable_outputs = false;

 private:
  template <RefKind K>
  std::optional<uint32_t> local_index(SprintRef<K> ref, size_t count) const;

  std::shared_ptr<SprintIdentity> identity_;
  std::optional<std::string> name_;
  std::vector<TensorNode> tensors_;
  std::vector<SupertaskNode> supertasks_;
  bool inputs_set_ = false;
  bool outputs_set_ = false;
};

}  // namespace sprinter
