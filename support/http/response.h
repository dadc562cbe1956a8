#pragma once
// What a handler answers. The server adds Content-Length and Connection.
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http/request.h"

namespace vostrek::http {

inline constexpr std::string_view json_content_type = "application/json";
inline constexpr std::string_view text_content_type = "text/plain; charset=utf-8";

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;
  // Released once the answer is written, or its connection is gone: what
  // stands for the memory the body takes, such as a permit of a bounded
  // number of answers held at once, outlives the handler until then.
  std::shared_ptr<void> held_until_sent;

  // Compact text with members in byte order at every depth.
  static Response json(unsigned status, const nlohmann::json& value);
  // Already written JSON text (a record written in its declared order).
  static Response json_text(unsigned status, std::string text);
  static Response text(unsigned status, std::string text);
  static Response empty(unsigned status);

  // Appends a header (no replacement); returns *this for chaining.
  Response& with_header(std::string name, std::string value) &;
  Response&& with_header(std::string name, std::string value) &&;

  std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace vostrek::http
