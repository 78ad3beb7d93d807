#include "rt-common/versions.h"

#include <array>

#include "base/panic.h"

namespace rt_common {

VersionInfo VersionInfo::with_git_hash(std::string_view hash) && {
  git_hash = hash.empty() ? std::nullopt : std::optional<std::string>(hash);
  return std::move(*this);
}

VersionInfo VersionInfo::with_build_timestamp(std::string_view timestamp) && {
  build_timestamp = timestamp.empty() ? std::nullopt : std::optional<std::string>(timestamp);
  return std::move(*this);
}

fmt::appender VersionInfo::display(fmt::appender out) const {
  out = fmt::format_to(out, "v{}", version);
  if (!git_hash) return out;
  out = fmt::format_to(out, ", rev: {}", *git_hash);
  if (build_timestamp) out = fmt::format_to(out, ", built at: {}", *build_timestamp);
  return out;
}

const VersionInfo& runtime_version_info() {
  static const VersionInfo info = VersionInfo::make(std::string(kRuntimeVersion))
                                      .with_git_hash("f6be11cbc")
                                      .with_build_timestamp("2025-04-22T07:55:05Z");
  return info;
}

const VersionInfo& ir_version_info() {
  static const VersionInfo info = VersionInfo::make(std::string(compiler::kCompilerVersion))
                                      .with_git_hash(compiler::kCompilerGitRevision)
                                      .with_build_timestamp("2025-04-22T07:52:49Z");
  return info;
}

const VersionInfo& compiler_library_version_info() {
  static const VersionInfo info =
      VersionInfo::make("2025.2.0").with_git_hash("f6be11cbc").with_build_timestamp("2025-04-22T07:55:05Z");
  return info;
}

namespace {

compiler::VersionRequirement parse_requirement(std::string_view text, std::string_view field) {
  std::optional<compiler::VersionRequirement> requirement = compiler::VersionRequirement::parse(text);
  if (!requirement) base::panic(fmt::format("invalid {} version: unexpected requirement '{}'", field, text));
  return std::move(*requirement);
}

struct RowText {
  std::string_view rt, firmware, driver, toolchain;
};

constexpr std::array<RowText, 3> kRows = {{
    {">=0.10.0-dev, <0.11.0", ">=1.3.0, <1.8.0", ">=1.5.0, <1.10.0", ">=0.10.0-dev, <0.11.0"},
    {">=0.11.0-dev, <0.12.0", ">=1.3.0, <1.8.0", ">=1.5.0, <1.10.0", ">=0.11.0-dev, <0.12.0"},
    // The current release line keeps the toolchain range of the line before.
    {">=2025.2.0-dev, <2025.3.0", ">=1.3.0, <1.8.0", ">=1.5.0, <1.10.0", ">=0.11.0-dev, <0.12.0"},
}};

const std::vector<RequiredVersions>& table() {
  static const std::vector<RequiredVersions> rows = [] {
    std::vector<RequiredVersions> built;
    for (const RowText& row : kRows)
      built.push_back(RequiredVersions::make(row.rt, row.firmware, row.driver, row.toolchain));
    return built;
  }();
  return rows;
}

}  // namespace

RequiredVersions RequiredVersions::make(std::string_view rt, std::string_view firmware, std::string_view driver,
                                        std::string_view toolchain) {
  compiler::VersionRequirement rt_range = parse_requirement(rt, "RT");
  compiler::VersionRequirement firmware_range = parse_requirement(firmware, "FIRMWARE");
  compiler::VersionRequirement driver_range = parse_requirement(driver, "DRIVER");
  compiler::VersionRequirement toolchain_range = parse_requirement(toolchain, "TOOLCHAIN");
  return RequiredVersions{std::move(rt_range), std::move(firmware_range), std::move(driver_range),
                          std::move(toolchain_range)};
}

const RequiredVersions& required_versions_for(std::string_view runtime_version) {
  const std::optional<compiler::SemVersion> version = compiler::SemVersion::parse(runtime_version);
  if (!version) base::panic(fmt::format("invalid version '{}': not a semantic version", runtime_version));
  for (const RequiredVersions& row : table()) {
    if (row.rt.matches(*version)) return row;
  }
  base::panic("No required versions found");
}

const RequiredVersions& required_versions() { return required_versions_for(kRuntimeVersion); }

}  // namespace rt_common
