#include "app_server/api/error.h"

#include <nlohmann/json.hpp>

#include "support/http/response.h"

namespace vostrek::app_server::api {

namespace {

std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

ApiError ApiError::make(std::uint16_t status, std::optional<std::string_view> code, std::string_view message) {
  ApiError error;
  error.status = status;
  error.members.emplace("error", json_string(message));
  if (code) error.members.emplace("code", json_string(*code));
  return error;
}

ApiError ApiError::invalid(std::string_view message) { return make(422, "invalid_input", message); }
ApiError ApiError::conflict(std::string_view code, std::string_view message) { return make(409, code, message); }
ApiError ApiError::forbidden(std::string_view message) { return make(403, "forbidden", message); }
ApiError ApiError::not_found(std::string_view message) { return make(404, "not_found", message); }
ApiError ApiError::unauthorized() { return make(401, std::nullopt, "A valid Vostrek desktop session is required."); }
ApiError ApiError::read_only() { return make(403, "read_only_session", "This Vostrek session is read-only."); }
ApiError ApiError::internal(std::string_view message) { return make(500, std::nullopt, message); }

ApiError ApiError::cross_site() {
  return make(403, "cross_site_request",
              "Vostrek accepts changes only from its own window. Reload Vostrek and try again.");
}

ApiError ApiError::relayed(std::uint16_t status, std::string json_text) {
  ApiError error;
  error.status = status;
  error.relayed_body = std::move(json_text);
  return error;
}

ApiError ApiError::from(const permissions::PermissionError& error) {
  if (const auto* selection = error.selection()) {
    return make(422, selection->code, selection->message)
        .with_member("permissionProfileId", json_string(selection->profile_id));
  }
  return internal(error.to_string());
}

ApiError& ApiError::with_member(std::string_view name, std::string json_text) & {
  members.insert_or_assign(std::string(name), std::move(json_text));
  return *this;
}

ApiError&& ApiError::with_member(std::string_view name, std::string json_text) && {
  members.insert_or_assign(std::string(name), std::move(json_text));
  return std::move(*this);
}

std::string ApiError::body_text() const {
  if (relayed_body) return *relayed_body;
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    out += json_string(name);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

std::string ApiError::message() const {
  const auto body = nlohmann::json::parse(body_text(), nullptr, false);
  if (body.is_object()) {
    const auto found = body.find("error");
    if (found != body.end() && found->is_string()) return found->get<std::string>();
  }
  return "unknown API error";
}

std::string ApiError::internal_diagnostic() const {
  const std::string text = body_text();
  const auto body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_object()) {
    const auto found = body.find("error");
    if (found != body.end() && found->is_string()) return found->get<std::string>();
    if (found != body.end() && found->is_object()) {
      std::string out;
      for (const char* key : {"code", "path", "message"}) {
        const auto part = found->find(key);
        if (part == found->end() || !part->is_string()) continue;
        if (!out.empty()) out += ' ';
        out += key;
        out += '=';
        out += part->get<std::string>();
      }
      if (!out.empty()) return out;
    }
  }
  // Compact, whatever spacing a relayed body came with.
  return body.is_discarded() ? text : body.dump();
}

http::Response ApiError::response() const { return http::Response::json_text(status, body_text()); }

}  // namespace vostrek::app_server::api
