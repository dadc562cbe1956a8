#pragma once
// The operations that open and close a message's attempt records together
// with its run status, over the store's one-write moves: the admitted
// execution's record, the receipts of model failures that came before any
// record, and the failure or acceptance of the running record. Each is one
// write of the store's road: either all it states happens or nothing does.
// Their time stamps are the clock's Unix milliseconds (`service::now`), the
// same clock every closing compares the record's start with.
//
//   auto attempt = co_await product::begin_interaction_attempt(service, admission);
//   ...
//   co_await product::accept_interaction_completion_with_attempt(service, acceptance, receipt, output);
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app_server/product/product_error.h"
#include "app_server/records/ids.h"
#include "app_server/storage/sqlite/runs/attempt_records.h"
#include "app_server/storage/sqlite/runs/attempts.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::product {

class ProductService;

using storage::sqlite::attempt_records::AttemptFailure;
using storage::sqlite::attempt_records::PreExecutionModelFailure;
using storage::sqlite::attempts::BeginInteractionAttempt;

// What an accepted run with an attempt record hands in.
struct AttemptCompletion {
  InteractionId interaction_id;
  std::int64_t attempt_id = 0;
  std::int64_t graph_node_id = 0;
  std::string harness_configuration_name;
  std::string harness_configuration_digest;
  std::string effective_execution_digest;
};

// The admitted execution's "running" record, started now; its id.
async::Awaitable<ProductResult<std::int64_t>> begin_interaction_attempt(const ProductService& service,
                                                                        BeginInteractionAttempt admission);
// A "model_failed" receipt of a failure before admission; the message is
// then returned to unsent, or failed when it carries an open submitted
// input. The receipt's id.
async::Awaitable<ProductResult<std::int64_t>> record_pre_execution_model_failure(const ProductService& service,
                                                                                 PreExecutionModelFailure failure);
// A "model_failed" receipt of an admitted execution that could not be
// recorded; `lease_released` when its lease was already given back. The
// message returns to unsent. The receipt's id.
async::Awaitable<ProductResult<std::int64_t>> record_model_attempt_admission_failure(const ProductService& service,
                                                                                     BeginInteractionAttempt admission,
                                                                                     std::string failure_category,
                                                                                     bool lease_released);
// The same receipt while the run's capability could not be revoked: the
// lease stays owed and the message is quarantined with `quarantine`.
async::Awaitable<ProductResult<std::int64_t>> record_quarantined_admission_failure(const ProductService& service,
                                                                                   BeginInteractionAttempt admission,
                                                                                   std::string failure_category,
                                                                                   std::string quarantine);
async::Awaitable<ProductResult<void>> fail_interaction_completion_with_attempt(const ProductService& service,
                                                                               AttemptFailure failure);
// The refusal of a failure or acceptance whose attempt another road had
// already closed: nothing was written, and nothing is wrong with the store.
bool attempt_already_closed(const ProductError& error);
async::Awaitable<ProductResult<void>> accept_interaction_completion_with_attempt(
    const ProductService& service, AttemptCompletion completion, const nlohmann::json& effective_permission_receipt,
    const nlohmann::json& completion_output);
// A running message back to unsent after its model failed, keeping its
// graph node; IncompatibleSchema "interaction was not running while
// returning its draft to unsent" when it no longer runs.
async::Awaitable<ProductResult<void>> return_interaction_to_unsent(const ProductService& service, InteractionId id,
                                                                   std::string harness_configuration_name);

}  // namespace vostrek::app_server::product
