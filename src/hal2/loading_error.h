// The failures of loading the native device library and looking up its entry points.
#pragma once

#include <fmt/format.h>

#include <string>
#include <variant>
#include <vector>

#include "base/reflect.h"

namespace hal2 {

namespace loading_error {

// The system loader's own text for a failed load, look-up or unload.
struct DlOpen {
  std::string description;
  friend bool operator==(const DlOpen&, const DlOpen&) = default;
};
VL_RECORD(DlOpen, "DlOpen", description)
struct DlOpenUnknown {
  friend bool operator==(const DlOpenUnknown&, const DlOpenUnknown&) = default;
};
VL_RECORD(DlOpenUnknown, "DlOpenUnknown")
struct DlSym {
  std::string description;
  friend bool operator==(const DlSym&, const DlSym&) = default;
};
VL_RECORD(DlSym, "DlSym", description)
struct DlSymUnknown {
  friend bool operator==(const DlSymUnknown&, const DlSymUnknown&) = default;
};
VL_RECORD(DlSymUnknown, "DlSymUnknown")
struct DlClose {
  std::string description;
  friend bool operator==(const DlClose&, const DlClose&) = default;
};
VL_RECORD(DlClose, "DlClose", description)
struct DlCloseUnknown {
  friend bool operator==(const DlCloseUnknown&, const DlCloseUnknown&) = default;
};
VL_RECORD(DlCloseUnknown, "DlCloseUnknown")

// A name that cannot become a C string; `source` names the offending NUL byte or the
// missing terminator.
struct CreateCString {
  std::string source;
  friend bool operator==(const CreateCString&, const CreateCString&) = default;
};
VL_RECORD(CreateCString, "CreateCString", source)
struct CreateCStringWithTrailing {
  std::string source;
  friend bool operator==(const CreateCStringWithTrailing&, const CreateCStringWithTrailing&) = default;
};
VL_RECORD(CreateCStringWithTrailing, "CreateCStringWithTrailing", source)

// An entry point of another size than the one asked for.
struct IncompatibleSize {
  friend bool operator==(const IncompatibleSize&, const IncompatibleSize&) = default;
};
VL_RECORD(IncompatibleSize, "IncompatibleSize")

}  // namespace loading_error

class LoadingError
    : public std::variant<loading_error::DlOpen, loading_error::DlOpenUnknown, loading_error::DlSym,
                          loading_error::DlSymUnknown, loading_error::DlClose, loading_error::DlCloseUnknown,
                          loading_error::CreateCString, loading_error::CreateCStringWithTrailing,
                          loading_error::IncompatibleSize> {
 public:
  using variant::variant;
  friend bool operator==(const LoadingError&, const LoadingError&) = default;
  friend fmt::appender format_display(fmt::appender out, const LoadingError& error);
};

// The texts below the error's own: the C-string conversion failure of the two C-string
// variants, nothing otherwise.
std::vector<std::string> error_causes(const LoadingError& error);

}  // namespace hal2
