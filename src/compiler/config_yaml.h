// The compiler configuration as the YAML text of a compile request, which reads back as the
// same value: block style throughout (whatever style its text was read in), mapping keys in
// their stored order, a string that was quoted where it was read and would read back plain as
// another kind of scalar (null, a boolean, a number, a timestamp) in single quotes, a string
// with a line break as a literal block that keeps exactly its final line breaks (in double
// quotes where a block cannot hold it: a key, a first line that starts with a blank, a
// character a block cannot hold as it is, a tag or an anchor on an element of a sequence or on
// the value of a long key), a string holding a character that is not
// printable in YAML 1.1 and 1.2 or that 1.1 reads as a line break (a carriage return, the
// delete character, U+0085, U+2028, U+2029, U+FFFE) in double quotes with that character
// escaped, and a value that several places share written
// once, as an anchor and its aliases, so that the text grows with the distinct values and not
// with the paths to them. A value that contains itself, and
// values nested deeper than kMaxConfigDepth, are refused with the key path where they occur:
// keys joined by ".", sequence positions as "[i]" ("a.b[0]"). The writer asks `abandoned`
// between the values it walks and each time it has written 64 KiB of text, and stops once it
// answers true: a large configuration of a creation the caller gave up costs no further work.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.h"

namespace YAML {
class Node;
}  // namespace YAML

namespace compiler {

// The top mapping is at depth 1, its values at depth 2.
inline constexpr std::size_t kMaxConfigDepth = 256;

// The configuration of a YAML text, read as YAML::Load reads it (and throwing as it throws),
// with the escapes "\N" and "\_" of double-quoted scalars read as the characters U+0085 and
// U+00A0: yaml-cpp gives them as the single bytes 0x85 and 0xA0, which are no UTF-8, so that
// a text holding a non-breaking space would reach the compiler as invalid UTF-8. A
// single-quoted scalar over several lines is folded from its text, as YAML folds it:
// yaml-cpp drops a line feed where it ends in empty lines, the form in which the YAML dumper
// writes a text that ends in line feeds.
YAML::Node load_config_text(const std::string& text);

// The text, ending in a line feed, or why it cannot be written (the text that YamlConfig
// carries; "the caller stopped waiting" when `abandoned` said so).
base::Result<std::string, std::string> config_yaml_text(const YAML::Node& config,
                                                        const std::function<bool()>& abandoned = {});

}  // namespace compiler
