#pragma once
// The approval events of one interaction's harness session after a
// sequence number, with the requests still pending. Polled while the
// completion call runs, so a read is a single request with no retry.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_server/records/approval/approval_json.h"
#include "app_server/runtime/runtime_error.h"
#include "support/async/awaitable_fwd.h"
#include "support/json/read_error.h"
#include "support/json/shape.h"

namespace vostrek::app_server::runtime {

struct RuntimeClient;

struct ApprovalRequestedEvent {  // "requested"
  std::uint64_t sequence = 0;
  approval::ApprovalRequest request;

  friend bool operator==(const ApprovalRequestedEvent&, const ApprovalRequestedEvent&) = default;
};

struct ApprovalResolvedEvent {  // "resolved"
  std::uint64_t sequence = 0;
  approval::ApprovalResolution resolution;

  friend bool operator==(const ApprovalResolvedEvent&, const ApprovalResolvedEvent&) = default;
};

// Tagged by "type"; also read as an array of the type and its two values.
struct ApprovalEvent {
  using Variant = std::variant<ApprovalRequestedEvent, ApprovalResolvedEvent>;
  Variant value;

  std::uint64_t sequence() const;

  friend bool operator==(const ApprovalEvent&, const ApprovalEvent&) = default;
};

// Every member required and no other allowed, at every level.
struct ApprovalEventSnapshot {
  std::string harness_session_id;
  std::uint64_t latest_sequence = 0;
  std::vector<approval::ApprovalRequest> pending_requests;
  std::vector<ApprovalEvent> events;

  friend bool operator==(const ApprovalEventSnapshot&, const ApprovalEventSnapshot&) = default;
};

// The answer as the harness gives it; the error names the failing member.
std::expected<ApprovalEventSnapshot, json::ReadError> read_approval_event_snapshot(const nlohmann::json& value);

// The poll's own bound; the harness answers from memory, so a slow answer
// means a stuck session rather than a busy one.
inline constexpr std::chrono::milliseconds approval_events_timeout{30'000};

// GET "sessions/{thread}/approval-events?interactionId=..&after=.." on the
// harness service; 200 expected. One attempt: the caller polls again.
async::Awaitable<std::expected<ApprovalEventSnapshot, RuntimeError>> approval_events(
    const RuntimeClient& client, std::int64_t thread_id, std::int64_t interaction_id, std::uint64_t after,
    std::chrono::milliseconds timeout = approval_events_timeout);

}  // namespace vostrek::app_server::runtime

namespace vostrek::json {

template <>
struct Shape<app_server::runtime::ApprovalRequestedEvent> {
  using T = app_server::runtime::ApprovalRequestedEvent;
  static constexpr std::string_view name = "ApprovalRequestedEvent";
  static constexpr auto members =
      json::members(json::required("sequence", &T::sequence), json::required("request", &T::request));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<app_server::runtime::ApprovalResolvedEvent> {
  using T = app_server::runtime::ApprovalResolvedEvent;
  static constexpr std::string_view name = "ApprovalResolvedEvent";
  static constexpr auto members =
      json::members(json::required("sequence", &T::sequence), json::required("resolution", &T::resolution));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Codec<app_server::runtime::ApprovalEvent> {
  static bool read(Reader& in, app_server::runtime::ApprovalEvent& out);
  static void write(Writer& out, const app_server::runtime::ApprovalEvent& event);
};

template <>
struct Shape<app_server::runtime::ApprovalEventSnapshot> {
  using T = app_server::runtime::ApprovalEventSnapshot;
  static constexpr std::string_view name = "ApprovalEventSnapshot";
  static constexpr auto members = json::members(
      json::required("harnessSessionId", &T::harness_session_id), json::required("latestSequence", &T::latest_sequence),
      json::required("pendingRequests", &T::pending_requests), json::required("events", &T::events));
  static constexpr auto unknown = Unknown::refuse;
};

}  // namespace vostrek::json
