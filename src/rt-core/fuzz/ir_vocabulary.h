// The values a mutation of an IR document may put in place of another: the IR's own names
// (element kinds, and the primitive operators with a stored form of each, fields zero, empty
// or absent) and the strings and member names of the documents it was shown.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <vector>

namespace rt_core::fuzz {

struct IrVocabulary {
  // The kinds' names, and each kind as it is stored: the name alone, or the name keying its
  // fields.
  std::vector<std::string> element_kinds;
  std::vector<std::string> primitive_kinds;
  std::vector<boost::json::value> primitive_operators;
  // Every string value and member name of the documents learned, each once.
  std::vector<std::string> words;

  static IrVocabulary of_the_ir();
  void learn(const boost::json::value& document);
};

}  // namespace rt_core::fuzz
