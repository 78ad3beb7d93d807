#include "bench/spinner.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace bench {

namespace {

constexpr std::array<std::string_view, 10> kSpinnerFrames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr auto kSpinnerPeriod = std::chrono::milliseconds(100);

}  // namespace

Spinner::Spinner() : on_terminal_(::isatty(STDERR_FILENO) == 1) {}

Spinner::~Spinner() {
  // Clears the line it drew.
  if (drawn_) std::fputs("\r\x1b[2K", stderr);
}

bool Spinner::frame_due() {
  if (!on_terminal_) return false;
  const Instant now = Clock::now();
  if (now < next_draw_) return false;
  next_draw_ = now + kSpinnerPeriod;
  frame_ = (frame_ + 1) % kSpinnerFrames.size();
  return true;
}

void Spinner::draw(const char* message, size_t length) {
  const std::string_view frame = kSpinnerFrames[frame_];
  std::string line = "\r\x1b[2K";
  line.append(frame);
  line += ' ';
  line.append(message, length);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  drawn_ = true;
}

void Spinner::tick(uint64_t number) {
  if (!frame_due()) return;
  const std::string text = std::to_string(number);
  draw(text.data(), text.size());
}

void Spinner::tick(std::span<const uint64_t> ids) {
  if (!frame_due()) return;
  std::string text;
  for (const uint64_t id : ids) {
    if (!text.empty()) text += ", ";
    text += std::to_string(id);
  }
  draw(text.data(), text.size());
}

}  // namespace bench
