/*
 * Builds the answers that handlers return. Each factory starts from a default Response and sets
 * the status; the ones with a body also add a single content-type header and move the text in.
 * json turns its value into text and passes it to json_text, so both produce the same header.
 */
#include "support/http/response.h"

#include <nlohmann/json.hpp>

#include "support/json/compact.h"

namespace vostrek::http {

Response Response::json(unsigned status, const nlohmann::json& value) {
  return json_text(status, vostrek::json::write_value(value));
}

Response Response::json_text(unsigned status, std::string text) {
  Response response;
  response.status = status;
  response.headers.push_back({"content-type", std::string(json_content_type)});
  response.body = std::move(text);
  return response;
}

Response Response::text(unsigned status, std::string text) {
  Response response;
  response.status = status;
  response.headers.push_back({"content-type", std::string(text_content_type)});
  response.body = std::move(text);
  return response;
}

Response Response::empty(unsigned status) {
  Response response;
  response.status = status;
  return response;
}

Response& Response::with_header(std::string name, std::string value) & {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

// Picked for a temporary, so a chain ending in a return moves the body along instead of copying
// it.
Response&& Response::with_header(std::string name, std::string value) && {
  headers.push_back({std::move(name), std::move(value)});
  return std::move(*this);
}

// The first match wins, and the view is valid only while that header's value is unchanged.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

}  // namespace vostrek::http
