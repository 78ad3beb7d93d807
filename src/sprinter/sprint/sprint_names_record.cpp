/*
 * Copies the names out of a SprintBuilder into two maps keyed by reference value, so the finished
 * record answers lookups without going back to the builder. An unnamed supertask or tensor gets no
 * entry, and its lookup gives nullopt just as an unknown reference does.
 */
#include "sprinter/sprint/sprint_names_record.h"

#include <map>
#include <utility>

namespace sprinter {

namespace {

class BuiltSprintNames final : public SprintNames {
 public:
  explicit BuiltSprintNames(const SprintBuilder& builder) : name_(builder.name()) {
    for (uint32_t s = 0; s < builder.supertasks().size(); ++s) {
      // The key is the value of the reference the builder gives for position s, not s itself,
      // because lookups arrive with a SupertaskRef.
      if (builder.supertasks()[s].name)
        supertasks_.emplace(builder.supertask_ref(s).value, *builder.supertasks()[s].name);
    }
    for (uint32_t t = 0; t < builder.tensors().size(); ++t) {
      if (builder.tensors()[t].name) tensors_.emplace(builder.tensor_ref(t).value, *builder.tensors()[t].name);
    }
  }

  std::optional<std::string> sprint_name() const override { return name_; }
  std::optional<std::string> supertask_name(SupertaskRef supertask) const override {
    return find(supertasks_, supertask.value);
  }
  std::optional<std::string> tensor_name(TensorRef tensor) const override { return find(tensors_, tensor.value); }

 private:
  static std::optional<std::string> find(const std::map<uint32_t, std::string>& names, uint32_t key) {
    const auto it = names.find(key);
    return it == names.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  std::optional<std::string> name_;
  std::map<uint32_t, std::string> supertasks_;
  std::map<uint32_t, std::string> tensors_;
};

}  // namespace

std::shared_ptr<const SprintNames> names_record(const SprintBuilder& builder) {
  return std::make_shared<BuiltSprintNames>(builder);
}

}  // namespace sprinter
