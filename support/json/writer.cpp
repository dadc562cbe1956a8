/*
 * Appends JSON tokens to the caller's string in call order. One flag, not a stack of open
 * containers, decides the commas, so brackets and name/value pairs are not checked and the caller
 * must balance them.
 */
#include "support/json/writer.h"

#include <nlohmann/json.hpp>

#include "support/json/compact.h"
#include "support/json/number.h"
#include "support/json/value.h"

namespace vostrek::json {

void Writer::write_null() {
  separate();
  out_->append("null");
  comma_ = true;
}

void Writer::write_bool(bool value) {
  separate();
  out_->append(value ? "true" : "false");
  comma_ = true;
}

void Writer::write_i64(std::int64_t value) {
  separate();
  append_i64(*out_, value);
  comma_ = true;
}

void Writer::write_u64(std::uint64_t value) {
  separate();
  append_u64(*out_, value);
  comma_ = true;
}

void Writer::write_f64(double value) {
  separate();
  append_f64(*out_, value);
  comma_ = true;
}

void Writer::write_string(std::string_view text) {
  separate();
  append_string(*out_, text);
  comma_ = true;
}

void Writer::write_any(const nlohmann::json& value) {
  separate();
  append_value(*out_, value);
  comma_ = true;
}

void Writer::begin_object() {
  separate();
  out_->push_back('{');
  comma_ = false;
}

void Writer::end_object() {
  // No separate() first: after {"a":1 the flag is set and would put a comma before the bracket.
  out_->push_back('}');
  comma_ = true;
}

void Writer::begin_array() {
  separate();
  out_->push_back('[');
  comma_ = false;
}

void Writer::end_array() {
  out_->push_back(']');
  comma_ = true;
}

void Writer::key(std::string_view name) {
  separate();
  append_string(*out_, name);
  out_->push_back(':');
  // The value's own separate() must add nothing after the colon.
  comma_ = false;
}

namespace detail {

// Text that is not one complete JSON document throws parse_error.
nlohmann::json value_from_written(std::string_view text) { return nlohmann::json::parse(text); }

}  // namespace detail

}  // namespace vostrek::json
