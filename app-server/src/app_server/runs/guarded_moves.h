#pragma once
// The moves the run road makes only on a message that may still change: a
// message of an imported conversation is refused before the store's guarded
// statement runs, so a late run never rewrites history someone imported.
// Each move is one write of the store's road; a lost race is an answer
// (false, or the store's refusal), never an overwrite.
//
//   auto mutable_ = co_await runs::ensure_interaction_mutable(service, id);
//   auto failed = co_await runs::fail_interaction_completion(service, id, harness, error);
#include <cstdint>
#include <string>
#include <string_view>

#include "app_server/product/product_error.h"
#include "app_server/records/ids.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::product {
class ProductService;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::storage::sqlite::stops {
enum class QueuedStop;
}  // namespace vostrek::app_server::storage::sqlite::stops

namespace vostrek::app_server::runs {

// The message of the refusal to touch an imported conversation's message.
inline constexpr std::string_view imported_conversation_immutable = "imported conversations are immutable";

// Nothing when the interaction may change; NotFound "interaction <id>" when
// it is missing; InvalidInput "imported conversations are immutable" when
// its thread came from a conversation import. Reads only.
[[nodiscard]] async::Awaitable<product::ProductResult<void>> ensure_interaction_mutable(
    const product::ProductService& service, product::InteractionId id);

// Fails an unsettled message with `error`, filling a missing harness
// configuration name. True when this call failed it, false when it was
// already "failed" or "accepted"; any other status is the store's
// IncompatibleSchema.
[[nodiscard]] async::Awaitable<product::ProductResult<bool>> fail_interaction_completion(
    const product::ProductService& service, product::InteractionId id, std::string harness_configuration_name,
    std::string error);

// The user's Stop recorded: a child completion or an agent's invocation
// result of the thread is refused (Catalog "agent_child_stop", only its
// agent may stop it); then the store's stop write. Its "no_active_run"
// passes through.
[[nodiscard]] async::Awaitable<product::ProductResult<storage::sqlite::stops::QueuedStop>> request_interaction_stop(
    const product::ProductService& service, std::int64_t thread_id, product::InteractionId id);

}  // namespace vostrek::app_server::runs
