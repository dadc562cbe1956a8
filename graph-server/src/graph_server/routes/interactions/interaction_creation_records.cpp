/*
 * Decides how an interaction will be created by looking only at the request's members, without
 * touching the graph. The checks form a ladder in which the first match wins, so each later test
 * may rely on what the earlier ones ruled out.
 */
#include "graph_server/routes/interactions/interaction_creation_records.h"

#include "graph/interaction_creation.h"

namespace vostrek::graph_server {

std::expected<CreationMode, ApiError> select_creation_mode(const CreateInteractionRequest& request) {
  const bool identity = request.input_identity.has_value();
  const bool digest = request.input_digest.has_value();
  if (request.invocation && !request.submitted_inputs.empty()) {
    return std::unexpected(ApiError::invalid("invocation and submitted interaction input cannot be prepared together"));
  }
  // A prepared node settles the mode before identity, digest or contexts are looked at, so a
  // request that also carries inputIdentity alone still gets prepared and not the pairing refusal
  // below.
  if (request.prepared_interaction_node) return CreationMode::prepared;
  if (request.personal_presentation_profile) {
    if (request.project_id || request.invocation || request.thread_id.value() != graph::reserved_profile_thread_id ||
        !request.contexts.empty() || !request.submitted_inputs.empty()) {
      return std::unexpected(ApiError::invalid(
          "personal-presentation profile creation requires its reserved standalone thread and no invocation or "
          "contexts"));
    }
    if (!identity || !digest) {
      return std::unexpected(
          ApiError::invalid("personal-presentation profile creation requires inputIdentity and inputDigest"));
    }
    return CreationMode::profile;
  }
  if (!identity && !digest) {
    if (!request.submitted_inputs.empty()) {
      return std::unexpected(ApiError::invalid("submittedInputs require inputIdentity and inputDigest"));
    }
    // Contexts beside an invocation do not count here: that pair falls through to plain.
    if (!request.invocation && !request.contexts.empty()) return CreationMode::contexts;
    return CreationMode::plain;
  }
  // At least one of the two is present by now, so a difference means exactly one was given.
  if (identity != digest) {
    return std::unexpected(ApiError::invalid("inputIdentity and inputDigest must be supplied together"));
  }
  if (request.invocation) {
    return std::unexpected(ApiError::invalid("identified context input cannot also be an invocation"));
  }
  return request.submitted_inputs.empty() ? CreationMode::identified_context : CreationMode::identified_inputs;
}

}  // namespace vostrek::graph_server
