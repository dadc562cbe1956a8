#pragma once
// The one number formatter both programs use, so the same double always
// gives the same text: shortest round-trip digits, laid out as 0.5, 1.0,
// 1e-7, 1e16 (never 1e-07 or 1e+16).
#include <cstdint>
#include <string>

namespace vostrek::json {

// Appends the shortest text that reads back as exactly `value`.
// Non-finite values have no JSON form and are written as null.
void append_f64(std::string& out, double value);
std::string format_f64(double value);

// Appends the decimal digits of an integer.
void append_i64(std::string& out, std::int64_t value);
void append_u64(std::string& out, std::uint64_t value);

}  // namespace vostrek::json
