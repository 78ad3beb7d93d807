// A keyed hash of texts for tables whose keys come from outside (names in model files, keys
// of configuration files): SipHash with a key drawn once per process, so that nobody can
// choose, ahead of a run, names that all fall into one slot. Never use it where a hash must
// be the same from run to run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-c-d of the bytes under the key: c rounds per 8-byte block, d finishing rounds.
template <int kCompressionRounds, int kFinishRounds>
std::uint64_t siphash(SipKey key, std::string_view bytes) noexcept;

extern template std::uint64_t siphash<1, 3>(SipKey, std::string_view) noexcept;
extern template std::uint64_t siphash<2, 4>(SipKey, std::string_view) noexcept;

// The key of this process, drawn from the system's random source on first use.
SipKey process_hash_key() noexcept;

// SipHash-1-3 of the text under the process's key.
std::size_t keyed_hash(std::string_view text) noexcept;

// The hash functor of unordered containers keyed by texts; looks up by std::string_view too.
struct KeyedTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return keyed_hash(text); }
  std::size_t operator()(const std::string& text) const noexcept { return keyed_hash(text); }
};

}  // namespace base
