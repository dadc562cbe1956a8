#pragma once
// Routes by method and path pattern. Patterns are fixed segments and named
// parameters ("/v1/interactions/{interaction_id}/nodes"); a parameter takes
// exactly one non-empty segment; there are no prefixes or wildcards. Fixed
// segments win over parameters at every depth. An unknown path answers 404
// with an empty body (or goes to the fallback, when one is set), a known
// path with another method 405 with an "Allow" header. A GET route also
// serves HEAD (the body is left off).
#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/async/awaitable_fwd.h"
#include "support/http/request.h"
#include "support/http/response.h"

namespace vostrek::http {

inline constexpr std::size_t default_body_limit = 2 * 1024 * 1024;

using Handler = std::function<async::Awaitable<Response>(Request&)>;

struct RouteOptions {
  // Longest body the route buffers; a longer one is flagged on the request
  // (Request::body_too_large) and refused by the body readers with 413.
  std::size_t body_limit = default_body_limit;
  // Opaque to the router; handed to the handler as Request::route_tag.
  std::any tag;
  // For a route whose body_limit is past the default: run once the head is
  // read (path parameters and tag set, no body), before a body that may be
  // longer than default_body_limit (a declared length past it, or a chunked
  // body) is read. An answer here goes out instead of the handler's and the
  // connection closes; none lets the request go on. A route checks its
  // credentials here so nobody buffers a large body unauthenticated, while
  // shorter bodies keep their readers' refusals first.
  std::function<std::optional<Response>(const Request&)> admit_large_body;
  // Hand the body to the handler as it arrives (Request::body_stream)
  // instead of buffering it: neither `body_limit` nor the server's discard
  // limit applies, whatever length the body declares; the handler counts
  // for itself. admit_large_body then runs before every body, whatever its
  // length. A handler that answers before the body's end closes the
  // connection after its answer.
  bool stream_body = false;
  // Watch the socket while the handler runs and cancel the request's slots
  // when the client leaves. For reads and searches only: writes run to
  // their end anyway, and the watch costs a socket wait per request.
  bool watch_client = false;
};

struct Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> param_names;
  Handler handler;
  RouteOptions options;
};

struct RouteMatch {
  enum class Kind { found, not_found, method_not_allowed };
  Kind kind = Kind::not_found;
  const Route* route = nullptr;   // found
  std::vector<PathParam> params;  // found: decoded, in pattern order
  std::string allow;              // method_not_allowed: "POST,DELETE"
  bool head = false;              // found through the GET route of a HEAD request
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Throws std::logic_error for a malformed pattern or a method registered
  // twice on one pattern (a fault in the route table, found at start-up).
  Router& add(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& get(std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& post(std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& put(std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& patch(std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& del(std::string_view pattern, Handler handler, RouteOptions options = {});
  // Takes every request whose path matches no pattern, whatever its method
  // (a static file service); a HEAD request's answer goes out without body.
  Router& fallback(Handler handler, RouteOptions options = {});

  // `path` is the raw (still percent-encoded) path of the target.
  RouteMatch match(std::string_view method, std::string_view path) const;

  // 404 and 405 as the router answers them.
  static Response not_found();
  static Response method_not_allowed(std::string allow);

 private:
  struct Node;
  static const Node* find(const Node& node, const std::vector<std::string_view>& segments, std::size_t at,
                          std::vector<std::string_view>& values);
  std::unique_ptr<Node> root_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::unique_ptr<Route> fallback_;
};

}  // namespace vostrek::http
