#pragma once
// The run road's lines on standard error: one line each, written whole, and
// the one way a delay is written in them ("100ms", "1.6s", "30s").
#include <chrono>
#include <string>
#include <string_view>

#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runs {

// `line` and a line break, flushed.
void write_line(std::string_view line);

// Milliseconds below a second ("400ms"), else seconds with the fraction
// they need ("1.6s", "30s").
std::string delay_text(std::chrono::milliseconds delay);

// The pause of a background retry that never gives up: 100 ms at first,
// doubled after each failure and capped at 30 s (a doubling past the cap
// is the cap exactly).
class RetryDelay {
 public:
  static constexpr std::chrono::milliseconds first{100};
  static constexpr std::chrono::milliseconds cap{30'000};

  explicit RetryDelay(std::chrono::milliseconds start = first, std::chrono::milliseconds limit = cap) noexcept
      : current_(start), cap_(limit) {}

  std::chrono::milliseconds current() const noexcept { return current_; }
  // The current pause as the lines write it.
  std::string text() const { return delay_text(current_); }
  void grow() noexcept { current_ = current_ * 2 > cap_ ? cap_ : current_ * 2; }
  // Sleeps the current pause, holding nothing, then grows it.
  [[nodiscard]] async::Awaitable<void> sleep_and_grow();

 private:
  std::chrono::milliseconds current_;
  std::chrono::milliseconds cap_;
};

}  // namespace vostrek::app_server::runs
