// The compiler's version check: semantic versions, version requirements, and the match of the
// compiler's answer against the toolchain range the runtime works with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "compiler/bridge.h"

namespace compiler {

inline constexpr std::string_view kCompilerVersion = "0.11.0-dev";
inline constexpr std::string_view kCompilerGitRevision = "c5be5877b";
// The toolchain range of the runtime's current release line.
inline constexpr std::string_view kToolchainRequirement = ">=0.11.0-dev, <0.12.0";

struct SemVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is not kept

  // MAJOR.MINOR.PATCH without leading zeros, then optionally "-" and dot-separated
  // identifiers, then optionally "+" and build metadata.
  static std::optional<SemVersion> parse(std::string_view text);
  friend bool operator==(const SemVersion&, const SemVersion&) = default;
};

// Semantic-version precedence: numbers first; a pre-release is below its release; pre-release
// identifiers one by one (numeric ones as numbers and below others, others in ASCII order),
// the longer tag higher when all shared ones are equal.
int compare_versions(const SemVersion& a, const SemVersion& b);

struct VersionRequirement {
  enum class Op : uint8_t { Less, LessEqual, Greater, GreaterEqual, Equal };
  struct Comparator {
    Op op;
    SemVersion version;
  };
  std::vector<Comparator> comparators;

  // Comparators separated by ","; operators ">=", ">", "<=", "<", "=".
  static std::optional<VersionRequirement> parse(std::string_view text);
  // Every comparator holds, and a pre-release version matches only when some comparator with
  // a pre-release tag names its major, minor and patch.
  bool matches(const SemVersion& version) const;
};

// The version exchange with the version query.
base::Result<GetVersionResponse, CompilerBridgeError> get_compiler_version(const BridgeSettings& settings = {},
                                                                           const Environment* environment = nullptr);

// The compiler's answer against a toolchain requirement: IncompatibleCompiler (required
// "0.11.0-dev#c5be5877b", found "<version>#<revision>") outside the range, a refusal "invalid
// compiler version" for a text that is not a version. In range with another revision and
// `warn_on_revision` set, one WARN event.
base::Result<void, CompilerBridgeError> check_compiler_version(const GetVersionResponse& response,
                                                               const VersionRequirement& toolchain,
                                                               bool warn_on_revision);

}  // namespace compiler
