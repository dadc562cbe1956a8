#pragma once
// A member that tells absent, null and a value apart (a patch that clears a
// field with null and leaves it alone when absent).
#include <optional>
#include <utility>

namespace vostrek::json {

template <class T>
class Presence {
 public:
  Presence() = default;  // absent
  Presence(T value) : state_(State::value), value_(std::move(value)) {}
  static Presence null() {
    Presence presence;
    presence.state_ = State::null;
    return presence;
  }

  bool absent() const noexcept { return state_ == State::absent; }
  bool is_null() const noexcept { return state_ == State::null; }
  bool has_value() const noexcept { return state_ == State::value; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  // The value, or none when absent or null.
  const std::optional<T>& get() const noexcept { return value_; }

  void set_absent() {
    state_ = State::absent;
    value_.reset();
  }
  void set_null() {
    state_ = State::null;
    value_.reset();
  }
  T& emplace() {
    state_ = State::value;
    return value_.emplace();
  }

  friend bool operator==(const Presence&, const Presence&) = default;

 private:
  enum class State { absent, null, value };
  State state_ = State::absent;
  std::optional<T> value_;
};

}  // namespace vostrek::json
