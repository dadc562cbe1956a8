#pragma once
// One HTTP request as a handler sees it: read in full before the handler
// runs (or, on a route that streams its body, read by the handler frame by
// frame), with its route's path parameters already percent-decoded.
#include <any>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/async/awaitable_fwd.h"

namespace vostrek::http {

namespace detail {
struct ClientWatch;
}  // namespace detail

// Tells a handler that its client went away while it ran. Reads and searches
// bind their waits to a slot and are cancelled; writes ignore it and run to
// their end. Copies share one state, so a spawned task may keep one.
// Use from the request's own executor (the connection's strand).
class RequestContext {
 public:
  RequestContext();

  bool client_gone() const noexcept;

  // A fresh slot that receives a terminal cancellation when the client goes
  // away; one per operation (an asio slot holds one handler at a time).
  // A slot taken after the client left is never signalled: check
  // client_gone() first.
  boost::asio::cancellation_slot cancellation_slot();

  // Called by the server (and by tests); emits on every slot handed out.
  void mark_client_gone();

 private:
  std::shared_ptr<detail::ClientWatch> watch_;
};

struct Header {
  std::string name;  // as the client wrote it
  std::string value;
};

struct PathParam {
  std::string name;
  std::string value;       // percent-decoded
  bool valid_utf8 = true;  // false: `value` holds the raw segment
};

// One read of a streamed body: the bytes the socket delivered (a chunked
// body's chunk data, its framing taken off), the end of the body, or why it
// could not be read (the client left, a malformed chunk).
struct BodyFrame {
  enum class Kind { data, end, failed };
  Kind kind = Kind::end;
  std::string_view bytes;  // data: valid until the next read (or `ready`)
  std::string error;       // failed
};

// The body of a route with RouteOptions::stream_body, read by its handler:
// nothing is read from the socket between two calls, so a slow handler
// slows its client down instead of the server buffering. After `end` or
// `failed` every further read answers the same. Valid while the handler
// runs; used from the request's own executor.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  [[nodiscard]] virtual async::Awaitable<BodyFrame> next() = 0;
  // Whether `next` can answer without waiting for the client: body bytes
  // have arrived that were not handed over yet, or the body has ended or
  // failed. A handler that gathers work finishes it before a read that
  // would wait. Like `next`, it ends the last frame's bytes.
  [[nodiscard]] virtual bool ready() = 0;
  // From the next read on, a read that waits `limit` for the client without
  // a byte arriving fails ("the client sent nothing for 120 s"), as if the
  // client had left; zero (the default) waits as long as the client takes.
  virtual void limit_silence(std::chrono::milliseconds limit) = 0;
};

struct Request {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // the request target as sent
  std::string path;    // the target's path, still percent-encoded
  std::string query;   // the raw query string without '?', empty when absent
  std::vector<Header> headers;
  std::vector<PathParam> params;  // in the order of the route pattern
  std::string body;
  // Set instead of `body` on a route that streams its body.
  BodyStream* body_stream = nullptr;
  // The body was longer than the route's limit; `body` is then empty and
  // the readers in extract.h refuse it with 413.
  bool body_too_large = false;
  // The opaque tag of the matched route (RouteOptions::tag).
  std::any route_tag;
  RequestContext context;

  // First header with that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The decoded parameter of that name in the matched pattern.
  const PathParam* param(std::string_view name) const;
};

// ASCII case-insensitive equality, for header names and media types.
bool iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace vostrek::http
