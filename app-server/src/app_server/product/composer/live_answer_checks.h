#pragma once
// What the product database says about a live answer before the graph
// server is asked: the message it may address, and the attempt that may
// answer under the graph server's authority epoch. Both only read; the
// graph server's own check decides when the attempt ends in between.
//
//   auto message = co_await product::live_answers::target(service, thread_id, interaction_id);
//   auto attempt = co_await product::live_answers::active_attempt(service, *message, page.authority_epoch);
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/records/product_records.h"

namespace vostrek::app_server::product {

class ProductService;

namespace live_answers {

inline constexpr std::string_view interaction_id_not_positive = "interaction id must be a positive integer";
inline constexpr std::string_view thread_id_not_positive = "thread id must be a positive integer";
inline constexpr std::string_view other_thread = "Completion does not belong to this thread.";
inline constexpr std::string_view agent_child = "Live answers currently require a human root completion.";
inline constexpr std::string_view invalid_epoch = "Invalid live-answer authority epoch";

// The message, in this order: a positive interaction id (InvalidInput),
// the message itself (NotFound "interaction <id>"), a positive thread id
// and the message in that thread (InvalidInput), and no agent's invoked
// child (InvalidInput); a failing read is Storage.
async::Awaitable<ProductResult<Interaction>> target(const ProductService& service, ThreadId thread_id,
                                                    std::int64_t interaction_id);

// The latest attempt's id when the message and that attempt are running
// and the attempt's stored epoch equals `epoch`; none otherwise (no
// attempt, no stored epoch). A stored epoch below 0 is InvalidInput
// (invalid_epoch); a failing read is Storage.
async::Awaitable<ProductResult<std::optional<std::int64_t>>> active_attempt(const ProductService& service,
                                                                            const Interaction& message,
                                                                            std::uint64_t epoch);

}  // namespace live_answers
}  // namespace vostrek::app_server::product
