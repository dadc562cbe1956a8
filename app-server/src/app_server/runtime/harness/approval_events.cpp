/*
 * Polls the harness for an interaction's approval events and decodes the answer into a snapshot.
 * Each event may arrive as a tagged object or as an array, and the codec picks the reader from the
 * kind of the next value. The object form goes through the variant's tag table; the array form is
 * read by hand here, since its members have no names to match.
 */
#include "app_server/runtime/harness/approval_events.h"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/runtime/runtime_client.h"
#include "support/async/co_try.h"
#include "support/json/record.h"
#include "support/json/union.h"
#include "support/text/utf8.h"

namespace vostrek::json {

// The names stand in the same order as the variant's alternatives. The array reader compares
// against its own literals and uses this list only for its error text, so a new event type must be
// added in both places.
template <>
struct Tagged<app_server::runtime::ApprovalEvent::Variant> {
  static constexpr std::string_view name = "ApprovalEvent";
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view variants[] = {"requested", "resolved"};
};

namespace {

using approval_events_variant = app_server::runtime::ApprovalEvent::Variant;

// The array form: the type, then the event's two members in table order.
template <class Alt>
bool approval_events_read_body(Reader& in, Alt& out, const Reader::Scope& scope) {
  // The length comes from the Shape table, so the array form follows the members declared there;
  // both events have two, which makes a full array three elements with the type.
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Shape<Alt>::members)>>;
  bool ok = true;
  std::size_t index = 0;
  // The fold over && stops at the first member that fails, leaving ok false and the later members
  // unread.
  std::apply(
      [&](const auto&... member) {
        static_cast<void>(
            ((ok =
                  [&] {
                    // The array ended early. For ["requested", 5] index is 1 here, so the error
                    // reports length 2 where 3 elements were expected.
                    if (!in.more(scope)) {
                      if (!in.leave(scope)) return false;
                      return in.fail(invalid_length(index + 1, expected_struct_elements(Shape<Alt>::name, count + 1)));
                    }
                    // The type occupies element 0, so member 0 is reported as element 1.
                    if (!json::read(in, out.*member.field)) return in.fail_in_element(index + 1);
                    ++index;
                    return true;
                  }()) &&
             ...));
      },
      Shape<Alt>::members);
  return ok;
}

// The type must be read first, as it decides which alternative is emplaced and so which members
// follow. An empty array fails with length 0, and elements left over after the last member are
// refused.
bool approval_events_read_array(Reader& in, app_server::runtime::ApprovalEvent& out) {
  const Reader::Scope scope = in.enter();
  if (!in.more(scope)) {
    if (!in.leave(scope)) return false;
    return in.fail(invalid_length(0, expected_tagged_enum(Tagged<approval_events_variant>::name)));
  }
  if (in.kind() != Kind::string) {
    in.fail_invalid_type(phrase::variant_identifier);
    return in.fail_in_element(0);
  }
  std::string_view type;
  in.read_string_view(type);
  bool ok = false;
  if (type == "requested") {
    ok = approval_events_read_body(in, out.value.emplace<app_server::runtime::ApprovalRequestedEvent>(), scope);
  } else if (type == "resolved") {
    ok = approval_events_read_body(in, out.value.emplace<app_server::runtime::ApprovalResolvedEvent>(), scope);
  } else {
    const auto& names = Tagged<approval_events_variant>::variants;
    in.fail(
        unknown_variant(text::to_utf8_lossy(type), std::vector<std::string_view>(std::begin(names), std::end(names))));
    return in.fail_in_element(0);
  }
  if (!ok) return false;
  if (in.more(scope)) return in.fail_extra_elements(scope);
  return in.leave(scope);
}

}  // namespace

bool Codec<app_server::runtime::ApprovalEvent>::read(Reader& in, app_server::runtime::ApprovalEvent& out) {
  if (in.kind() == Kind::array) return approval_events_read_array(in, out);
  return json::read(in, out.value);
}

void Codec<app_server::runtime::ApprovalEvent>::write(Writer& out, const app_server::runtime::ApprovalEvent& event) {
  json::write(out, event.value);
}

}  // namespace vostrek::json

namespace vostrek::app_server::runtime {

std::uint64_t ApprovalEvent::sequence() const {
  // Compiles only while every alternative has a sequence member.
  return std::visit([](const auto& event) { return event.sequence; }, value);
}

std::expected<ApprovalEventSnapshot, json::ReadError> read_approval_event_snapshot(const nlohmann::json& value) {
  return json::read_value<ApprovalEventSnapshot>(value, json::Profile::app);
}

boost::asio::awaitable<std::expected<ApprovalEventSnapshot, RuntimeError>> approval_events(
    const RuntimeClient& client, std::int64_t thread_id, std::int64_t interaction_id, std::uint64_t after,
    std::chrono::milliseconds timeout) {
  // Decimal digits need no form encoding.
  std::string path = "sessions/" + std::to_string(thread_id) +
                     "/approval-events?interactionId=" + std::to_string(interaction_id) +
                     "&after=" + std::to_string(after);
  // For thread 7, interaction 42 and sequence 5 the path is
  // "sessions/7/approval-events?interactionId=42&after=5".
  VOSTREK_CO_TRY(answer, client.request({.peer = RuntimePeer::harness,
                                         .path = std::move(path),
                                         .deadline = RuntimeDeadline::limit(timeout)}));
  auto snapshot = read_approval_event_snapshot(*answer);
  if (!snapshot) co_return std::unexpected(RuntimeError::json(std::move(snapshot.error())));
  co_return std::move(*snapshot);
}

}  // namespace vostrek::app_server::runtime
