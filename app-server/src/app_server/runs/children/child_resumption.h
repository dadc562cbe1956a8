#pragma once
// The children a stop of the process caught between their two halves: the
// execution already settled, the harness attempt still running. Each is
// taken up at start-up: its provider probed (and, while it may still run,
// waited for), its attempt ended with the outcome of its final status,
// and its execution lease given back.
#include <chrono>
#include <optional>

#include "app_server/runs/children/child_road.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::product {
class ProductService;
}
namespace vostrek::app_server::runtime {
struct RuntimeClient;
}

namespace vostrek::app_server::runs {

class ExecutionLeaseReconciler;

// Ends once every child one successful read found has been handled; the
// read is retried every `read_retry` until it succeeds.
async::Awaitable<void> resume_unwinding_children_until_ended(
    product::ProductService product, runtime::RuntimeClient runtime, std::optional<ExecutionLeaseReconciler> reconciler,
    ChildWaits waits = ChildWaits(), std::chrono::milliseconds read_retry = std::chrono::seconds(1));

// Start-up's bounded wait for the resumption, and the line it writes when
// the bound passes first.
inline constexpr std::chrono::milliseconds unwinding_startup_wait{3'000};
inline constexpr std::string_view unwinding_left_line =
    "recursive children still unwinding were not all resumed when startup continued; they finish in the background";

}  // namespace vostrek::app_server::runs
