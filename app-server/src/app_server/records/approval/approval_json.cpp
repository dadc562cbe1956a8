/*
 * Converts approval records between their C++ values and JSON. Constant Shape and Tagged tables
 * describe the action variants; the generic json functions use them for the object form, while the
 * helpers in approval_codecs walk the same tables to read an action's array form. The Codec
 * members choose between those two paths and map enumerations through wire_name. The free
 * functions at the end fix the record type and the source (parsed value, tape token or text) and
 * leave the work to json::read_value, read_tape_at, read_text or append.
 */
#include "app_server/records/approval/approval_json.h"

#include <array>
#include <iterator>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/json/messages.h"
#include "support/json/record.h"
#include "support/json/union.h"
#include "support/text/utf8.h"

namespace approval_records = vostrek::app_server::approval;

namespace vostrek::json {

template <>
struct Shape<approval_records::ApprovalAction::Command> {
  using T = approval_records::ApprovalAction::Command;
  static constexpr std::string_view name = "ApprovalAction::Command";
  static constexpr auto members =
      json::members(json::required("command", &T::command), json::required("workingDirectory", &T::working_directory));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<approval_records::ApprovalAction::FileChange> {
  using T = approval_records::ApprovalAction::FileChange;
  static constexpr std::string_view name = "ApprovalAction::FileChange";
  static constexpr auto members =
      json::members(json::required("action", &T::action), json::required("workingDirectory", &T::working_directory),
                    json::required("affectedFiles", &T::affected_files));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<approval_records::ApprovalAction::Network> {
  using T = approval_records::ApprovalAction::Network;
  static constexpr std::string_view name = "ApprovalAction::Network";
  // The optional member still holds a place in the array form, so a network action has four
  // elements there, the last one null when there is no directory. In the object form it can simply
  // be left out.
  static constexpr auto members =
      json::members(json::required("action", &T::action), json::required("networkDestination", &T::network_destination),
                    json::optional("workingDirectory", &T::working_directory, json::omit));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<approval_records::ApprovalAction::Other> {
  using T = approval_records::ApprovalAction::Other;
  static constexpr std::string_view name = "ApprovalAction::Other";
  static constexpr auto members = json::members(json::required("action", &T::action),
                                                json::optional("workingDirectory", &T::working_directory, json::omit));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Tagged<approval_records::ApprovalAction::Variant> {
  static constexpr std::string_view name = "ApprovalAction";
  static constexpr std::string_view tag = "kind";
  // Must stay in the order of the alternatives of ApprovalAction::Variant, because
  // read_action_array uses an index into this list as the variant index. "network" stands at 2,
  // and alternative 2 is Network.
  static constexpr std::string_view variants[] = {"command", "file_change", "network", "other"};
};

namespace approval_codecs {

using Action = approval_records::ApprovalAction;
// Taken from the variant and not from the list of names, so a new alternative needs a name in
// Tagged as well; the search in read_action_array runs up to this count.
constexpr std::size_t action_kinds = std::variant_size_v<Action::Variant>;

// One body member of an action's array form, at element `index` + 1 (the
// kind stands first).
template <class Alt, std::size_t I>
bool read_body_element(Reader& in, Alt& out, const Reader::Scope& scope) {
  // Needed only for the error text, which tells how many members the variant's body should have.
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Shape<Alt>::members)>>;
  const auto& member = std::get<I>(Shape<Alt>::members);
  // The array ended too early. It is closed first, and a failure in closing it is returned in
  // place of the length error. The reported length counts body members without the kind:
  // ["command", "ls"] runs out at I = 1 and reports 1 where Command has 2.
  if (!in.more(scope)) {
    if (!in.leave(scope)) return false;
    return in.fail(invalid_length(I, expected_struct_elements(Shape<Alt>::name, count)));
  }
  // An optional member's codec reads null as none; a required one refuses it.
  if (!json::read(in, out.*member.field)) return in.fail_in_element(I + 1);
  return true;
}

template <class Alt, std::size_t... I>
bool read_body(Reader& in, Alt& out, const Reader::Scope& scope, std::index_sequence<I...>) {
  // The fold over && runs from left to right and stops at the first failure. Both matter: the
  // reader moves forward through the array, so members must be read in declared order, and nothing
  // more may be read after an error.
  return (read_body_element<Alt, I>(in, out, scope) && ...);
}

template <std::size_t... K>
bool read_body_of_kind(Reader& in, Action::Variant& out, std::size_t kind, const Reader::Scope& scope,
                       std::index_sequence<K...>) {
  // Stays false when no K equals kind; the caller passes only indexes below action_kinds.
  bool ok = false;
  // Turns the run-time kind into a compile-time K. For kind 2 the tests for K = 0 and K = 1 give
  // false, then K = 2 reads a Network body and the comma expression gives true, which ends the ||
  // fold. The outcome of the read travels in ok, apart from the fold's own value, so a failed read
  // also ends the search.
  static_cast<void>(((kind == K ? (
                                      ok =
                                          [&] {
                                            // Replaces whatever the variant held before the body
                                            // is read, so after a failure out may hold a partly
                                            // filled alternative. Callers must not use it unless
                                            // the read succeeded.
                                            auto& body = out.template emplace<K>();
                                            using Alt = std::variant_alternative_t<K, Action::Variant>;
                                            constexpr std::size_t count =
                                                std::tuple_size_v<std::remove_cvref_t<decltype(Shape<Alt>::members)>>;
                                            return read_body(in, body, scope, std::make_index_sequence<count>{});
                                          }(),
                                      true)
                                : false) ||
                     ...));
  return ok;
}

// Names that came as bytes from a parsed value may not be UTF-8.
std::string shown(std::string_view name) { return text::to_utf8_lossy(name); }

// Reads the array form in one forward pass: the kind, the members of that kind's body, then the
// end of the array. The kind must come first here because it decides which body the remaining
// elements are read into.
bool read_action_array(Reader& in, Action& out) {
  const Reader::Scope scope = in.enter();
  if (!in.more(scope)) {
    // An empty array has no kind, so it is reported as length 0 against the tagged type and not
    // against one of its variants.
    if (!in.leave(scope)) return false;
    return in.fail(invalid_length(0, expected_tagged_enum(Tagged<Action::Variant>::name)));
  }
  // Checked before read_string_view, whose result is not tested below. The error is recorded first
  // and then placed at element 0, where the kind stands.
  if (in.kind() != Kind::string) {
    in.fail_invalid_type(phrase::variant_identifier);
    return in.fail_in_element(0);
  }
  std::string_view name;
  in.read_string_view(name);
  const auto& kinds = Tagged<Action::Variant>::variants;
  // Linear search for the exact name: "file_change" stops at 1, while a name that is not listed,
  // or differs in case, runs to action_kinds, which is 4.
  std::size_t kind = 0;
  while (kind < action_kinds && kinds[kind] != name) ++kind;
  if (kind == action_kinds) {
    const std::vector<std::string_view> names(std::begin(kinds), std::end(kinds));
    in.fail(unknown_variant(shown(name), names));
    return in.fail_in_element(0);
  }
  // The index sequence offers each alternative's index once, which lets the fold instantiate a
  // body reader for each of them.
  if (!read_body_of_kind(in, out.value, kind, scope, std::make_index_sequence<action_kinds>{})) return false;
  // The body reader stops after its last declared member, so anything still in the array is
  // surplus: a fourth element after "command" and its two members is refused.
  if (in.more(scope)) return in.fail_extra_elements(scope);
  return in.leave(scope);
}

// The enumerations: a string holding one of the wire names, nothing else.
template <class E, std::size_t N>
bool read_wire_name(Reader& in, E& out, std::string_view type_name, const std::array<E, N>& values) {
  // A number, null, array or object is refused here as a wrong type, before the text is asked for.
  // On any failure out keeps its earlier value.
  if (in.kind() != Kind::string) return in.fail_invalid_type("enum " + std::string(type_name));
  std::string_view name;
  in.read_string_view(name);
  // Compares with the same wire_name the writers use, so reading and writing cannot disagree on
  // the spelling of a listed value.
  for (const E value : values) {
    if (approval_records::wire_name(value) == name) {
      out = value;
      return true;
    }
  }
  // Built only once no name has matched, to list the accepted names in the error in the order of
  // the array.
  std::vector<std::string_view> names;
  for (const E value : values) names.push_back(approval_records::wire_name(value));
  return in.fail(unknown_variant(shown(name), names));
}

// These three arrays are the complete sets of values that can be read. An enumerator missing from
// its array would still be written through wire_name but refused when read back, so extend them
// together with the enumerations.
constexpr std::array outcomes = {approval_records::ApprovalOutcome::approved, approval_records::ApprovalOutcome::denied,
                                 approval_records::ApprovalOutcome::cancelled,
                                 approval_records::ApprovalOutcome::expired,
                                 approval_records::ApprovalOutcome::aborted};
constexpr std::array actors = {approval_records::ApprovalActor::user, approval_records::ApprovalActor::session_grant,
                               approval_records::ApprovalActor::harness, approval_records::ApprovalActor::host};
constexpr std::array decisions = {approval_records::ApprovalDecision::approve_once,
                                  approval_records::ApprovalDecision::approve_always,
                                  approval_records::ApprovalDecision::deny};

}  // namespace approval_codecs

bool Codec<approval_records::ApprovalAction>::read(Reader& in, approval_records::ApprovalAction& out) {
  // Only an array takes the hand-written path. Objects, and values of a wrong kind, go to the
  // generic reader of the variant, which works from Tagged and the Shapes above.
  if (in.kind() == Kind::array) return approval_codecs::read_action_array(in, out);
  return json::read(in, out.value);
}

void Codec<approval_records::ApprovalAction>::write(Writer& out, const approval_records::ApprovalAction& action) {
  // Writing has one form only, that of the tagged variant; an action read from an array is not
  // written back as one.
  json::write(out, action.value);
}

bool Codec<approval_records::ApprovalOutcome>::read(Reader& in, approval_records::ApprovalOutcome& out) {
  return approval_codecs::read_wire_name(in, out, "ApprovalOutcome", approval_codecs::outcomes);
}
void Codec<approval_records::ApprovalOutcome>::write(Writer& out, approval_records::ApprovalOutcome value) {
  out.write_string(approval_records::wire_name(value));
}

bool Codec<approval_records::ApprovalActor>::read(Reader& in, approval_records::ApprovalActor& out) {
  return approval_codecs::read_wire_name(in, out, "ApprovalActor", approval_codecs::actors);
}
void Codec<approval_records::ApprovalActor>::write(Writer& out, approval_records::ApprovalActor value) {
  out.write_string(approval_records::wire_name(value));
}

bool Codec<approval_records::ApprovalDecision>::read(Reader& in, approval_records::ApprovalDecision& out) {
  return approval_codecs::read_wire_name(in, out, "ApprovalDecision", approval_codecs::decisions);
}
void Codec<approval_records::ApprovalDecision>::write(Writer& out, approval_records::ApprovalDecision value) {
  out.write_string(approval_records::wire_name(value));
}

// Written by hand, with the request first. Without a resolution the key is left out altogether,
// not written as null.
void Codec<approval_records::ApprovalReceipt>::write(Writer& out, const approval_records::ApprovalReceipt& receipt) {
  out.begin_object();
  out.key("request");
  json::write(out, receipt.request);
  if (receipt.resolution) {
    out.key("resolution");
    json::write(out, *receipt.resolution);
  }
  out.end_object();
}

}  // namespace vostrek::json

namespace vostrek::app_server::approval {

namespace json_readers {

template <class T>
std::expected<T, json::ReadError> read_at(const json::Tape& tape, std::size_t token) {
  return json::read_tape_at<T>(tape, token);
}

template <class T>
void append_one(std::string& buffer, const T& value) {
  json::append(buffer, value);
}

}  // namespace json_readers

using json_readers::append_one;
using json_readers::read_at;

// This and the readers that follow differ only in the record type and the source; the rules for
// members, nulls and names come from that type's Shape or Codec, so a change there reaches all the
// sources alike.
std::expected<ApprovalRequest, json::ReadError> read_request_value(const nlohmann::json& value) {
  return json::read_value<ApprovalRequest>(value);
}
std::expected<ApprovalCorrelation, json::ReadError> read_correlation_value(const nlohmann::json& value) {
  return json::read_value<ApprovalCorrelation>(value);
}
std::expected<ApprovalAction, json::ReadError> read_action_value(const nlohmann::json& value) {
  return json::read_value<ApprovalAction>(value);
}
std::expected<ApprovalResolution, json::ReadError> read_resolution_value(const nlohmann::json& value) {
  return json::read_value<ApprovalResolution>(value);
}
std::expected<ApprovalOutcome, json::ReadError> read_outcome_value(const nlohmann::json& value) {
  return json::read_value<ApprovalOutcome>(value);
}
std::expected<ApprovalActor, json::ReadError> read_actor_value(const nlohmann::json& value) {
  return json::read_value<ApprovalActor>(value);
}
std::expected<ApprovalDecision, json::ReadError> read_decision_value(const nlohmann::json& value) {
  return json::read_value<ApprovalDecision>(value);
}

std::expected<ApprovalRequest, json::ReadError> read_request_at(const json::Tape& tape, std::size_t token) {
  return read_at<ApprovalRequest>(tape, token);
}
std::expected<ApprovalCorrelation, json::ReadError> read_correlation_at(const json::Tape& tape, std::size_t token) {
  return read_at<ApprovalCorrelation>(tape, token);
}
std::expected<ApprovalAction, json::ReadError> read_action_at(const json::Tape& tape, std::size_t token) {
  return read_at<ApprovalAction>(tape, token);
}
std::expected<ApprovalResolution, json::ReadError> read_resolution_at(const json::Tape& tape, std::size_t token) {
  return read_at<ApprovalResolution>(tape, token);
}
std::expected<ApprovalOutcome, json::ReadError> read_outcome_at(const json::Tape& tape, std::size_t token) {
  return read_at<ApprovalOutcome>(tape, token);
}
std::expected<ApprovalActor, json::ReadError> read_actor_at(const json::Tape& tape, std::size_t token) {
  return read_at<ApprovalActor>(tape, token);
}
std::expected<ApprovalDecision, json::ReadError> read_decision_at(const json::Tape& tape, std::size_t token) {
  return read_at<ApprovalDecision>(tape, token);
}

std::expected<ApprovalAction, json::ReadError> read_action_text(std::string_view text) {
  return json::read_text<ApprovalAction>(text);
}
std::expected<ApprovalOutcome, json::ReadError> read_outcome_text(std::string_view text) {
  return json::read_text<ApprovalOutcome>(text);
}
std::expected<ApprovalActor, json::ReadError> read_actor_text(std::string_view text) {
  return json::read_text<ApprovalActor>(text);
}
std::expected<ApprovalDecision, json::ReadError> read_decision_text(std::string_view text) {
  return json::read_text<ApprovalDecision>(text);
}

std::expected<ApprovalDecisionSubmission, json::ReadError> read_decision_submission_body(std::string_view body) {
  return json::read_text<ApprovalDecisionSubmission>(body);
}

void append_json(std::string& buffer, const ApprovalReceipt& receipt) { append_one(buffer, receipt); }
void append_json(std::string& buffer, const ApprovalRequest& request) { append_one(buffer, request); }
void append_json(std::string& buffer, const ApprovalCorrelation& correlation) { append_one(buffer, correlation); }
void append_json(std::string& buffer, const ApprovalAction& action) { append_one(buffer, action); }
void append_json(std::string& buffer, const ApprovalResolution& resolution) { append_one(buffer, resolution); }
void append_json(std::string& buffer, ApprovalOutcome outcome) { append_one(buffer, outcome); }
void append_json(std::string& buffer, ApprovalActor actor) { append_one(buffer, actor); }
void append_json(std::string& buffer, ApprovalDecision decision) { append_one(buffer, decision); }

std::vector<std::uint8_t> action_json_bytes(const ApprovalAction& action) {
  // Starts from an empty buffer because append_json adds to what is there; the characters are then
  // copied one by one into bytes.
  std::string text;
  append_json(text, action);
  return {text.begin(), text.end()};
}

// Builds the value directly and not through the Shape, so the two names here must match the ones
// in Shape<ApprovalDecisionSubmission>. A missing rationale leaves its key out.
nlohmann::json submission_value(const ApprovalDecisionSubmission& submission) {
  nlohmann::json value = nlohmann::json::object();
  value["decision"] = decision_value(submission.decision);
  if (submission.rationale) value["rationale"] = *submission.rationale;
  return value;
}

// The std::string makes this a JSON string holding its own copy of the wire name.
nlohmann::json decision_value(ApprovalDecision decision) { return std::string(wire_name(decision)); }

}  // namespace vostrek::app_server::approval
