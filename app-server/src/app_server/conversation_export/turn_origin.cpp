#include "app_server/conversation_export/turn_origin.h"

#include <variant>

namespace vostrek::app_server::conversation_export {

namespace turn_origin_detail {

// Texts in the debug form are quoted with their quotes and backslashes
// escaped, so a log line keeps one value per field.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace turn_origin_detail

std::string debug(const ExportTurnOrigin& origin) {
  struct Visitor {
    std::string operator()(const ExportTurnOriginUser&) const { return "User"; }
    std::string operator()(const ExportTurnOriginInvocation& value) const {
      return "Invocation { invocation_id: " + turn_origin_detail::debug_quoted(value.invocation_id) + " }";
    }
    std::string operator()(const ExportTurnOriginAction& value) const {
      return "Action { source_turn_id: " + turn_origin_detail::debug_quoted(value.source_turn_id) +
             ", source_action_id: " + turn_origin_detail::debug_quoted(value.source_action_id) + " }";
    }
  };
  return std::visit(Visitor{}, origin);
}

}  // namespace vostrek::app_server::conversation_export
