#pragma once
// The permission catalog's error: a catalog the rules refuse, a profile a
// request may not select, or a catalog file that could not be read.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vostrek::app_server::permissions {

class [[nodiscard]] PermissionError {
 public:
  struct Configuration {
    std::string message;
  };
  struct Selection {
    std::string code;  // snake_case
    std::string profile_id;
    std::string message;  // a sentence for the user
  };
  struct Io {
    std::string text;  // the operating system's
  };
  struct Json {
    std::string text;  // the JSON reader's
  };
  using Variant = std::variant<Configuration, Selection, Io, Json>;

  // From any one variant.
  template <class V>
  requires std::is_constructible_v<Variant, V&&> PermissionError(V&& variant)
      : variant_(std::forward<V>(variant)) {}  // NOLINT: implicit by design

  static PermissionError configuration(std::string message) { return Configuration{std::move(message)}; }

  const Variant& variant() const noexcept { return variant_; }
  const Selection* selection() const noexcept { return std::get_if<Selection>(&variant_); }

  // "permission configuration error: <message>", the selection's message,
  // or the underlying error's text.
  std::string to_string() const;

  friend bool operator==(const PermissionError& a, const PermissionError& b) {
    return a.to_string() == b.to_string() && a.variant_.index() == b.variant_.index();
  }

 private:
  Variant variant_;
};

}  // namespace vostrek::app_server::permissions
