/*
 * Writes lines to standard error, formats the delays they quote and lets a retrying coroutine
 * sleep for its current delay.
 */
#include "app_server/runs/run_lines.h"

#include <cstdio>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vostrek::app_server::runs {

void write_line(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

std::string delay_text(std::chrono::milliseconds delay) {
  const auto ms = delay.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  // Adding 1000 keeps leading zeros: 1050 ms gives "1050", then "050", then "05", so "1.05s".
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += "." + fraction;
  return text + "s";
}

boost::asio::awaitable<void> RetryDelay::sleep_and_grow() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, current_);
  co_await timer.async_wait(boost::asio::use_awaitable);
  // Reached only after a full wait: a cancelled timer throws from the await and leaves the pause
  // unchanged.
  grow();
}

}  // namespace vostrek::app_server::runs
