// The progress line of a run on standard error, "{spinner} {msg}": drawn only when standard
// error is a terminal, at most ten times a second. A query costs a clock reading, no system
// call; the message text is made only when the line is drawn.
#pragma once

#include <cstdint>
#include <span>

#include "bench/bench_clock.h"

namespace bench {

class Spinner {
 public:
  Spinner();
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Advances the spinner with the number as its message.
  void tick(uint64_t number);
  // Advances the spinner with the ids joined by ", " as its message.
  void tick(std::span<const uint64_t> ids);

 private:
  // Whether a frame is due now; advances the frame when it is.
  bool frame_due();
  void draw(const char* message, size_t length);

  bool on_terminal_;
  bool drawn_ = false;
  uint32_t frame_ = 0;
  Instant next_draw_{};
};

}  // namespace bench
