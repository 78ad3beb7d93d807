/*
 * Turns single JSON values into scalars, map keys and variant choices for the reader templates,
 * which build records, lists and maps out of them. The integer readers take the limits of the
 * target type and check against them here, so the caller's narrowing cast afterwards cannot change
 * the number. Failures travel back as a ReadError in the Result, except from parse_key, which
 * gives an empty optional that its caller turns into an error. Nothing is kept between calls but
 * the page size, looked up once.
 */
#include "base/json_read.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>

#include "base/internal/json_names.h"

namespace base::json::detail {

namespace {

ReadError out_of_range() { return read_error::OutOfRange{}; }
ReadError no_conversion() { return read_error::NoConversion{}; }

}  // namespace

// The stored sort decides, not the numeric value: a Float fails with NoConversion even when it is
// whole. With max 255, both 256 and -1 are OutOfRange.
Result<std::uint64_t, ReadError> read_unsigned(const Value& value, std::uint64_t max) {
  if (!value.is_number()) return unexpected(ReadError::wrong_kind("unsigned integer"));
  switch (value.number_sort()) {
    case NumberSort::Unsigned:
      if (value.as_unsigned() > max) return unexpected(out_of_range());
      return value.as_unsigned();
    case NumberSort::Signed:
      // The sign is tested before the cast, because -1 would become 2^64 - 1 and pass when max is
      // the largest std::uint64_t.
      if (value.as_signed() < 0 || static_cast<std::uint64_t>(value.as_signed()) > max) {
        return unexpected(out_of_range());
      }
      return static_cast<std::uint64_t>(value.as_signed());
    case NumberSort::Float: break;
  }
  return unexpected(no_conversion());
}

Result<std::int64_t, ReadError> read_signed(const Value& value, std::int64_t min, std::int64_t max) {
  if (!value.is_number()) return unexpected(ReadError::wrong_kind("integer"));
  switch (value.number_sort()) {
    case NumberSort::Unsigned:
      // Compared as unsigned, since a value above 2^63 - 1 cast to signed first would turn
      // negative. This needs a max that is not negative.
      if (value.as_unsigned() > static_cast<std::uint64_t>(max)) return unexpected(out_of_range());
      return static_cast<std::int64_t>(value.as_unsigned());
    case NumberSort::Signed:
      if (value.as_signed() < min || value.as_signed() > max) return unexpected(out_of_range());
      return value.as_signed();
    case NumberSort::Float: break;
  }
  return unexpected(no_conversion());
}

Result<double, ReadError> read_double(const Value& value) {
  if (!value.is_number()) return unexpected(ReadError::wrong_kind("number"));
  switch (value.number_sort()) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
    case NumberSort::Unsigned: return static_cast<double>(value.as_unsigned());
    case NumberSort::Signed: return static_cast<double>(value.as_signed());
    case NumberSort::Float: break;
  }
  return value.as_float();
}

float narrow_to_float(double value) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  // The negated test also sends NaN down this path, where it stays NaN. Larger finite values must
  // not reach the cast, which is undefined outside the float range.
  if (!(std::fabs(value) > kLargest)) return static_cast<float>(value);
  // From half a unit in the last place beyond the largest float on, the nearest is infinity.
  constexpr double kHalfUnitBeyond = kLargest + 0x1p103;
  // 3.4028235e38 is just above the largest float and becomes it, while 3.5e38 becomes infinity.
  const float magnitude =
      std::fabs(value) >= kHalfUnitBeyond ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
  return std::copysign(magnitude, static_cast<float>(std::signbit(value) ? -1 : 1));
}

Result<bool, ReadError> read_bool(const Value& value) {
  if (!value.is_bool()) return unexpected(ReadError::wrong_kind("bool"));
  return value.as_bool();
}

Result<std::string, ReadError> read_string(const Value& value) {
  if (!value.is_string()) return unexpected(ReadError::wrong_kind("string"));
  return std::string(value.as_string());
}

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
  // The whole pages inside the storage; advice is a hint, so its failure changes nothing.
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The start rounds up and the end down, so neighbouring data sharing a page is left out. With
  // 4096-byte pages, 10000 bytes at address 5000 give 8192 to 12288, one page.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
  // Storage without a whole page can put end below begin, and the unsigned difference would wrap.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::optional<std::uint64_t> parse_key(std::string_view text, std::uint64_t max, bool negative_zero) {
  if (negative_zero && text.starts_with('-')) {
    // A negative zero: the only signed text that names an index.
    text.remove_prefix(1);
    // "-00" gives 0, while "-" and "-5" are refused.
    if (text.empty() || text.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    return 0;
  }
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t key = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked at each digit, as a wrapped key could land back under max: 18446744073709551616
    // overflows on adding its last 6.
    if (__builtin_mul_overflow(key, 10, &key) || __builtin_add_overflow(key, digit, &key)) return std::nullopt;
  }
  if (key > max) return std::nullopt;
  return key;
}

// `length` is the count the type needs, not the count found.
ReadError tuple_length_error(std::size_t length) {
  return ReadError::wrong_kind(fmt::format("an array of length {}", length));
}

ReadError positional_length_error(std::size_t length) {
  return ReadError::wrong_kind(fmt::format("array of length {}", length));
}

}  // namespace base::json::detail

namespace base::json {

Result<VariantChoice, ReadError> choose_variant(const Value& value, std::span<const VariantName> variants) {
  if (value.is_string()) {
    const std::string_view name = value.as_string();
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (!detail::same_name(variants[i].name, name)) continue;
      if (variants[i].has_content) return unexpected(ReadError(read_error::MissingVariantContent{}));
      return VariantChoice{i, nullptr};
    }
    return unexpected(ReadError(read_error::UnknownVariant{}));
  }
  if (value.is_object()) {
    const Object object = value.as_object();
    // A variant without content is accepted in this form too, whatever its member holds.
    if (object.size() == 1) {
      // The usual form: the one member's name is the only one any variant can match.
      const Member& member = *object.begin();
      for (std::size_t i = 0; i < variants.size(); ++i) {
        if (detail::same_name(variants[i].name, member.name)) return VariantChoice{i, &member.value};
      }
      return unexpected(ReadError(read_error::UnknownVariant{}));
    }
    // Declaration order wins over member order: with variants A and B, {"B": 1, "A": 2} chooses A
    // with content 2. Members naming no variant are passed over, and an empty object ends as
    // UnknownVariant.
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (const Value* content = object.find(variants[i].name)) return VariantChoice{i, content};
    }
    return unexpected(ReadError(read_error::UnknownVariant{}));
  }
  return unexpected(ReadError::wrong_kind("enum variant"));
}

}  // namespace base::json
