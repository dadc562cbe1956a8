#pragma once
// The four moves of a completion's current (advance, return, stop, fail):
// one write transaction each, idempotent by the caller's operation key and
// optimistic on the revision the caller read. Advance and return accept the
// draft graph and publish it to the search index in the same operation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/current.h"
#include "graph/model/ids.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph {

class GraphDatabase;
class GraphWriter;
struct InteractionScope;

namespace completion {

class CompletionPlan;

// Moves the completion's current (advance, return, stop, fail) over the
// interaction's handle; a stop or fail through trusted control, every kind
// but fail for an authority. An imported graph is refused before anything
// is read.
[[nodiscard]] boost::asio::awaitable<GraphResult<CurrentTransitionReceipt>> transition_current(
    const GraphWriter& writer, std::string operation_key, std::uint64_t expected_revision,
    CurrentTransition transition);

}  // namespace completion

namespace completion::current {

// The key a completion submission returns its current under.
inline constexpr std::string_view completion_submission_key = "ycqlfi-omsf-wjifzq-s7";

[[nodiscard]] std::optional<ValidationIssue> validate_operation_key(std::string_view key);
[[nodiscard]] std::optional<ValidationIssue> validate_terminal_reason(const CurrentTransition& transition);
// "sha256:" + hex over [expected,{"kind":…,"layerId"|"reason":…}].
[[nodiscard]] GraphResult<std::string> current_transition_request_digest(std::uint64_t expected_revision,
                                                                         const CurrentTransition& transition);
// Over [current,[nodes],[edges],[layers],[actions]], each list ascending.
[[nodiscard]] std::string snapshot_digest(const CompletionPlan& plan);
// The digest of a stop or fail: SHA-256 of "no-publication".
[[nodiscard]] std::string no_publication_digest();

// A new current layer must keep the prior one reachable through navigate
// actions; Validation "current_accessibility_lost" otherwise.
[[nodiscard]] GraphResult<void> require_accessibility(std::optional<LayerId> prior, sqlite::Session& connection,
                                                      const InteractionScope& scope, LayerId proposed);

[[nodiscard]] boost::asio::awaitable<GraphResult<CurrentTransitionReceipt>> transition(const GraphDatabase& database,
                                                                                       const InteractionScope& scope,
                                                                                       std::string operation_key,
                                                                                       std::uint64_t expected_revision,
                                                                                       CurrentTransition transition);

}  // namespace completion::current
}  // namespace vostrek::graph
