#include "support/http/request_parser.h"

#include "support/http/limits.h"

namespace vostrek::http::detail {

namespace bhttp = boost::beast::http;

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target, int version, error_code& ec) {
  ec = {};
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  // Never called: this parser reads requests.
  ec = bhttp::error::bad_version;
}

void RequestParser::on_field_impl(bhttp::field field, string_view name, string_view value, error_code& ec) {
  ec = {};
  if (name.size() > header_value_limit || value.size() > header_value_limit) {
    ec = bhttp::error::header_limit;
    return;
  }
  if (is_header_done()) {
    // A trailer: the section arrives whole, so its size is counted here.
    trailer_bytes_ += name.size() + value.size() + 4;
    if (trailer_bytes_ > head_limit_) {
      ec = bhttp::error::header_limit;
      return;
    }
  } else if (field == bhttp::field::expect && !seen_expect_) {
    seen_expect_ = true;
    expects_continue_ = iequals(std::string_view(value.data(), value.size()), "100-continue");
  }
  request_.headers.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
}

void RequestParser::on_header_impl(error_code& ec) { ec = {}; }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) {
  ec = {};
  if (!length || streaming_) return;
  if (*length > body_limit_) {
    overflow_ = true;
  } else {
    request_.body.reserve(static_cast<std::size_t>(*length));
  }
}

std::size_t RequestParser::keep(string_view bytes) {
  if (overflow_) return bytes.size();
  if (request_.body.size() + bytes.size() > body_limit_) {
    overflow_ = true;
    std::string().swap(request_.body);
    return bytes.size();
  }
  request_.body.append(bytes.data(), bytes.size());
  return bytes.size();
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  ec = {};
  return keep(body);
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) {
  ec = {};
  // Extensions are ignored; one longer than any header value is no client's.
  if (extensions.size() > header_value_limit) ec = bhttp::error::bad_chunk_extension;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  ec = {};
  return keep(body);
}

void RequestParser::on_finish_impl(error_code& ec) { ec = {}; }

bool pending_trailers(std::string_view pending) noexcept {
  // The line break that ends a chunk's data comes first when the parser
  // has not taken it yet.
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  // A whole chunk line left untaken is the last one (size zero): what
  // follows it are the trailers.
  return pending.find("\r\n") != std::string_view::npos;
}

}  // namespace vostrek::http::detail
