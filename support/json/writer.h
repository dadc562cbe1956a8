#pragma once
// Compact JSON text, appended to a string; what every `Codec<T>::write`
// writes to. Strings and numbers go through the shared formatters so every
// text the programs produce (and digest) has one form.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vostrek::json {

class Writer {
 public:
  explicit Writer(std::string& out) noexcept : out_(&out) {}

  void write_null();
  void write_bool(bool value);
  void write_i64(std::int64_t value);
  void write_u64(std::uint64_t value);
  void write_f64(double value);  // non-finite values as null
  void write_string(std::string_view text);
  // A generic value, object members in ascending byte order at every depth.
  void write_any(const nlohmann::json& value);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // A member name; the member's value is written next.
  void key(std::string_view name);
  // A member name written by `write_name()`, which must write one string
  // (for map keys of other types than std::string).
  template <class F>
  void key_with(F&& write_name) {
    separate();
    comma_ = false;
    write_name();
    out_->push_back(':');
    comma_ = false;
  }

  std::string& buffer() noexcept { return *out_; }

 private:
  void separate() {
    if (comma_) out_->push_back(',');
  }

  std::string* out_;
  bool comma_ = false;  // the next value or member needs a comma before it
};

}  // namespace vostrek::json
