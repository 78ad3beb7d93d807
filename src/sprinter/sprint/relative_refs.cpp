/*
 * Turns the argument positions in a unit's failure into tensor references: the error form passes
 * the references of its alternative through the reference form, which picks a list by tag.
 */
#include "sprinter/sprint/relative_refs.h"

#include <variant>

#include "base/overloaded.h"

namespace sprinter {

TensorRef resolve_relative(TensorRef ref, const std::vector<TensorRef>& inputs, const std::vector<TensorRef>& outputs) {
  const std::vector<TensorRef>* list = ref.sprint() == tag::kInput    ? &inputs
                                       : ref.sprint() == tag::kOutput ? &outputs
                                                                      : nullptr;
  // With two inputs, INPUT 1 gives inputs[1], while INPUT 2 comes back unchanged.
  if (list == nullptr || ref.index() >= list->size()) return ref;
  return (*list)[ref.index()];
}

SupertaskError resolve_relative(SupertaskError error, const std::vector<TensorRef>& inputs,
                                const std::vector<TensorRef>& outputs) {
  const auto resolve = [&](TensorRef& ref) { ref = resolve_relative(ref, inputs, outputs); };
  // The visit takes the variant base by reference, so the lambdas edit error itself before it is
  // returned.
  std::visit(base::Overloaded{[&](supertask_error::Alloc& e) { resolve(e.tensor); },
                              [&](supertask_error::Copy& e) {
                                resolve(e.src);
                                resolve(e.dest);
                              },
                              [&](supertask_error::CannotLock& e) { resolve(e.tensor); }, [](auto&) {}},
             static_cast<SupertaskError::variant&>(error));
  return error;
}

}  // namespace sprinter
