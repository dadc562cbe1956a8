/*
 * Builds error values that own copies of their texts, so they can outlive the caller's strings,
 * and turns them into display text.
 */
#include "graph/error.h"

#include "support/text/white_space.h"

namespace vostrek::graph {

GraphError GraphError::validation(std::string_view code, std::string_view path, std::string_view message) {
  return GraphError(Validation{std::string(code), std::string(path), std::string(message)});
}

GraphError GraphError::validation_issues(std::vector<ValidationIssue> issues) {
  std::string message;
  for (const auto& issue : issues) {
    // The space depends on the text so far, not on the position: "A." and "B." give "A. B.", and
    // an empty first message leaves no leading space. No issues give an empty message.
    if (!message.empty()) message += ' ';
    message += issue.message;
  }
  return GraphError(ValidationIssues{std::move(message), std::move(issues)});
}

std::string GraphError::display() const {
  // There is no catch-all overload, so a new alternative of the variant does not compile until it
  // has a text here.
  struct Visitor {
    std::string operator()(const Validation& v) const { return v.message; }
    std::string operator()(const ValidationIssues& v) const { return v.message; }
    std::string operator()(const NotFound& v) const { return "not found: " + v.what; }
    std::string operator()(const Forbidden& v) const { return "access denied: " + v.what; }
    std::string operator()(const Storage& v) const { return "graph storage failed: " + v.cause; }
    std::string operator()(const Migration& v) const { return "graph migration failed: " + v.cause; }
    std::string operator()(const Internal& v) const { return "graph engine failed: " + v.text; }
  };
  return std::visit(Visitor{}, value_);
}

// The pointer leads into this error's own value and must not be kept beyond it.
const std::string* GraphError::cause() const {
  if (auto* s = std::get_if<Storage>(&value_)) return &s->cause;
  if (auto* m = std::get_if<Migration>(&value_)) return &m->cause;
  return nullptr;
}

GraphResult<void> require_nonempty(std::string_view value, std::string_view path) {
  if (!text::is_blank(value)) return {};
  // The path "label" gives "label must not be empty."
  std::string message(path);
  message += " must not be empty.";
  return std::unexpected(GraphError::validation("required", path, message));
}

}  // namespace vostrek::graph
