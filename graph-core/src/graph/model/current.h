#pragma once
// The current of a completion as it travels between the graph server, its
// store and the app server: lifecycle, transitions, states, receipts,
// projection events and pages, and the temporal feature switches. Deciding
// and applying transitions is the completion logic's work, not these
// records'.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "support/json/enum.h"
#include "support/json/shape.h"
#include "support/json/union.h"

namespace vostrek::graph {

enum class CompletionLifecycle { active, succeeded, stopped, failed };

std::string_view to_string(CompletionLifecycle lifecycle);
// Reads a stored lifecycle, byte for byte; anything else is Internal
// "database returned unknown completion lifecycle <debug-quoted text>".
[[nodiscard]] GraphResult<CompletionLifecycle> parse_completion_lifecycle(std::string_view text);

namespace current_transition {

// Moves the current; the completion stays active.
struct Advance {
  LayerId layer_id;
  friend bool operator==(const Advance&, const Advance&) = default;
};
// Ends the completion successfully; the layer becomes its final layer.
struct Return {
  LayerId layer_id;
  friend bool operator==(const Return&, const Return&) = default;
};
struct Stop {
  std::string reason;
  friend bool operator==(const Stop&, const Stop&) = default;
};
struct Fail {
  std::string reason;
  friend bool operator==(const Fail&, const Fail&) = default;
};

}  // namespace current_transition

// Written as {"kind":…,"layerId"|"reason":…} in exactly that order and
// spacing: the request digest of both programs covers this text.
using CurrentTransition = std::variant<current_transition::Advance, current_transition::Return,
                                       current_transition::Stop, current_transition::Fail>;

// "sha256:" + hex over [expected,{"kind":…,"layerId"|"reason":…}]; the
// operation key is not covered. The graph server stores it on the receipt
// and the app server recomputes it to look the receipt up, so both build it
// here.
[[nodiscard]] GraphResult<std::string> current_transition_request_digest(std::uint64_t expected_revision,
                                                                         const CurrentTransition& transition);

// The switch set in force when a completion was created. The defaults are
// the store's.
struct TemporalFeatureConfig {
  std::uint32_t config_version = 1;
  bool schema_read = false;
  bool root_current_write = false;
  bool projection_ui = false;
  bool invoke_resolution = false;
  bool provider_recursion = false;

  // Version 1 and every switch only with the ones it depends on; the first
  // rule broken is one Validation error.
  [[nodiscard]] GraphResult<void> validate() const;

  friend bool operator==(const TemporalFeatureConfig&, const TemporalFeatureConfig&) = default;
};

struct CompletionState {
  NodeId completion_id;
  CompletionLifecycle lifecycle = CompletionLifecycle::active;
  std::uint64_t head_revision = 0;
  std::optional<LayerId> current_layer_id;
  // Set exactly when succeeded, and then equal to the current layer.
  std::optional<LayerId> final_layer_id;
  // Set exactly when stopped or failed.
  std::optional<std::string> safe_reason;
  TemporalFeatureConfig temporal_features;

  friend bool operator==(const CompletionState&, const CompletionState&) = default;
};

struct CurrentTransitionReceipt {
  NodeId completion_id;
  std::uint64_t revision = 0;
  CompletionLifecycle lifecycle = CompletionLifecycle::active;
  std::optional<LayerId> current_layer_id;
  std::optional<LayerId> final_layer_id;
  std::string operation_key;
  std::string request_digest;
  std::string snapshot_digest;
  std::uint64_t projection_sequence = 0;

  friend bool operator==(const CurrentTransitionReceipt&, const CurrentTransitionReceipt&) = default;
};

struct CurrentProjectionEvent {
  std::uint64_t sequence = 0;
  NodeId completion_id;
  std::uint64_t revision = 0;
  // None for revision 0.
  std::optional<std::uint64_t> previous_revision;
  CompletionLifecycle lifecycle = CompletionLifecycle::active;
  std::optional<LayerId> current_layer_id;
  std::optional<LayerId> final_layer_id;
  std::optional<std::string> safe_reason;

  friend bool operator==(const CurrentProjectionEvent&, const CurrentProjectionEvent&) = default;
};

struct CurrentProjectionPage {
  // The last event's sequence, or the sequence read after when there are
  // no events; the next page is read after it.
  std::uint64_t cursor = 0;
  bool has_more = false;
  std::vector<CompletionState> states;         // ascending completion id
  std::vector<CurrentProjectionEvent> events;  // ascending sequence

  friend bool operator==(const CurrentProjectionPage&, const CurrentProjectionPage&) = default;
};

}  // namespace vostrek::graph

namespace vostrek::json {

template <>
struct Enum<graph::CompletionLifecycle> {
  static constexpr std::pair<std::string_view, graph::CompletionLifecycle> values[] = {
      {"active", graph::CompletionLifecycle::active},
      {"succeeded", graph::CompletionLifecycle::succeeded},
      {"stopped", graph::CompletionLifecycle::stopped},
      {"failed", graph::CompletionLifecycle::failed}};
};

template <>
struct Shape<graph::current_transition::Advance> {
  static constexpr std::string_view name = "Advance";
  using T = graph::current_transition::Advance;
  static constexpr auto members = json::members(json::required("layerId", &T::layer_id));
};

template <>
struct Shape<graph::current_transition::Return> {
  static constexpr std::string_view name = "Return";
  using T = graph::current_transition::Return;
  static constexpr auto members = json::members(json::required("layerId", &T::layer_id));
};

template <>
struct Shape<graph::current_transition::Stop> {
  static constexpr std::string_view name = "Stop";
  using T = graph::current_transition::Stop;
  static constexpr auto members = json::members(json::required("reason", &T::reason));
};

template <>
struct Shape<graph::current_transition::Fail> {
  static constexpr std::string_view name = "Fail";
  using T = graph::current_transition::Fail;
  static constexpr auto members = json::members(json::required("reason", &T::reason));
};

template <>
struct Tagged<graph::CurrentTransition> {
  static constexpr std::string_view name = "CurrentTransition";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view variants[] = {"advance", "return", "stop", "fail"};
};

template <>
struct Shape<graph::TemporalFeatureConfig> {
  using T = graph::TemporalFeatureConfig;
  static constexpr std::string_view name = "TemporalFeatureConfig";
  static constexpr auto members = json::members(
      json::required("configVersion", &T::config_version), json::required("schemaRead", &T::schema_read),
      json::required("rootCurrentWrite", &T::root_current_write), json::required("projectionUi", &T::projection_ui),
      json::required("invokeResolution", &T::invoke_resolution),
      json::required("providerRecursion", &T::provider_recursion));
};

template <>
struct Shape<graph::CompletionState> {
  using T = graph::CompletionState;
  static constexpr std::string_view name = "CompletionState";
  static constexpr auto members = json::members(
      json::required("completionId", &T::completion_id), json::required("lifecycle", &T::lifecycle),
      json::required("headRevision", &T::head_revision), json::optional("currentLayerId", &T::current_layer_id),
      json::optional("finalLayerId", &T::final_layer_id), json::optional("safeReason", &T::safe_reason),
      json::required("temporalFeatures", &T::temporal_features));
};

template <>
struct Shape<graph::CurrentTransitionReceipt> {
  using T = graph::CurrentTransitionReceipt;
  static constexpr std::string_view name = "CurrentTransitionReceipt";
  static constexpr auto members = json::members(
      json::required("completionId", &T::completion_id), json::required("revision", &T::revision),
      json::required("lifecycle", &T::lifecycle), json::optional("currentLayerId", &T::current_layer_id),
      json::optional("finalLayerId", &T::final_layer_id), json::required("operationKey", &T::operation_key),
      json::required("requestDigest", &T::request_digest), json::required("snapshotDigest", &T::snapshot_digest),
      json::required("projectionSequence", &T::projection_sequence));
};

template <>
struct Shape<graph::CurrentProjectionEvent> {
  using T = graph::CurrentProjectionEvent;
  static constexpr std::string_view name = "CurrentProjectionEvent";
  static constexpr auto members =
      json::members(json::required("sequence", &T::sequence), json::required("completionId", &T::completion_id),
                    json::required("revision", &T::revision), json::optional("previousRevision", &T::previous_revision),
                    json::required("lifecycle", &T::lifecycle), json::optional("currentLayerId", &T::current_layer_id),
                    json::optional("finalLayerId", &T::final_layer_id), json::optional("safeReason", &T::safe_reason));
};

template <>
struct Shape<graph::CurrentProjectionPage> {
  using T = graph::CurrentProjectionPage;
  static constexpr std::string_view name = "CurrentProjectionPage";
  static constexpr auto members =
      json::members(json::required("cursor", &T::cursor), json::required("hasMore", &T::has_more),
                    json::required("states", &T::states), json::required("events", &T::events));
};

}  // namespace vostrek::json
