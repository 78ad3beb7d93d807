/*
 * Checks a runtime's settings and turns each refusal into a RuntimeCoreError. Problems with the
 * compiler come back from the bridge and are translated into diagnoses, while bad settings become
 * InvalidRuntimeConfig with a message naming the setting. validate() runs the compiler check first
 * and returns at the first failure; an uneven spread of IO threads is logged and let through.
 */
#include "rt-common/runtime_config.h"

#include "base/async/runtime.h"
#include "base/event.h"
#include "base/panic.h"
#include "compiler/version.h"
#include "rt-common/versions.h"

namespace rt_common {

namespace {

RuntimeCoreError diagnosis(DiagnosisError error) { return core_error::Diagnosis{std::move(error)}; }

RuntimeCoreError invalid(std::string message) { return core_error::InvalidRuntimeConfig{std::move(message)}; }

// Two bridge errors have a diagnosis of their own, the second carrying the required and the found
// version; the rest are kept as their formatted text.
RuntimeCoreError from_bridge(const compiler::CompilerBridgeError& error) {
  if (std::holds_alternative<compiler::bridge_error::CompilerNotFound>(error)) {
    return diagnosis(diagnosis_error::CompilerNotFound{});
  }
  if (const auto* mismatch = std::get_if<compiler::bridge_error::IncompatibleCompiler>(&error)) {
    return diagnosis(diagnosis_error::IncompatibleToolchain{mismatch->required, mismatch->found});
  }
  return diagnosis(diagnosis_error::Others{fmt::format("{}", error)});
}

}  // namespace

// Runtime::current() reports a missing runtime by a panic, which is caught here and read as "no";
// an exception of another type passes through.
bool in_task_runtime() {
  try {
    (void)base::async::Runtime::current();
    return true;
  } catch (const base::Panic&) {
    return false;
  }
}

base::Result<void, RuntimeCoreError> check_compiler(const compiler::BridgeSettings& settings) {
  const RequiredVersions& required = required_versions();
  // Two steps can fail, asking for the version and comparing it with the required range, and both
  // go through the same translation.
  auto version = compiler::get_compiler_version(settings);
  if (!version) return base::unexpected(from_bridge(version.error()));
  auto checked = compiler::check_compiler_version(*version, required.toolchain, true);
  if (!checked) return base::unexpected(from_bridge(checked.error()));
  return {};
}

base::Result<void, RuntimeCoreError> validate(const RuntimeConfig& config) {
  if (auto compiler = check_compiler(config.bridge); !compiler) return compiler;
  if (config.io_thread_pinning_policy) {
    // A Pinned policy has no range, so there is nothing to check for it.
    if (const auto* range = std::get_if<cpu_pinning::RoundRobin>(&*config.io_thread_pinning_policy)) {
      // This test also guards the remainder below: an equal start and end would divide by zero,
      // and an end before the start would wrap the unsigned difference.
      if (range->end <= range->start) {
        return base::unexpected(invalid("the round-robin range of io_thread_pinning_policy must end after its start"));
      }
      // With 4 threads over the CPUs [0, 3) the remainder is 1, so one CPU gets two threads and a
      // warning is logged; 6 threads give 0 and no warning.
      if (config.io_thread_num % (range->end - range->start) != 0) {
        VL_WARN("velmora_rt_core::runtime",
                "io_thread_num % the count of round-robin range of\n"
                "                io_thread_pinning_policy is not zero, causing unbalanced IO threads pinning to\n"
                "                CPUs.");
      }
    }
  }
  if (config.commit_handler_pinning_policy &&
      std::holds_alternative<cpu_pinning::RoundRobin>(*config.commit_handler_pinning_policy)) {
    return base::unexpected(invalid("CpuPinningPolicy of CommitEventHandler doesn't allow the RoundRobin policy"));
  }
  // The limit itself is allowed: 24 passes and 25 is refused.
  if (config.commit_batch_size > kMaxCommitBatchSize) {
    return base::unexpected(
        invalid(fmt::format("commit_batch_size must be less than or equal {}", kMaxCommitBatchSize)));
  }
  if (config.request_channel_size == 0) return base::unexpected(invalid("request_channel_size must be at least 1"));
  // The calling thread is probed only when no dedicated thread was asked for, so the answer
  // depends on where validate() is called.
  if (!config.use_dedicated_thread && !in_task_runtime()) {
    return base::unexpected(invalid("use_dedicated_thread should be set if no running task runtime exists"));
  }
  return {};
}

}  // namespace rt_common
