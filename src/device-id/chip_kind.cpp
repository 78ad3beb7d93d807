/*
 * Maps a configuration word to its chip kind by a linear search through a fixed table.
 */
#include "device-id/chip_kind.h"

#include <array>
#include <locale>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

namespace device_id {

std::optional<ChipKind> chip_kind_from_word(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, ChipKind>, 5> kWords{{
      {"tolveka0", ChipKind::TolvekA0},
      {"tolvekb0", ChipKind::TolvekB0},
      {"tolvek", ChipKind::TolvekB0},
      {"morvanth", ChipKind::Morvanth},
      {"u250", ChipKind::U250},
  }};
  for (const auto& [text, kind] : kWords) {
    // The classic locale keeps the match independent of the global locale. Whole words are
    // compared, so "tolvek" cannot shadow "tolveka0".
    if (boost::algorithm::iequals(word, text, std::locale::classic())) return kind;
  }
  return std::nullopt;
}

}  // namespace device_id
