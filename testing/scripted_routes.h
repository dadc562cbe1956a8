#pragma once
// What the scripted stand-ins on support/http's server share: the route a
// script is bound to, the answer it gives, and the request as recorded.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrek::testing {

// A method and a path pattern of fixed segments and "{name}" segments, each
// of which takes exactly one non-empty segment ("/sessions/{thread}/cancel").
// The pattern is matched against the raw (still percent-encoded) path.
struct ScriptedRoute {
  std::string method;
  std::string pattern;

  bool matches(std::string_view method, std::string_view path) const;
  friend bool operator==(const ScriptedRoute&, const ScriptedRoute&) = default;
};

struct ScriptedAnswer {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length and Connection are added
  // Never answers: the request is held until the stand-in stops, then its
  // connection closes without a word.
  bool hang = false;
  // Waited out before answering, without holding up other requests.
  std::chrono::milliseconds delay{0};
  // The connection closes at once without a word (after the delay).
  bool drop = false;

  // `body` as application/json.
  static ScriptedAnswer json(unsigned status, std::string body);
  static ScriptedAnswer text(unsigned status, std::string body, std::string content_type = "text/plain");
  static ScriptedAnswer hung();
  static ScriptedAnswer dropped();

  ScriptedAnswer after(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
  }
};

struct SeenRequest {
  std::string method;
  std::string path;   // still percent-encoded
  std::string query;  // raw, without '?'; empty when absent
  // The credentials of "Authorization: Bearer ..."; none when the header is
  // absent or of another scheme.
  std::optional<std::string> bearer;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The pattern of the scripted route or known route it matched; empty when none.
  std::string route;

  std::optional<std::string> header(std::string_view name) const;
};

// A script for one route: how many requests it serves (none: all of them).
// Scripts of one route are used in the order they were added; a spent one
// is dropped and the next (or the stand-in's default) takes over.
inline constexpr std::optional<std::size_t> every_request = std::nullopt;

}  // namespace vostrek::testing
