#pragma once
// The terminal report's one HTTP request, written by hand over a blocking
// socket: it runs while the process is dying, so it uses no HTTP client and
// no event loop, and every step waits at most `raw_report_step_limit`.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vostrek::telemetry {

inline constexpr std::chrono::milliseconds raw_report_step_limit{250};
inline constexpr std::size_t raw_report_answer_limit = 128;

enum class RawReportOutcome { delivered, not_connected, not_written, no_answer };

// The request head and body, "\r\n" line ends.
std::string raw_report_request(std::uint16_t port, std::string_view authorization, std::string_view body);

// POSTs `body` to 127.0.0.1:port at the report path; reads at most
// `raw_report_answer_limit` bytes of the answer and ignores them.
RawReportOutcome send_raw_report(std::uint16_t port, std::string_view authorization, std::string_view body) noexcept;

}  // namespace vostrek::telemetry
