#pragma once
// The one failure of a typed read, and the forms in which it is shown.
#include <cstddef>
#include <optional>
#include <string>

namespace vostrek::json {

struct Position {
  std::size_t line = 1;    // 1 + the '\n' bytes before the place
  std::size_t column = 0;  // bytes after the last '\n' up to and including the last byte consumed

  friend bool operator==(const Position&, const Position&) = default;
};

struct [[nodiscard]] ReadError {
  // Malformed text (400 at the HTTP edge) or well-formed JSON of the wrong
  // shape (422).
  enum class Kind { syntax, data };

  Kind kind = Kind::data;
  std::string message;               // the fixed phrase, e.g. "missing field `state`"
  std::string path;                  // "layout.edgeRoutes[0].ends"; empty at the top level
  std::optional<Position> position;  // only when read from text

  // "missing field `state` at line 1 column 15" (the message alone without
  // a position).
  std::string message_with_position() const;
  // "layout.edgeRoutes[0].ends: " before message_with_position(), nothing
  // before it at the top level.
  std::string with_path() const;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

}  // namespace vostrek::json
