// Errors of the channels and the one-shot. A failed send gives the message back.
#pragma once

#include <cstdint>
#include <utility>

#include "base/debug_writer.h"
#include "base/reflect.h"
#include "base/result.h"

namespace base::async {

// The receiver is gone or closed. Renders as "SendError(..)" (the message is not shown).
template <class T>
struct SendError {
  T value;

  friend bool debug_fmt(DebugWriter& writer, const SendError&) { return writer.write("SendError(..)"); }
};

enum class TrySendErrorKind : uint8_t { Full, Closed };
VL_ENUM(TrySendErrorKind, Full, Closed)

// A send without waiting failed: the buffer is full, or the receiver is gone or closed.
// Renders as "Full(..)" or "Closed(..)".
template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;

  friend bool debug_fmt(DebugWriter& writer, const TrySendError& error) {
    return writer.write(error.kind == TrySendErrorKind::Full ? "Full(..)" : "Closed(..)");
  }
};

// A receive without waiting found nothing: `Empty` while a sender may still send,
// `Disconnected` when nothing more can come.
enum class TryRecvError : uint8_t { Empty, Disconnected };
VL_ENUM(TryRecvError, Empty, Disconnected)

// The one-shot's sender went away without sending. Renders as "RecvError(())".
struct RecvError {
  friend bool operator==(const RecvError&, const RecvError&) = default;
  friend bool debug_fmt(DebugWriter& writer, const RecvError&) { return writer.write("RecvError(())"); }
};

}  // namespace base::async
