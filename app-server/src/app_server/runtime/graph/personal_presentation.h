#pragma once
// The personal presentation versions on the graph server: whether it
// supports them, materialising a built-in version as the accepted graph of a
// profile interaction, and publishing it. Start-up runs these one after the
// other before the client is shared.
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include "app_server/runtime/runtime_client.h"
#include "graph/model/ids.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::runtime {

// The reserved graph thread of every version's profile interaction; the
// graph server reserves the same id.
inline constexpr std::int64_t personal_presentation_profile_thread_id = std::numeric_limits<std::int64_t>::max();
// Followed by the version key.
inline constexpr std::string_view personal_presentation_input_identity_prefix = "vostrek.personal-presentation:";

struct PersonalPresentationTimeouts {
  // The contract read.
  std::chrono::milliseconds detection{5000};
  // Each of the four publication attempts.
  std::chrono::milliseconds publication_attempt{5000};
  // Binding the short-lived authoring token; unbounded it could hang
  // start-up on a graph server that never answers.
  std::chrono::milliseconds capability_binding{30000};
};

struct MaterializedPersonalPresentationVersion {
  // The completion output as compact JSON: the submission's answer, or the
  // output read back when the version had been submitted before.
  std::string output_json;
  graph::NodeId version_interaction_node_id;
  graph::LayerId root_layer_id;

  friend bool operator==(const MaterializedPersonalPresentationVersion&,
                         const MaterializedPersonalPresentationVersion&) = default;
};

// GET "api/control/personal-presentation": schema version 1 sets the
// client's flag; 0 leaves it false only under a test catalog; anything else
// is Protocol "graph personal presentation contract must use schema version 1".
async::Awaitable<std::expected<void, RuntimeError>> detect_personal_presentation_support(
    RuntimeClient& client, PersonalPresentationTimeouts timeouts = PersonalPresentationTimeouts());

// Walks the version forward from whatever state an earlier start left it in:
// finds or creates its profile interaction, authors and submits its graph
// unless an output exists, and publishes it.
async::Awaitable<std::expected<MaterializedPersonalPresentationVersion, RuntimeError>>
ensure_personal_presentation_version(const RuntimeClient& client, std::string version_key,
                                     PersonalPresentationTimeouts timeouts = PersonalPresentationTimeouts());

// POST "api/control/personal-presentation/versions"; the graph server takes
// the same publication again unchanged, so it is retried like a creation.
async::Awaitable<std::expected<void, RuntimeError>> publish_personal_presentation_version(
    const RuntimeClient& client, graph::NodeId version_interaction_node,
    std::chrono::milliseconds attempt_timeout = std::chrono::milliseconds(5000));

}  // namespace vostrek::app_server::runtime
