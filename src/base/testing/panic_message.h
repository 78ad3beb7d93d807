// Test support: the fatal text of an operation that must stop, or "<no panic>".
#pragma once

#include <string>

#include "base/panic.h"

namespace base::testing {

template <class F>
std::string panic_message(F&& operation) {
  try {
    operation();
  } catch (const base::Panic& panic) {
    return panic.message();
  }
  return "<no panic>";
}

}  // namespace base::testing
