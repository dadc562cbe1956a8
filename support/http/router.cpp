/*
 * Keeps the route table as a tree with one level per path segment and looks requests up in it.
 * Registration walks the tree along the pattern, growing it where needed, and leaves a pointer to
 * the route at the last node, while routes_ owns the route. A lookup splits the path the same way,
 * finds a node, then chooses among its routes by method. Parameter values are gathered in path
 * order and paired by index with the chosen route's names, so patterns sharing a node may name
 * their parameters differently.
 */
#include "support/http/router.h"

#include <fmt/format.h>

#include <map>
#include <stdexcept>

#include "support/text/utf8.h"

namespace vostrek::http {

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  std::unique_ptr<Node> param;
  std::vector<const Route*> routes;  // in registration order
};

namespace {

// The path must begin with '/', which both callers check first. Empty segments are kept: "/" gives
// one empty segment and "/a/" gives "a" and "", so a trailing slash makes a different path. The
// views point into the caller's text.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" gives 4 * 16 + 1 = 65, 'A', while a final "%4"
    // is copied as it stands. Decoded bytes are not looked at again, so "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// "{}" passes here too; add then refuses it for its empty name.
bool is_param(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

// Fixed segments first; a parameter only where no fixed branch leads to a
// route.
const Router::Node* Router::find(const Node& node, const std::vector<std::string_view>& segments, std::size_t at,
                                 std::vector<std::string_view>& values) {
  // A node may exist only as a step towards longer patterns. With just "/a/b" registered, "/a"
  // ends on such a node and counts as no match.
  if (at == segments.size()) return node.routes.empty() ? nullptr : &node;
  const std::string_view segment = segments[at];
  // Compares the raw segment, so "%61" does not match a fixed "a".
  if (auto it = node.fixed.find(segment); it != node.fixed.end()) {
    if (const Router::Node* found = find(*it->second, segments, at + 1, values)) return found;
  }
  if (node.param && !segment.empty()) {
    values.push_back(segment);
    if (const Router::Node* found = find(*node.param, segments, at + 1, values)) return found;
    // Undoes the push so a failed branch leaves no value behind. With "/a/b" and "/{x}/c", the
    // path "/a/c" first tries the fixed "a", finds no "c" there, then comes back and takes "a" as
    // x.
    values.pop_back();
  }
  return nullptr;
}

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::add(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::logic_error(fmt::format("route pattern must begin with '/': {}", pattern));
  }
  if (method.empty()) throw std::logic_error("route method must not be empty");
  auto route = std::make_unique<Route>();
  route->method = std::string(method);
  route->pattern = std::string(pattern);
  route->handler = std::move(handler);
  route->options = std::move(options);

  // Nodes grown before a throw further down hold no route, so lookups pass over them.
  Node* node = root_.get();
  for (std::string_view segment : split_segments(pattern)) {
    if (is_param(segment)) {
      const std::string_view name = segment.substr(1, segment.size() - 2);
      if (name.empty() || name.find_first_of("{}/") != std::string_view::npos) {
        throw std::logic_error(fmt::format("malformed parameter in route pattern {}", pattern));
      }
      for (const auto& known : route->param_names) {
        if (known == name) throw std::logic_error(fmt::format("parameter named twice in {}", pattern));
      }
      route->param_names.emplace_back(name);
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
    } else {
      if (segment.find_first_of("{}") != std::string_view::npos) {
        throw std::logic_error(fmt::format("malformed segment in route pattern {}", pattern));
      }
      auto& child = node->fixed[std::string(segment)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  // Parameter names do not tell patterns apart: "/u/{id}" and "/u/{name}" end at the same node, so
  // they collide for one method but may serve different ones.
  for (const Route* existing : node->routes) {
    if (existing->method == route->method) {
      throw std::logic_error(
          fmt::format("{} {} collides with {} {}", method, pattern, existing->method, existing->pattern));
    }
  }
  // The pointer stays valid as routes_ grows, since only the owning pointers move, not the routes.
  node->routes.push_back(route.get());
  routes_.push_back(std::move(route));
  return *this;
}

Router& Router::get(std::string_view pattern, Handler handler, RouteOptions options) {
  return add("GET", pattern, std::move(handler), std::move(options));
}
Router& Router::post(std::string_view pattern, Handler handler, RouteOptions options) {
  return add("POST", pattern, std::move(handler), std::move(options));
}
Router& Router::put(std::string_view pattern, Handler handler, RouteOptions options) {
  return add("PUT", pattern, std::move(handler), std::move(options));
}
Router& Router::patch(std::string_view pattern, Handler handler, RouteOptions options) {
  return add("PATCH", pattern, std::move(handler), std::move(options));
}
Router& Router::del(std::string_view pattern, Handler handler, RouteOptions options) {
  return add("DELETE", pattern, std::move(handler), std::move(options));
}

// The result borrows its route from this router and must not outlive it.
RouteMatch Router::match(std::string_view method, std::string_view path) const {
  RouteMatch result;
  if (path.empty() || path.front() != '/') return result;
  const std::vector<std::string_view> segments = split_segments(path);
  std::vector<std::string_view> values;
  const Node* node = find(*root_, segments, 0, values);
  if (node == nullptr) {
    // Reached only when no pattern fits; a known path with the wrong method gets
    // method_not_allowed even if a fallback is set.
    if (fallback_) {
      result.kind = RouteMatch::Kind::found;
      result.route = fallback_.get();
      result.head = method == "HEAD";
    }
    return result;
  }

  const Route* chosen = nullptr;
  for (const Route* route : node->routes) {
    if (route->method == method) chosen = route;
  }
  // A route registered for HEAD itself was chosen above and leaves head false.
  if (chosen == nullptr && method == "HEAD") {
    for (const Route* route : node->routes) {
      if (route->method == "GET") {
        chosen = route;
        result.head = true;
      }
    }
  }
  if (chosen == nullptr) {
    result.kind = RouteMatch::Kind::method_not_allowed;
    for (const Route* route : node->routes) {
      if (!result.allow.empty()) result.allow += ',';
      result.allow += route->method;
      // Routes for GET and POST, added in that order, give "GET,HEAD,POST".
      if (route->method == "GET") result.allow += ",HEAD";
    }
    return result;
  }
  result.kind = RouteMatch::Kind::found;
  result.route = chosen;
  result.params.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    PathParam param;
    // Each parameter step on the way to the node added one name in add and one value in find, so
    // the index fits.
    param.name = chosen->param_names[i];
    // Decoding comes after splitting, so "%2F" puts a slash inside the value without starting a
    // new segment.
    param.value = percent_decode(values[i]);
    if (!text::is_valid_utf8(param.value)) {
      // The handler gets the raw text instead, such as "%FF", with the flag telling it so.
      param.value = std::string(values[i]);
      param.valid_utf8 = false;
    }
    result.params.push_back(std::move(param));
  }
  return result;
}

Router& Router::fallback(Handler handler, RouteOptions options) {
  auto route = std::make_unique<Route>();
  // A label only, as match does not compare the fallback's method. A later call replaces the
  // earlier fallback.
  route->method = "*";
  route->handler = std::move(handler);
  route->options = std::move(options);
  fallback_ = std::move(route);
  return *this;
}

Response Router::not_found() { return Response::empty(404); }

Response Router::method_not_allowed(std::string allow) {
  return Response::empty(405).with_header("allow", std::move(allow));
}

}  // namespace vostrek::http
