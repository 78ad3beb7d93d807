/*
 * Turns version texts into comparable values and decides whether a compiler's answer is
 * acceptable. Parsing refuses malformed input with an empty optional, and the comparison relies on
 * the form that parsing guarantees. A requirement is a list of comparators joined by "and", with
 * an extra gate for pre-release versions. The final check runs the answer through parse, then
 * matches, and looks at the git revision only once the version is in range.
 */
#include "compiler/version.h"

#include <algorithm>
#include <charconv>

#include "base/event.h"

namespace compiler {

namespace {

bool is_number(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint64_t> parse_number(std::string_view text) {
  // A lone "0" passes, while "01" does not.
  if (!is_number(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports a value beyond 64 bits as an error, so an oversized number is refused
  // instead of wrapping.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool valid_identifier(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Adjacent, leading or trailing separators give empty parts, and an empty text gives one empty
// part. The callers depend on that to refuse "a..b" or a trailing comma. The parts are views into
// the given text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_number = is_number(a);
  const bool b_number = is_number(b);
  if (a_number && b_number) {
    // Without leading zeros, which parse refuses, the longer number is the larger one: "2" is
    // below "11". Numbers of equal length fall through to the text comparison, which then agrees
    // with numeric order, so identifiers of any length compare without overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  } else if (a_number != b_number) {
    return a_number ? -1 : 1;
  }
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::string build_text(std::string_view version, std::string_view revision) {
  return fmt::format("{}#{}", version, revision);
}

}  // namespace

std::optional<SemVersion> SemVersion::parse(std::string_view text) {
  SemVersion version;
  // Build metadata is cut off before the search for "-", because it may contain hyphens itself:
  // "1.0.0+a-b" has no pre-release tag.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(text.substr(plus + 1), '.')) {
      // Build identifiers are checked and then dropped. Leading zeros are allowed here, unlike in
      // numeric pre-release identifiers.
      if (!valid_identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  // The first "-" ends the numbers; later ones belong to the identifiers, so "1.0.0-a-b" has the
  // single identifier "a-b".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(text.substr(dash + 1), '.')) {
      if (!valid_identifier(id) || (is_number(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      version.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const std::vector<std::string_view> numbers = split(text, '.');
  if (numbers.size() != 3) return std::nullopt;
  uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::optional<uint64_t> value = parse_number(numbers[i]);
    if (!value) return std::nullopt;
    *fields[i] = *value;
  }
  return version;
}

int compare_versions(const SemVersion& a, const SemVersion& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // An empty list means a release, which ranks above its pre-releases; it must be handled before
  // the loop, where an empty list would otherwise count as the shorter tag and rank lower.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    if (const int order = compare_identifiers(a.pre[i], b.pre[i]); order != 0) return order;
  }
  return a.pre.size() == b.pre.size() ? 0 : (a.pre.size() < b.pre.size() ? -1 : 1);
}

std::optional<VersionRequirement> VersionRequirement::parse(std::string_view text) {
  // Two-character operators come before their one-character prefixes. With ">" first, ">=0.11.0"
  // would leave "=0.11.0", which is not a version.
  static constexpr std::pair<std::string_view, Op> kOps[] = {
      {">=", Op::GreaterEqual}, {"<=", Op::LessEqual}, {">", Op::Greater}, {"<", Op::Less}, {"=", Op::Equal}};
  VersionRequirement requirement;
  // A blank requirement has no comparators and accepts any release, but no pre-release.
  if (trim(text).empty()) return requirement;
  for (std::string_view part : split(text, ',')) {
    part = trim(part);
    const auto* op = std::find_if(std::begin(kOps), std::end(kOps),
                                  [&](const auto& entry) { return part.starts_with(entry.first); });
    // There is no default operator, so a bare "1.0.0" or an empty part refuses the whole
    // requirement.
    if (op == std::end(kOps)) return std::nullopt;
    const std::optional<SemVersion> version = SemVersion::parse(trim(part.substr(op->first.size())));
    if (!version) return std::nullopt;
    requirement.comparators.push_back({op->second, *version});
  }
  return requirement;
}

bool VersionRequirement::matches(const SemVersion& version) const {
  for (const Comparator& comparator : comparators) {
    const int order = compare_versions(version, comparator.version);
    const bool holds = [&] {
      switch (comparator.op) {
        case Op::Less: return order < 0;
        case Op::LessEqual: return order <= 0;
        case Op::Greater: return order > 0;
        case Op::GreaterEqual: return order >= 0;
        case Op::Equal: return order == 0;
      }
      return false;
    }();
    if (!holds) return false;
  }
  // Precedence alone would let 0.12.0-dev through "<0.12.0", since it ranks below that release.
  // The search below stops it: the only tagged comparator of ">=0.11.0-dev, <0.12.0" names 0.11.0.
  if (version.pre.empty()) return true;
  return std::any_of(comparators.begin(), comparators.end(), [&](const Comparator& c) {
    return !c.version.pre.empty() && c.version.major == version.major && c.version.minor == version.minor &&
           c.version.patch == version.patch;
  });
}

base::Result<GetVersionResponse, CompilerBridgeError> get_compiler_version(const BridgeSettings& settings,
                                                                           const Environment* environment) {
  return compiler_bridge_get_version(BridgeRequest{GetVersionRequest{}}, environment, settings);
}

base::Result<void, CompilerBridgeError> check_compiler_version(const GetVersionResponse& response,
                                                               const VersionRequirement& toolchain,
                                                               bool warn_on_revision) {
  const std::optional<SemVersion> version = SemVersion::parse(response.version);
  if (!version) return base::unexpected(bridge_error::Refused{"invalid compiler version"});
  if (!toolchain.matches(*version)) {
    // The first text is built from this build's own version constants, not from the requirement
    // passed in; the second keeps the compiler's version text as received, build metadata
    // included.
    return base::unexpected(bridge_error::IncompatibleCompiler{build_text(kCompilerVersion, kCompilerGitRevision),
                                                               build_text(response.version, response.git_revision)});
  }
  // A differing revision does not fail the check; success is returned after the warning.
  if (warn_on_revision && response.git_revision != kCompilerGitRevision) {
    VL_WARN("velmora_compiler::api", "velmora-compiler and the dependent IR may be not compatible: ({} != {})",
            build_text(response.version, response.git_revision), build_text(kCompilerVersion, kCompilerGitRevision));
  }
  return {};
}

}  // namespace compiler
