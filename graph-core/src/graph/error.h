#pragma once
// The graph core's error: typed values with fixed display texts. The HTTP
// edge maps each variant to a status; nothing here knows about HTTP.
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vostrek::graph {

// One finding of a validator. Members keep this order in a record; in a
// generic value they come out sorted (code, message, path).
struct ValidationIssue {
  std::string code;
  std::string path;
  std::string message;

  ValidationIssue(std::string_view code_, std::string_view path_, std::string_view message_)
      : code(code_), path(path_), message(message_) {}
  friend bool operator==(const ValidationIssue&, const ValidationIssue&) = default;
};

class [[nodiscard]] GraphError {
 public:
  enum class Kind { validation, validation_issues, not_found, forbidden, storage, migration, internal };

  struct Validation {
    std::string code;
    std::string path;
    std::string message;
  };
  struct ValidationIssues {
    std::string message;
    std::vector<ValidationIssue> issues;
  };
  struct NotFound {
    std::string what;
  };
  struct Forbidden {
    std::string what;
  };
  // The SQL access layer's and the migration runner's own texts.
  struct Storage {
    std::string cause;
  };
  struct Migration {
    std::string cause;
  };
  struct Internal {
    std::string text;
  };

  using Variant = std::variant<Validation, ValidationIssues, NotFound, Forbidden, Storage, Migration, Internal>;

  static GraphError validation(std::string_view code, std::string_view path, std::string_view message);
  // The message is the issues' messages in order, joined with one space.
  static GraphError validation_issues(std::vector<ValidationIssue> issues);
  static GraphError not_found(std::string_view what) { return GraphError(NotFound{std::string(what)}); }
  static GraphError forbidden(std::string_view what) { return GraphError(Forbidden{std::string(what)}); }
  static GraphError storage(std::string_view cause) { return GraphError(Storage{std::string(cause)}); }
  static GraphError migration(std::string_view cause) { return GraphError(Migration{std::string(cause)}); }
  static GraphError internal(std::string_view text) { return GraphError(Internal{std::string(text)}); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // "not found: …", "access denied: …", "graph storage failed: …",
  // "graph migration failed: …", "graph engine failed: …", or the message.
  std::string display() const;
  // The underlying cause's text for Storage and Migration; none otherwise.
  const std::string* cause() const;

 private:
  explicit GraphError(Variant v) : value_(std::move(v)) {}
  Variant value_;
};

template <class T>
using GraphResult = std::expected<T, GraphError>;

// Succeeds when `value` keeps a character after trimming Unicode white
// space; otherwise Validation "required" with "<path> must not be empty.".
[[nodiscard]] GraphResult<void> require_nonempty(std::string_view value, std::string_view path);

}  // namespace vostrek::graph
