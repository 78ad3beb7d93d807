// The fatal text of an operation that must stop.
#pragma once

#include <string>

#include "base/panic.h"

namespace npu_ir_common::testing {

template <class F>
std::string panic_message(F&& operation) {
  try {
    operation();
  } catch (const base::Panic& panic) {
    return panic.message();
  }
  return "<no panic>";
}

}  // namespace npu_ir_common::testing
