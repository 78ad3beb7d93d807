/*
 * Turns a DeviceError into text in two ways, each by visiting the variant: format_display writes
 * the message of the error itself, and error_causes lists the messages beneath it for a caller
 * that prints the whole chain.
 */
#include "device-runtime/device_error.h"

#include "base/overloaded.h"

namespace device_runtime {

fmt::appender format_display(fmt::appender out, const DeviceError& error) {
  namespace e = device_error;
  // One overload for each variant and no catch-all, so a variant added without a message does not
  // compile.
  struct Text {
    fmt::appender out;
    fmt::appender operator()(const e::Io& v) const { return fmt::format_to(out, "{}", v.error); }
    fmt::appender operator()(const e::Npu& v) const { return fmt::format_to(out, "{}", v.error); }
    fmt::appender operator()(const e::Allocate& v) const {
      return fmt::format_to(out, "Allocating size {} using {}, cause: {}", v.size, v.used, v.cause);
    }
    fmt::appender operator()(const e::Free& v) const {
      return fmt::format_to(out, "Freeing address {}, cause: {}", v.address, v.cause);
    }
    fmt::appender operator()(const e::ConcatDram& v) const {
      return fmt::format_to(out, "failed to concat DRAM allocators: {}", v.message);
    }
    fmt::appender operator()(const e::AddressCollision& v) const {
      return fmt::format_to(out, "AddressCollision, {}", v.address);
    }
    fmt::appender operator()(const e::AllocateProfileUid& v) const {
      return fmt::format_to(out, "Allocating profile uid size {}, cause: {}", v.size, v.cause);
    }
    fmt::appender operator()(const e::InvalidProfileUid& v) const {
      return fmt::format_to(out, "Invalid base profile uid {}", v.uid);
    }
    fmt::appender operator()(const e::Report& v) const { return fmt::format_to(out, "{}", v.report); }
  };
  return base::visit_text(error, Text{out});
}

namespace {

// Flattens a cause into its own message followed by its chain: message "a" with causes "b" and "c"
// gives a, b, c.
std::vector<std::string> chain_of(const base::Report& cause) {
  std::vector<std::string> chain{cause.message()};
  chain.insert(chain.end(), cause.causes().begin(), cause.causes().end());
  return chain;
}

namespace e = device_error;

// The Io error carries no cause of its own.
struct Causes {
  std::vector<std::string> operator()(const e::Npu& v) const { return hal2::error_causes(v.error); }
  std::vector<std::string> operator()(const e::Allocate& v) const { return chain_of(v.cause); }
  std::vector<std::string> operator()(const e::Free& v) const { return chain_of(v.cause); }
  std::vector<std::string> operator()(const e::AllocateProfileUid& v) const { return chain_of(v.cause); }
  // Here the report is the error itself and format_display already prints it, so only what lies
  // below it is listed: b, c in the example above.
  std::vector<std::string> operator()(const e::Report& v) const { return v.report.causes(); }
  // Taken by the variants without an overload of their own. A new variant that carries a cause
  // needs one, or its chain is silently lost.
  std::vector<std::string> operator()(const auto&) const { return {}; }
};

}  // namespace

std::vector<std::string> error_causes(const DeviceError& error) {
  return std::visit(Causes{}, static_cast<const DeviceError::variant&>(error));
}

}  // namespace device_runtime
