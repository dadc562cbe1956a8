#pragma once
// The run road's lines on standard error: one line each, written whole, and
// the one way a delay is written in them ("100ms", "1.6s", "30s").
#include <chrono>
#include <string>
#include <string_view>

namespace vostrek::app_server::runs {

// `line` and a line break, flushed.
void write_line(std::string_view line);

// Milliseconds below a second ("400ms"), else seconds with the fraction
// they need ("1.6s", "30s").
std::string delay_text(std::chrono::milliseconds delay);

}  // namespace vostrek::app_server::runs
