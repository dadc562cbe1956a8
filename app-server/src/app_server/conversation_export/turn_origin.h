#pragma once
// How an exported turn was started. The conversation import keeps the
// origin of each staged turn as compact JSON text in this form and reads it
// back with the same reader, so the form is a stored form too.
//
// Internally tagged by "kind" ("user", "invocation", "action"); the keys
// inside are snake_case, unlike every other export record. The tag may
// stand anywhere, unknown keys are skipped, a repeated key is refused.
// Stored texts are read with `json::Profile::app`, under which an array
// holding the tag and then the variant's values reads too.
#include <string>
#include <string_view>
#include <variant>

#include "support/json/shape.h"
#include "support/json/union.h"

namespace vostrek::app_server::conversation_export {

// A message the user sent.
struct ExportTurnOriginUser {
  friend bool operator==(const ExportTurnOriginUser&, const ExportTurnOriginUser&) = default;
};

// The result turn of a recorded invocation, by its portable id.
struct ExportTurnOriginInvocation {
  std::string invocation_id;

  friend bool operator==(const ExportTurnOriginInvocation&, const ExportTurnOriginInvocation&) = default;
};

// Started by invoking an action that an earlier turn's accepted view shows.
struct ExportTurnOriginAction {
  std::string source_turn_id;
  std::string source_action_id;

  friend bool operator==(const ExportTurnOriginAction&, const ExportTurnOriginAction&) = default;
};

using ExportTurnOrigin = std::variant<ExportTurnOriginUser, ExportTurnOriginInvocation, ExportTurnOriginAction>;

// `User`, `Invocation { invocation_id: "..." }`, `Action { source_turn_id:
// "...", source_action_id: "..." }`, for logs.
std::string debug(const ExportTurnOrigin& origin);

}  // namespace vostrek::app_server::conversation_export

namespace vostrek::json {

template <>
struct Shape<app_server::conversation_export::ExportTurnOriginUser> {
  static constexpr std::string_view name = "ExportTurnOrigin::User";
  static constexpr auto members = json::members();
};

template <>
struct Shape<app_server::conversation_export::ExportTurnOriginInvocation> {
  using T = app_server::conversation_export::ExportTurnOriginInvocation;
  static constexpr std::string_view name = "ExportTurnOrigin::Invocation";
  static constexpr auto members = json::members(json::required("invocation_id", &T::invocation_id));
};

template <>
struct Shape<app_server::conversation_export::ExportTurnOriginAction> {
  using T = app_server::conversation_export::ExportTurnOriginAction;
  static constexpr std::string_view name = "ExportTurnOrigin::Action";
  static constexpr auto members = json::members(json::required("source_turn_id", &T::source_turn_id),
                                                json::required("source_action_id", &T::source_action_id));
};

template <>
struct Tagged<app_server::conversation_export::ExportTurnOrigin> {
  static constexpr std::string_view name = "ExportTurnOrigin";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view variants[] = {"user", "invocation", "action"};
  static constexpr std::string_view alternative_names[] = {"User", "Invocation", "Action"};
  static constexpr bool app_array_form = true;
};

}  // namespace vostrek::json
