// The versions this runtime reports and requires: the version texts of the runtime, the IR
// and the compiler library, and the built-in table of companion versions per runtime release
// line, of which the row covering this runtime gives the toolchain range the compiler must
// lie in.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/reflect.h"
#include "compiler/version.h"

namespace rt_common {

inline constexpr std::string_view kRuntimeVersion = "2025.2.0";

// "v" + version, then ", rev: " + hash when there is one, then ", built at: " + timestamp
// when there are both.
struct VersionInfo {
  std::string version;
  std::optional<std::string> git_hash;
  std::optional<std::string> build_timestamp;

  static VersionInfo make(std::string version) { return VersionInfo{std::move(version), {}, {}}; }
  // An empty text leaves the value absent.
  VersionInfo with_git_hash(std::string_view hash) &&;
  VersionInfo with_build_timestamp(std::string_view timestamp) &&;

  friend fmt::appender format_display(fmt::appender out, const VersionInfo& info) { return info.display(out); }
  fmt::appender display(fmt::appender out) const;
};
VL_RECORD(VersionInfo, "VersionInfo", version, git_hash, build_timestamp)

const VersionInfo& runtime_version_info();
const VersionInfo& ir_version_info();
const VersionInfo& compiler_library_version_info();

// One row of the table: the runtime versions it applies to and the companion ranges.
struct RequiredVersions {
  compiler::VersionRequirement rt;
  compiler::VersionRequirement firmware;
  compiler::VersionRequirement driver;
  compiler::VersionRequirement toolchain;

  // Parsed in the order rt, firmware, driver, toolchain; a Panic "invalid RT version" (...
  // FIRMWARE, DRIVER, TOOLCHAIN) for the first that does not parse.
  static RequiredVersions make(std::string_view rt, std::string_view firmware, std::string_view driver,
                               std::string_view toolchain);
};

// The first row whose runtime range holds kRuntimeVersion; the table is built once per
// process. A Panic "No required versions found" when no row does.
const RequiredVersions& required_versions();
// The same rule for any runtime version (a Panic "invalid version '...': ..." for a text
// that is not one).
const RequiredVersions& required_versions_for(std::string_view runtime_version);

}  // namespace rt_common
