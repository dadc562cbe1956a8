/*
 * Converts lifecycles to and from their stored names, digests a transition request and checks the
 * temporal switches. Failures come back as GraphError values: an unknown stored name or a failed
 * serialisation is internal, a broken switch rule is validation.
 */
#include "graph/model/current.h"

#include <exception>

#include <fmt/format.h>

#include "support/json/record.h"
#include "support/text/debug_quote.h"
#include "support/text/digest.h"

namespace vostrek::graph {

std::string_view to_string(CompletionLifecycle lifecycle) { return json::enum_name(lifecycle); }

GraphResult<CompletionLifecycle> parse_completion_lifecycle(std::string_view text) {
  if (const auto lifecycle = json::enum_from_name<CompletionLifecycle>(text)) return *lifecycle;
  std::string message("database returned unknown completion lifecycle ");
  text::append_debug_quote(message, text);
  return std::unexpected(GraphError::internal(message));
}

GraphResult<std::string> current_transition_request_digest(std::uint64_t expected_revision,
                                                           const CurrentTransition& transition) {
  std::string covered;
  try {
    // Revision 3 with a stop for "done" gives [3,{"kind":"stop","reason":"done"}], with no spaces.
    // Any change to this text changes the digest, and receipts stored earlier would no longer be
    // found.
    covered = fmt::format("[{},{}]", expected_revision, json::write_text(transition));
  } catch (const std::exception& error) {
    return std::unexpected(GraphError::internal(fmt::format("could not digest current request: {}", error.what())));
  }
  return text::sha256_digest("sha256:", covered);
}

GraphResult<void> TemporalFeatureConfig::validate() const {
  constexpr std::string_view dependency = "invalid_temporal_feature_dependency";
  // The checks run from the lowest switch of the chain upwards and stop at the first failure. With
  // schema_read off and all the others on, the error names rootCurrentWrite, not the switches
  // above it.
  if (config_version != 1) {
    return std::unexpected(GraphError::validation("unsupported_temporal_config_version", "configVersion",
                                                  "Temporal feature config version must be 1."));
  }
  if (root_current_write && !schema_read) {
    return std::unexpected(
        GraphError::validation(dependency, "rootCurrentWrite", "Root current writes require schema reads."));
  }
  if (projection_ui && !(schema_read && root_current_write)) {
    return std::unexpected(GraphError::validation(dependency, "projectionUi",
                                                  "Projection UI requires schema reads and root current writes."));
  }
  if (invoke_resolution && !projection_ui) {
    return std::unexpected(
        GraphError::validation(dependency, "invokeResolution", "Invoke resolution requires projection UI."));
  }
  // Testing the direct dependency is enough: the checks above have already shown that
  // invoke_resolution implies projection_ui, and that in turn the two switches below it.
  if (provider_recursion && !invoke_resolution) {
    return std::unexpected(
        GraphError::validation(dependency, "providerRecursion", "Provider recursion requires invoke resolution."));
  }
  return {};
}

}  // namespace vostrek::graph
