// The one hash of the shape code's maps and sets (keyed by axis tags, labels, variable names):
// a fixed word hash without a random seed, so that the same keys hash the same in every run.
// For each 64-bit word w the state becomes (state rotated left by 5, xor w) times a constant;
// a text is fed as 8-byte little-endian words, one 4-byte word when at least four bytes
// remain, then single bytes, then the byte 0xff.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace base {

class WordHasher {
 public:
  void write_word(uint64_t word) { state_ = (std::rotl(state_, 5) ^ word) * kMultiplier; }

  void write_text(std::string_view text) {
    const char* bytes = text.data();
    std::size_t left = text.size();
    while (left >= 8) {
      write_word(load<uint64_t>(bytes));
      bytes += 8;
      left -= 8;
    }
    if (left >= 4) {
      write_word(load<uint32_t>(bytes));
      bytes += 4;
      left -= 4;
    }
    for (; left > 0; --left, ++bytes) write_word(static_cast<unsigned char>(*bytes));
    write_word(0xff);
  }

  uint64_t finish() const { return state_; }

 private:
  static constexpr uint64_t kMultiplier = 0x517cc1b727220a95;

  template <class Word>
  static Word load(const char* bytes) {
    static_assert(std::endian::native == std::endian::little, "words are read little-endian");
    Word word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
  }

  uint64_t state_ = 0;
};

// The hash functor of unordered containers over a type that declares
//   void hash_into(WordHasher&, const T&);
struct WordHash {
  template <class T>
  std::size_t operator()(const T& value) const {
    WordHasher hasher;
    hash_into(hasher, value);
    return hasher.finish();
  }
};

}  // namespace base
