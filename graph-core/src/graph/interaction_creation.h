#pragma once
// Creation of interaction nodes: one message of a conversation becomes an
// accepted "user-interaction" node together with its contexts, submitted
// inputs or invoke lease and its completion, in one write transaction.
// Creations that name their input (identity, attempt key, lease) replay the
// stored interaction instead of creating a second one, and refuse the same
// name with other content. Nothing is published to the search index, so no
// write-order guard or publication lock is taken.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/model/context.h"
#include "graph/model/ids.h"
#include "graph/model/input.h"
#include "graph/model/node.h"

namespace vostrek::graph {

class GraphDatabase;

// The standalone thread that only personal-presentation profile
// interactions may use.
inline constexpr std::int64_t reserved_profile_thread_id = std::numeric_limits<std::int64_t>::max();
inline constexpr std::string_view personal_presentation_identity_prefix = "vostrek.personal-presentation:";

// Validation "reserved_personal_presentation_thread" at "threadId" for the
// reserved thread.
[[nodiscard]] GraphResult<void> reject_reserved_profile_thread(ThreadId thread);

// What every creation answers. `replayed`: an interaction stored earlier
// under the same identity, attempt key, lease or prepared node was returned
// and nothing was written.
struct CreatedInteraction {
  GraphNode node;
  std::vector<InteractionContextAction> context_actions;  // position order
  std::vector<InteractionInputChild> input_children;      // stored order
  // As stored on the node (identified creations only).
  std::optional<std::string> input_identity;
  std::optional<std::string> input_digest;
  bool replayed = false;
};

struct ContextInteractionRequest {
  std::optional<ProjectId> project;
  ThreadId thread;
  std::string text;
  std::vector<InteractionContextDraft> contexts;
};

struct InvocationInteractionRequest {
  std::optional<ProjectId> project;
  ThreadId thread;
  std::string text;  // may be blank with an invocation; a new lease stores the action's own text
  std::optional<InteractionInvocation> invocation;
  std::vector<InteractionContextDraft> contexts;
};

struct IdentifiedInteractionRequest {
  std::optional<ProjectId> project;
  ThreadId thread;
  std::string text;
  std::vector<InteractionContextDraft> contexts;
  std::string input_identity;
  std::string input_digest;  // interaction_input_digest of text and contexts
};

struct ProfileInteractionRequest {
  std::string text;
  std::string input_identity;  // must start with personal_presentation_identity_prefix
  std::string input_digest;
};

struct InputsInteractionRequest {
  std::optional<ProjectId> project;
  ThreadId thread;
  std::string text;
  std::vector<InteractionContextDraft> contexts;
  std::vector<SubmittedInputDraft> submitted_inputs;
  std::string attempt_key;
  std::string authority_digest;  // interaction_input_authority_digest of text and inputs
};

// Taking up the child interaction that a durable invocation prepared.
struct PreparedInteractionClaim {
  std::optional<ProjectId> project;
  ThreadId thread;
  std::string text;
  NodeId prepared_node;
  std::optional<InteractionInvocation> invocation;
  // The request also carried contexts, submitted inputs, an identity or
  // digest, or the profile flag: none of them fits a prepared node.
  bool other_input = false;
};

// The claim's refusals: Validation with this code, an empty path and one of
// the texts below, so the route answers them as its own invalid requests.
inline constexpr std::string_view claim_refusal_code = "invalid_request";
inline constexpr std::string_view claim_not_durable_text = "prepared interaction is not a durable invocation";
inline constexpr std::string_view claim_source_required_text = "prepared invocation source is required";
inline constexpr std::string_view claim_provenance_text = "prepared invocation provenance or input mismatch";
inline constexpr std::string_view claim_scope_text = "prepared invocation scope mismatch";
inline constexpr std::string_view claim_instruction_text = "prepared invocation instruction mismatch";

// Texts, contexts and inputs arrive exactly as the client sent them; blank
// means empty after trimming Unicode white space.

// A new interaction every time; blank text needs a non-blank annotation.
[[nodiscard]] boost::asio::awaitable<GraphResult<CreatedInteraction>> create_interaction_with_context(
    const GraphDatabase& database, ContextInteractionRequest request);

// With an invocation: the lease already taken by the same source returns
// its interaction, which must be in the same thread with the same text
// (a blank request text accepts any) and the same contexts.
[[nodiscard]] boost::asio::awaitable<GraphResult<CreatedInteraction>> create_interaction_with_invocation_and_context(
    const GraphDatabase& database, InvocationInteractionRequest request);

// Identified by (thread, input identity); checks the reserved thread first.
[[nodiscard]] boost::asio::awaitable<GraphResult<CreatedInteraction>> create_identified_interaction_with_context(
    const GraphDatabase& database, IdentifiedInteractionRequest request);
// The same without the reserved-thread check.
[[nodiscard]] boost::asio::awaitable<GraphResult<CreatedInteraction>> create_identified_interaction_with_context_inner(
    const GraphDatabase& database, IdentifiedInteractionRequest request);

// No project, the reserved thread, no contexts.
[[nodiscard]] boost::asio::awaitable<GraphResult<CreatedInteraction>> create_personal_presentation_profile_interaction(
    const GraphDatabase& database, ProfileInteractionRequest request);

// Identified by (thread, attempt key); a replay may list the inputs, and the
// options of a selection, in another order.
[[nodiscard]] boost::asio::awaitable<GraphResult<CreatedInteraction>> create_identified_interaction_with_inputs(
    const GraphDatabase& database, InputsInteractionRequest request);

// Reads only: the prepared node, checked against its durable invocation's
// source, the source's scope and the instruction. Always `replayed`.
[[nodiscard]] boost::asio::awaitable<GraphResult<CreatedInteraction>> claim_prepared_interaction(
    const GraphDatabase& database, PreparedInteractionClaim claim);

}  // namespace vostrek::graph
