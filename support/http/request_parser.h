#pragma once
// The server's request parser: Beast's HTTP/1 grammar with the message built
// straight into a Request. Every size is checked here and reported as an
// error code; Beast's own field storage throws for long names and values
// from inside its read, where nothing can catch it for the connection.
// Included by the server only: it carries Beast.
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/http/request.h"
#include "support/http/router.h"

namespace vostrek::http::detail {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Fills the method, target, headers (trailers after them) and body of
  // `request`, which starts empty. `head_limit` bounds what the parser
  // holds of a head, and the trailer section's fields.
  RequestParser(Request& request, std::uint32_t head_limit) noexcept : request_(request), head_limit_(head_limit) {
    header_limit(head_limit);
  }

  // 10 or 11, once the request line is read.
  unsigned version() const noexcept { return version_; }
  // The first Expect header of the head asks for "100-continue".
  bool expects_continue() const noexcept { return expects_continue_; }
  // The route's body limit, set before the body is read: a longer body is
  // still read to its end (so the connection stays in step) but dropped.
  void keep_body_up_to(std::size_t limit) noexcept { body_limit_ = limit; }
  bool body_too_large() const noexcept { return overflow_; }
  // A streamed body: every byte is kept for the reader to take, with no
  // limit and no room reserved for a declared length.
  void stream_body() noexcept {
    streaming_ = true;
    body_limit_ = static_cast<std::size_t>(-1);
  }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  std::size_t keep(string_view bytes);

  Request& request_;
  std::size_t head_limit_;
  std::size_t trailer_bytes_ = 0;
  unsigned version_ = 11;
  bool seen_expect_ = false;
  bool expects_continue_ = false;
  std::size_t body_limit_ = http::default_body_limit;
  bool overflow_ = false;
  bool streaming_ = false;
};

// While the parser waits for the end of a chunked body, `pending` (the bytes
// it has not taken) holds either a chunk line or, after the last chunk's
// line, the trailer fields.
bool pending_trailers(std::string_view pending) noexcept;

}  // namespace vostrek::http::detail
