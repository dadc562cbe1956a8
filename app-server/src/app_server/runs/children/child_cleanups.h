#pragma once
// The two background cleanups of a child launch that cannot go on. Each
// is a detached task that repeats its steps until the child's product and
// graph states agree, writing its retries on standard error:
//
// - the refused-launch cleanup, for a child whose preparation this launch
//   claimed but whose execution never launched: the product side failed
//   first (with its reserved row), then the graph side, then confirmed;
// - the failed-start cleanup, for a child whose execution row is already
//   "launching": the graph side failed, the product records settled from
//   the terminal state, the provider cancelled after a failed start, the
//   attempt ended, the preparation discarded.
#include <cstdint>
#include <optional>
#include <string>

#include "app_server/records/product_records.h"
#include "app_server/runs/children/child_road.h"
#include "app_server/runtime/graph/prepared_interaction.h"

namespace vostrek::app_server::runs {

// Why a launched child did not start.
struct ChildStartFailure {
  enum class Kind { activation, admission, provider_start };
  Kind kind = Kind::activation;
  // The admission step's failure category.
  std::string category;

  std::string code() const;
};

void spawn_refused_launch_cleanup(const boost::asio::any_io_executor& executor, ChildRoad road, product::Thread thread,
                                  product::Interaction interaction, std::int64_t completion_id);

void spawn_failed_recursive_start_cleanup(const boost::asio::any_io_executor& executor, ChildRoad road,
                                          product::Thread thread, product::Interaction interaction,
                                          runtime::PreparedInteraction prepared, std::string permission_origin_digest,
                                          ChildStartFailure failure, std::optional<std::int64_t> attempt_id);

}  // namespace vostrek::app_server::runs
