/*
 * Turns what a unit or a nested sprint reports into the terms of the sprint around it: INPUT and
 * OUTPUT positions become the tensors handed over, and a sprint's error becomes an Other error
 * holding a report, so its typed alternative is not kept.
 */
#include "sprinter/sprint/run_unit.h"

#include <fmt/format.h>

#include "base/overloaded.h"

namespace sprinter {

std::string run_debug_text(const Run& unit) {
  if (std::optional<std::string> text = unit.debug_text()) return *std::move(text);
  return fmt::format("*{} as dyn Run", static_cast<const void*>(&unit));
}

TensorRef resolve_relative(TensorRef ref, const std::vector<TensorRef>& inputs, const std::vector<TensorRef>& outputs) {
  const std::vector<TensorRef>* list = ref.sprint() == tag::kInput    ? &inputs
                                       : ref.sprint() == tag::kOutput ? &outputs
                                                                      : nullptr;
  if (list == nullptr || ref.index() >= list->size()) return ref;
  return (*list)[ref.index()];
}

SupertaskError resolve_relative(SupertaskError error, const std::vector<TensorRef>& inputs,
                                const std::vector<TensorRef>& outputs) {
  const auto resolve = [&](TensorRef& ref) { ref = resolve_relative(ref, inputs, outputs); };
  std::visit(base::Overloaded{[&](supertask_error::Alloc& e) { resolve(e.tensor); },
                              [&](supertask_error::Copy& e) {
                                resolve(e.src);
                                resolve(e.dest);
                              },
                              [&](supertask_error::CannotLock& e) { resolve(e.tensor); }, [](auto&) {}},
             static_cast<SupertaskError::variant&>(error));
  return error;
}

SupertaskError as_supertask_error(const SprintError& error) {
  // The report's chain is built from the innermost cause outwards.
  const std::vector<std::string> causes = error_causes(error);
  // The code below needs at least one cause, for back() and for size() - 1.
  if (causes.empty()) return supertask_error::Other{base::Report(fmt::format("{}", error))};
  base::Report report(causes.back());
  // The last cause already started the report, so the loop begins one before it: causes a, b, c
  // start from c, then add b and a, and the error's own text goes on outermost. With a single
  // cause the body does not run.
  for (size_t i = causes.size() - 1; i-- > 0;) report.context(causes[i]);
  report.context(fmt::format("{}", error));
  return supertask_error::Other{std::move(report)};
}

}  // namespace sprinter
