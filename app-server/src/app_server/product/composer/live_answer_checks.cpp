/*
 * Settles from the product database whether a live answer may go ahead, first by its message and
 * then by that message's running attempt. target vets the message and hands it back, and
 * active_attempt takes that message together with the graph server's epoch. A refusal or a failed
 * read travels as an error, while an attempt that just cannot answer now is an empty optional.
 */
#include "app_server/product/composer/live_answer_checks.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/service.h"
#include "app_server/records/run_status.h"
#include "app_server/storage/sqlite/runs/action_invocations.h"
#include "app_server/storage/sqlite/runs/attempts.h"

namespace vostrek::app_server::product::live_answers {

async::Awaitable<ProductResult<Interaction>> target(const ProductService& service, ThreadId thread_id,
                                                    std::int64_t interaction_id) {
  if (interaction_id <= 0) co_return std::unexpected(ProductError::invalid_input(interaction_id_not_positive));
  const InteractionId id{interaction_id};
  auto message = co_await get_interaction(service, id);
  if (!message) co_return std::unexpected(std::move(message.error()));
  // Tested only after the message read, so thread id 0 with an unknown interaction reports the
  // failed read and not the thread id.
  if (thread_id <= 0) co_return std::unexpected(ProductError::invalid_input(thread_id_not_positive));
  if (message->thread_id != thread_id) co_return std::unexpected(ProductError::invalid_input(other_thread));
  auto child = co_await storage::sqlite::action_invocations::is_agent_invoked_child(service.store(), message->id);
  if (!child) co_return std::unexpected(ProductError::from(std::move(child.error())));
  if (*child) co_return std::unexpected(ProductError::invalid_input(agent_child));
  co_return std::move(*message);
}

async::Awaitable<ProductResult<std::optional<std::int64_t>>> active_attempt(const ProductService& service,
                                                                            const Interaction& message,
                                                                            std::uint64_t epoch) {
  using Found = std::optional<std::int64_t>;
  // latest_attempt is tested first because the last operand dereferences it. When this check
  // fails, the store is not read at all.
  if (!message.latest_attempt || message.completion_status != RunStatus::running ||
      message.latest_attempt->outcome != attempt_outcome::running) {
    co_return Found{};
  }
  // Copied out so that the work holds plain values and message is not touched once the read has
  // suspended.
  const std::int64_t attempt_id = message.latest_attempt->id;
  const InteractionId interaction_id = message.id;
  auto work = [attempt_id, interaction_id](vostrek::sqlite::Session& session) {
    return storage::sqlite::attempts::live_answer_authority_epoch_on(session, attempt_id, interaction_id);
  };
  auto stored = co_await service.store().read<std::optional<std::int64_t>>(std::move(work));
  if (!stored) co_return std::unexpected(ProductError::from(std::move(stored.error())));
  if (!*stored) co_return Found{};
  // The sign is tested before the cast, which would turn a stored -1 into 18446744073709551615.
  // With 7 stored, epoch 7 gives the attempt id and epoch 8 gives none.
  if (**stored < 0) co_return std::unexpected(ProductError::invalid_input(invalid_epoch));
  if (static_cast<std::uint64_t>(**stored) != epoch) co_return Found{};
  co_return Found(attempt_id);
}

}  // namespace vostrek::app_server::product::live_answers
