#pragma once
// The moves of a message's run status that the run road makes at the edges
// of a run, over the store's guarded statements: each names the statuses it
// may leave, so a lost race is an answer (false, or a refusal with its
// text), never an overwrite. Every move is one write of the store's road in
// a savepoint of its own: a refusal leaves nothing behind.
//
//   if (auto mutable_ = co_await product::ensure_interaction_mutable(service, id); !mutable_) ...
//   auto claimed = co_await product::claim_interaction_preparing(service, id);
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app_server/product/product_error.h"
#include "app_server/records/ids.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::storage::sqlite::stops {
enum class QueuedStop;
}  // namespace vostrek::app_server::storage::sqlite::stops

namespace vostrek::app_server::product {

class ProductService;

// The message of the refusal to touch an imported conversation's message.
inline constexpr std::string_view imported_conversation_immutable = "imported conversations are immutable";

// Nothing when the interaction may change; NotFound "interaction <id>" when
// it is missing; InvalidInput "imported conversations are immutable" when
// its thread came from a conversation import. Reads only.
async::Awaitable<ProductResult<void>> ensure_interaction_mutable(const ProductService& service, InteractionId id);

// "not_started" without a graph node to "submitted"; true when this call
// moved it.
async::Awaitable<ProductResult<bool>> claim_interaction_preparing(const ProductService& service, InteractionId id);

// After ensure_interaction_mutable: fails an unsettled message with
// `error`, filling a missing harness configuration name. True when this
// call failed it, false when it was already "failed" or "accepted"; any
// other status is the store's IncompatibleSchema.
async::Awaitable<ProductResult<bool>> fail_interaction_completion(const ProductService& service, InteractionId id,
                                                                  std::string harness_configuration_name,
                                                                  std::string error);

using storage::sqlite::stops::QueuedStop;

// The user's Stop recorded: after ensure_interaction_mutable, a child
// completion or an agent's invocation result of the thread is refused
// (Catalog "agent_child_stop", only its agent may stop it); then the
// store's stop write. Its "no_active_run" passes through.
async::Awaitable<ProductResult<QueuedStop>> request_interaction_stop(const ProductService& service,
                                                                     std::int64_t thread_id, InteractionId id);

// The user's Stop of an active run: "stopped" with "Stopped. Send a
// follow-up to continue.", its running attempts cancelled.
async::Awaitable<ProductResult<void>> finish_interaction_stopped(const ProductService& service, InteractionId id);

// What a run that holds no attempt record accepts, with the identity it was
// prepared with.
struct CompletionAcceptance {
  std::int64_t graph_node_id = 0;
  std::string harness_configuration_name;
  std::string harness_configuration_digest;
  std::string effective_execution_digest;
};

// After ensure_interaction_mutable: accepts the running message when its
// stored identity and receipt are the given ones, adopting the output's
// thread icon proposal; IncompatibleSchema "prepared interaction identity
// changed before acceptance" when they are not.
async::Awaitable<ProductResult<void>> accept_interaction_completion(const ProductService& service, InteractionId id,
                                                                    CompletionAcceptance acceptance,
                                                                    const nlohmann::json& effective_permission_receipt,
                                                                    const nlohmann::json& completion_output);

}  // namespace vostrek::app_server::product
