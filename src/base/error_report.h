// An error value of a component as a report that keeps the chain of the errors below it.
#pragma once

#include <fmt/core.h>

#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "base/report.h"

namespace base {

// The report's message is the error's display text, its causes the texts that the
// `error_causes` of the error's type (found beside that type) gives, outermost first.
template <class E>
Report to_report(const E& error, std::source_location location = std::source_location::current()) {
  std::vector<std::string> causes = error_causes(error);
  if (causes.empty()) return Report(fmt::format("{}", error), location);
  Report report(std::move(causes.back()), location);
  for (auto cause = causes.rbegin() + 1; cause != causes.rend(); ++cause) report.context(std::move(*cause));
  return std::move(report).context(fmt::format("{}", error));
}

}  // namespace base
