#include "rt-core/fuzz/ir_mutator.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "rt-core/fuzz/ir_vocabulary.h"

namespace rt_core::fuzz {

namespace {

// Larger results are dropped for a plain byte change of the input, so that copies of
// copies do not grow the corpus without bound.
constexpr std::size_t kMaxMutatedBytes = std::size_t{256} << 10;
// Documents nest deeper than the IR reader allows (127), so that its refusal is reached.
constexpr unsigned kMaxParsedDepth = 200;

// The values a number is set to: sizes around the powers of two that bound counts and words.
// clang-format off
constexpr uint64_t kBoundaries[] = {
    0, 1, 2, 3, 4, 7, 8, 15, 16, 63, 64, 127, 128, 255, 256, 1023, 4096, 0xffff, 0x1'0000,
    0x7fff'ffff, 0x8000'0000, 0xffff'ffff, 0x1'0000'0000, 0x1'0000'0001, 0x1'0000'0000'0000,
    0x20'0000'0000'0000, 0x7fff'ffff'ffff'ffff, 0x8000'0000'0000'0000, 0xffff'ffff'ffff'ffff};
// clang-format on
constexpr int64_t kNegatives[] = {-1, -2, -3, -8, -128, -129, -32768, INT32_MIN, INT64_MIN};
constexpr double kFloats[] = {0.5, -0.0, 1.5, -2.25, 1e-300, 1e300, 1e-45, 1.17549435e-38, 3.4028235e38, 3.5e38};
constexpr std::string_view kSyntax = "[]{}\",:-.0123456789eE ";

// A file's envelope: the document the length field frames, and what follows it.
struct Framed {
  std::string document;
  std::vector<uint8_t> table;
};

std::optional<Framed> framed(std::span<const uint8_t> file) {
  if (file.size() < 8) return std::nullopt;
  uint64_t length = 0;
  std::memcpy(&length, file.data(), 8);
  if (length > file.size() - 8) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(file.data() + 8);
  return Framed{std::string(text, length),
                std::vector<uint8_t>(file.begin() + 8 + static_cast<std::ptrdiff_t>(length), file.end())};
}

std::vector<uint8_t> framed_bytes(const Framed& parts) {
  std::vector<uint8_t> file(8);
  const uint64_t length = parts.document.size();
  std::memcpy(file.data(), &length, 8);
  file.insert(file.end(), parts.document.begin(), parts.document.end());
  file.insert(file.end(), parts.table.begin(), parts.table.end());
  return file;
}

std::optional<boost::json::value> parsed(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxParsedDepth;
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error, {}, options);
  if (error) return std::nullopt;
  return value;
}

std::vector<boost::json::value*> values_of(boost::json::value& root) {
  std::vector<boost::json::value*> values;
  std::vector<boost::json::value*> pending{&root};
  while (!pending.empty()) {
    boost::json::value* value = pending.back();
    pending.pop_back();
    values.push_back(value);
    if (boost::json::array* array = value->if_array()) {
      for (boost::json::value& element : *array) pending.push_back(&element);
    } else if (boost::json::object* object = value->if_object()) {
      for (boost::json::key_value_pair& member : *object) pending.push_back(&member.value());
    }
  }
  return values;
}

bool contains(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

struct IrMutator::State {
  std::mt19937_64 random;
  IrVocabulary vocabulary = IrVocabulary::of_the_ir();

  std::size_t below(std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(random() % bound); }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

  uint64_t boundary() {
    const uint64_t value = pick(kBoundaries);
    return below(4) == 0 ? value + below(3) - 1 : value;
  }

  boost::json::value number() {
    switch (below(4)) {
      case 0: return pick(kNegatives);
      case 1: return pick(kFloats);
      default: return boundary();
    }
  }

  // A string of the same family where it names an element kind or a primitive operator.
  boost::json::value word_for(std::string_view text) {
    if (contains(vocabulary.element_kinds, text)) return boost::json::string(pick(vocabulary.element_kinds));
    if (contains(vocabulary.primitive_kinds, text)) return pick(vocabulary.primitive_operators);
    if (vocabulary.words.empty() || below(4) == 0) return boost::json::string(pick(vocabulary.element_kinds));
    return boost::json::string(pick(vocabulary.words));
  }

  std::string member_name() {
    if (below(3) == 0 && !vocabulary.words.empty()) return pick(vocabulary.words);
    return std::to_string(below(3) == 0 ? boundary() : below(8));
  }

  boost::json::value trivial() {
    switch (below(6)) {
      case 0: return nullptr;
      case 1: return below(2) == 0;
      case 2: return 0;
      case 3: return "";
      case 4: return boost::json::array();
      default: return boost::json::object();
    }
  }

  void change_array(boost::json::array& array) {
    if (!array.empty() && below(2) == 0) {
      array.erase(array.begin() + static_cast<std::ptrdiff_t>(below(array.size())));
    } else if (!array.empty()) {
      const boost::json::value copy = array[below(array.size())];
      array.insert(array.begin() + static_cast<std::ptrdiff_t>(below(array.size() + 1)), copy);
    } else {
      array.push_back(number());
    }
  }

  void change_object(boost::json::object& object) {
    if (object.empty()) {
      object[member_name()] = number();
      return;
    }
    auto member = object.begin() + static_cast<std::ptrdiff_t>(below(object.size()));
    switch (below(3)) {
      case 0: object.erase(member); break;
      case 1: {
        boost::json::value copy = member->value();
        object[member_name()] = std::move(copy);
        break;
      }
      default: {
        boost::json::value moved = std::move(member->value());
        object.erase(member);
        object[member_name()] = std::move(moved);
        break;
      }
    }
  }

  void change_value(boost::json::value& value, std::optional<boost::json::value>& donor) {
    switch (below(10)) {
      case 0:
      case 1: value = number(); break;
      case 2:
        // Moved by -3 to 3, wrapping at the ends of the range.
        if (value.is_int64()) {
          value = static_cast<int64_t>(static_cast<uint64_t>(value.get_int64()) + below(7) - 3);
        } else if (value.is_uint64()) {
          value = value.get_uint64() + below(7) - 3;
        } else {
          value = boundary();
        }
        break;
      case 3:
      case 4: value = value.is_string() ? word_for(value.get_string()) : word_for(""); break;
      case 5:
        if (boost::json::array* array = value.if_array()) {
          change_array(*array);
        } else if (boost::json::object* object = value.if_object()) {
          change_object(*object);
        } else {
          value = trivial();
        }
        break;
      case 6:
      case 7:
        if (donor) {
          const std::vector<boost::json::value*> lent = values_of(*donor);
          value = *pick(lent);
        }
        break;
      case 8: value = trivial(); break;
      default: value = pick(vocabulary.primitive_operators); break;
    }
  }

  // A number moved to a neighbour of the same sign and kind: by one, doubled or halved, or a
  // value between zero and itself; a kind name for another of its family; a flag flipped.
  void nudge(boost::json::value& value) {
    if (value.is_uint64() || (value.is_int64() && value.get_int64() >= 0)) {
      const uint64_t n = value.is_uint64() ? value.get_uint64() : static_cast<uint64_t>(value.get_int64());
      const uint64_t nudged = nudged_count(n);
      value = value.is_uint64() || nudged > static_cast<uint64_t>(INT64_MAX)
                  ? boost::json::value(nudged)
                  : boost::json::value(static_cast<int64_t>(nudged));
    } else if (value.is_int64()) {
      const int64_t n = value.get_int64();
      value = below(2) == 0 ? (n == INT64_MIN ? n : n - 1) : n / 2;
    } else if (value.is_double()) {
      constexpr double kScales[] = {0.5, 2.0, -1.0, 0.0, 1.0 / 3.0};
      value = value.get_double() * pick(kScales);
    } else if (value.is_bool()) {
      value = !value.get_bool();
    } else if (value.is_string() && contains(vocabulary.element_kinds, value.get_string())) {
      value = boost::json::string(pick(vocabulary.element_kinds));
    }
  }

  uint64_t nudged_count(uint64_t n) {
    switch (below(5)) {
      case 0: return n == UINT64_MAX ? n : n + 1;
      case 1: return n == 0 ? 0 : n - 1;
      case 2: return n > UINT64_MAX / 2 ? n : n * 2;
      case 3: return n / 2;
      default: return below(n + 1 == 0 ? n : n + 1);
    }
  }

  void change_gently(std::vector<uint8_t>& file) {
    std::optional<Framed> parts = framed(file);
    std::optional<boost::json::value> root = parts ? parsed(parts->document) : std::nullopt;
    if (!root) {
      change_bytes(file, file);
      return;
    }
    std::vector<boost::json::value*> leaves;
    for (boost::json::value* value : values_of(*root)) {
      if (!value->is_array() && !value->is_object() && !value->is_null()) leaves.push_back(value);
    }
    if (leaves.empty()) return;
    nudge(*pick(leaves));
    parts->document = boost::json::serialize(*root);
    file = framed_bytes(*parts);
  }

  // Edits the document's value tree; a document that does not parse is edited as text.
  void change_document(std::string& document, std::span<const uint8_t> donor_file) {
    std::optional<boost::json::value> root = parsed(document);
    if (!root) {
      change_text(document);
      return;
    }
    std::optional<boost::json::value> donor;
    if (const std::optional<Framed> lent = framed(donor_file)) donor = parsed(lent->document);
    const std::size_t edits = 1 + below(3);
    for (std::size_t i = 0; i < edits; ++i) {
      std::vector<boost::json::value*> values = values_of(*root);
      change_value(*pick(values), donor);
    }
    document = boost::json::serialize(*root);
  }

  void change_text(std::string& text) {
    const std::size_t at = below(text.size() + 1);
    switch (below(3)) {
      case 0: text.insert(at, 1, kSyntax[below(kSyntax.size())]); break;
      case 1: text.erase(at, 1 + below(8)); break;
      default: text.insert(at, text.substr(below(text.size() + 1), 1 + below(40))); break;
    }
  }

  // A u64 of the buffer table set to a boundary value, or the donor's table taken whole.
  void change_table(std::vector<uint8_t>& table, std::span<const uint8_t> donor_file) {
    if (below(8) == 0) {
      if (std::optional<Framed> lent = framed(donor_file)) table = std::move(lent->table);
      return;
    }
    if (table.size() < 8) {
      table.resize(16);
      return;
    }
    const std::size_t at = below(4) == 0 ? below(table.size() - 7) : 8 * below(table.size() / 8);
    const uint64_t value = boundary();
    std::memcpy(table.data() + at, &value, 8);
  }

  void change_bytes(std::vector<uint8_t>& file, std::span<const uint8_t> donor_file) {
    const std::size_t at = below(file.size() + 1);
    const auto position = file.begin() + static_cast<std::ptrdiff_t>(at);
    switch (below(6)) {
      case 0:
        if (at < file.size()) file[at] ^= static_cast<uint8_t>(1u << below(8));
        break;
      case 1:
        if (at < file.size()) file[at] = static_cast<uint8_t>(random());
        break;
      case 2: file.insert(position, 1 + below(8), static_cast<uint8_t>(random())); break;
      case 3:
        file.erase(position, file.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), at + 1 + below(16))));
        break;
      case 4: file.resize(at); break;
      default: {
        const std::size_t from = below(donor_file.size() + 1);
        const std::size_t length = std::min<std::size_t>(donor_file.size() - from, 1 + below(64));
        file.insert(position, donor_file.begin() + static_cast<std::ptrdiff_t>(from),
                    donor_file.begin() + static_cast<std::ptrdiff_t>(from + length));
        break;
      }
    }
  }

  void change_once(std::vector<uint8_t>& file, std::span<const uint8_t> donor) {
    const std::size_t choice = below(100);
    std::optional<Framed> parts = choice < 90 ? framed(file) : std::nullopt;
    if (!parts) {
      change_bytes(file, donor);
      return;
    }
    if (choice < 65) {
      change_document(parts->document, donor);
    } else if (choice < 78) {
      change_table(parts->table, donor);
    } else if (choice < 84) {
      change_text(parts->document);
    } else {
      file = framed_bytes(*parts);
      const uint64_t length = below(2) == 0 ? boundary() : parts->document.size() + below(17) - 8;
      std::memcpy(file.data(), &length, 8);
      return;
    }
    file = framed_bytes(*parts);
  }
};

IrMutator::IrMutator(uint64_t seed) : state_(std::make_unique<State>()) { state_->random.seed(seed); }

IrMutator::~IrMutator() = default;

void IrMutator::learn(std::span<const uint8_t> file) {
  if (const std::optional<Framed> parts = framed(file)) {
    if (const std::optional<boost::json::value> document = parsed(parts->document)) {
      state_->vocabulary.learn(*document);
    }
  }
}

std::vector<uint8_t> IrMutator::mutate(std::span<const uint8_t> file, std::span<const uint8_t> donor) {
  std::vector<uint8_t> mutated(file.begin(), file.end());
  const std::size_t count = 1 + state_->below(3);
  for (std::size_t i = 0; i < count; ++i) state_->change_once(mutated, donor);
  if (mutated.size() <= kMaxMutatedBytes) return mutated;
  mutated.assign(file.begin(), file.end());
  state_->change_bytes(mutated, donor);
  return mutated;
}

std::vector<uint8_t> IrMutator::mutate_gently(std::span<const uint8_t> file) {
  std::vector<uint8_t> mutated(file.begin(), file.end());
  state_->change_gently(mutated);
  return mutated;
}

}  // namespace rt_core::fuzz
