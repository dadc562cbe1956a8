#pragma once
// The node runs of the product service: which graph node of its thread a
// run belongs to, whether the user resumed it, and the chain of paused runs
// of a node. Each is one statement on the store.
#include <cstdint>
#include <optional>
#include <vector>

#include "app_server/product/product_error.h"
#include "app_server/records/ids.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/sqlite/runs/node_runs.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::product {

class ProductService;

// The row (the run's own thread, `node_id`); a second call changes nothing.
async::Awaitable<ProductResult<void>> record_node_run(const ProductService& service, InteractionId run,
                                                      std::int64_t node_id);
async::Awaitable<ProductResult<std::optional<storage::sqlite::node_runs::NodeRunKey>>> node_run_key(
    const ProductService& service, InteractionId run);
async::Awaitable<ProductResult<bool>> was_resumed(const ProductService& service, InteractionId run);
// The paused and interrupted runs of the run's node by sequence, then id;
// none without a node run.
async::Awaitable<ProductResult<std::optional<std::vector<InteractionId>>>> restart_chain(const ProductService& service,
                                                                                         InteractionId run);

// The thread row; NotFound "thread {}" when there is none.
async::Awaitable<ProductResult<Thread>> read_thread(const ProductService& service, ThreadId id);

}  // namespace vostrek::app_server::product
