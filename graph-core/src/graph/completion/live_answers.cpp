/*
 * Reads and records the answers a user gives to questions while a completion is still running. The
 * two read paths, presentation and receipts, each do their work inside one store read, so the
 * epoch, the answers and the open questions agree with each other. accept_live_answer works inside
 * one store write: it checks the scope, looks for an earlier answer under the same operation key,
 * and only then lets record_answer test the question and insert a row. Readers and writer share
 * require_human_root, and both judge open questions through eligible.
 */
#include "graph/completion/live_answers.h"

#include <algorithm>
#include <string>
#include <utility>

#include "graph/interaction_handle.h"
#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/currents.h"
#include "graph/storage/sqlite/input_children.h"
#include "graph/storage/sqlite/live_answers.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

namespace {

// Takes the storage result unopened, so a failed query passes straight through as its own error.
// One receipt that does not decode fails the whole list instead of being left out, and the order
// of the rows is kept.
GraphResult<std::vector<LiveAnswer>> decode_all(GraphResult<std::vector<std::string>> texts) {
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::vector<LiveAnswer> out;
  out.reserve(texts->size());
  for (const auto& text : *texts) {
    auto answer = live_answers::decode(text);
    if (!answer) return std::unexpected(std::move(answer.error()));
    out.push_back(std::move(*answer));
  }
  return out;
}

}  // namespace

// Asks first how the completion was started, then reads its authority row. The epoch returned here
// is the one presentation hands out in its page and record_answer compares with the epoch in the
// request.
GraphResult<std::uint64_t> live_answers::require_human_root(sqlite::Session& connection,
                                                            const InteractionScope& scope) {
  auto invoked = storage::live_answers::started_by_invocation(connection, scope.root);
  if (!invoked) return std::unexpected(std::move(invoked.error()));
  if (*invoked || scope.imported) {
    return std::unexpected(refused("live_answer_root_only", "Live answers require an original human completion."));
  }
  auto authority = storage::live_answers::authority(connection, scope.root);
  if (!authority) return std::unexpected(std::move(authority.error()));
  // The eligibility is a stored integer: 1 goes on, 0 is a refusal the user can be shown, and any
  // other value is treated as damaged data and reported as Internal.
  switch (authority->author_eligible) {
    case 1:
      // Checked before the cast, because a stored -1 would otherwise turn into
      // 18446744073709551615 and be handed out as a real epoch.
      if (authority->authority_epoch < 0) return std::unexpected(GraphError::internal("invalid authority epoch"));
      return static_cast<std::uint64_t>(authority->authority_epoch);
    case 0:
      return std::unexpected(refused("live_answer_root_only", "Legacy completions do not accept live answers."));
    default:
      return std::unexpected(GraphError::internal("invalid completion authority eligibility"));
  }
}

GraphResult<std::vector<ActionId>> live_answers::eligible(sqlite::Session& connection, const CompletionState& current,
                                                          const InteractionScope& scope) {
  // An ended completion gives an empty list without a query. Callers that must tell "ended" from
  // "nothing left to answer" have to look at the lifecycle themselves, as record_answer does.
  if (current.lifecycle != CompletionLifecycle::active) return std::vector<ActionId>{};
  return storage::live_answers::unanswered_questions(connection, current.current_layer_id, scope.root);
}

boost::asio::awaitable<GraphResult<LiveAnswerPresentation>> live_answers::presentation(const GraphDatabase& database,
                                                                                       const GraphWriter& writer,
                                                                                       std::int64_t cursor,
                                                                                       std::optional<LayerId> layer) {
  if (cursor < 0) {
    co_return std::unexpected(refused("invalid_live_answer_cursor", "Use a nonnegative answer cursor."));
  }
  // Only a reference to the writer's scope is held, here and in the closure below, so the caller
  // must keep the writer alive until the awaited result has arrived.
  const InteractionScope& scope = writer.scope();
  auto work = [&scope, cursor, layer](sqlite::Session& session) -> GraphResult<LiveAnswerPresentation> {
    if (auto active = scope.require_active_authority(session); !active) return std::unexpected(active.error());
    auto epoch = require_human_root(session, scope);
    if (!epoch) return std::unexpected(std::move(epoch.error()));
    auto current = storage::currents::state(session, scope.root);
    if (!current) return std::unexpected(std::move(current.error()));
    auto answers = decode_all(storage::live_answers::page_after(session, scope.root, cursor));
    if (!answers) return std::unexpected(std::move(answers.error()));
    // An empty page hands the caller's cursor back, so polling continues from the same place. With
    // cursor 4 and answers 5 and 7 the next cursor is 7; with no answers it stays 4. Taking the
    // last element relies on the page being ascending by sequence.
    const std::int64_t next_sequence = answers->empty() ? cursor : answers->back().sequence;
    auto current_answers = decode_all(storage::live_answers::in_layer(session, scope.root, current->current_layer_id));
    if (!current_answers) return std::unexpected(std::move(current_answers.error()));
    // Has to run before the result is put together, since the state it reads is moved into the
    // page there.
    auto eligible_ids = eligible(session, *current, scope);
    if (!eligible_ids) return std::unexpected(std::move(eligible_ids.error()));

    std::vector<LiveAnswer> layer_receipts;
    // When the asked layer is the current one, the list already decoded is copied instead of
    // queried again. It must be a copy, because the same list is also moved into the page below.
    // Without a layer the receipts stay empty.
    if (layer && layer == current->current_layer_id) {
      layer_receipts = *current_answers;
    } else if (layer) {
      auto asked = decode_all(storage::live_answers::in_layer(session, scope.root, layer));
      if (!asked) return std::unexpected(std::move(asked.error()));
      layer_receipts = std::move(*asked);
    }
    return LiveAnswerPresentation{.page = LiveAnswerPage{.current = std::move(*current),
                                                         .authority_epoch = *epoch,
                                                         .answers = std::move(*answers),
                                                         .current_answers = std::move(*current_answers),
                                                         .next_sequence = next_sequence,
                                                         .eligible_action_ids = std::move(*eligible_ids)},
                                  .receipts = std::move(layer_receipts)};
  };
  co_return co_await database.store().read<LiveAnswerPresentation>(std::move(work));
}

boost::asio::awaitable<GraphResult<std::vector<LiveAnswer>>> live_answers::receipts(const GraphDatabase& database,
                                                                                    const GraphWriter& writer,
                                                                                    LayerId layer) {
  const InteractionScope& scope = writer.scope();
  // Runs the same authority and human-root checks as presentation before reading. The layer is
  // looked up together with the scope's root, so the answers are those of this completion.
  auto work = [&scope, layer](sqlite::Session& session) -> GraphResult<std::vector<LiveAnswer>> {
    if (auto active = scope.require_active_authority(session); !active) return std::unexpected(active.error());
    if (auto root = require_human_root(session, scope); !root) return std::unexpected(std::move(root.error()));
    return decode_all(storage::live_answers::in_layer(session, scope.root, layer));
  };
  co_return co_await database.store().read<std::vector<LiveAnswer>>(std::move(work));
}

namespace {

// One refusal shared by a changed revision, a changed or absent current layer and a changed epoch,
// since the remedy is the same for each of them.
GraphError stale_question() {
  return live_answers::refused("stale_live_question", "Reopen the current question before answering.");
}

// Keeps one code for the different reasons a question cannot be answered; only the message varies.
GraphError unavailable_question(std::string_view message) {
  return live_answers::refused("live_question_unavailable", message);
}

// Everything after the replay lookup: the completion must still be showing
// the question, unanswered, at the revision and epoch the caller saw.
GraphResult<LiveAnswer> record_answer(sqlite::Session& tx, const InteractionScope& scope, std::uint64_t epoch,
                                      const LiveAnswerRequest& request, std::string request_json) {
  auto current = storage::currents::state(tx, scope.root);
  if (!current) return std::unexpected(std::move(current.error()));
  // Tested before eligibility, because eligible returns an empty list for an ended completion and
  // the caller would then be told that the question is unavailable instead of that the completion
  // has settled.
  if (current->lifecycle != CompletionLifecycle::active) {
    return std::unexpected(
        live_answers::refused("terminal_completion", "This completion has settled. Send a new interaction instead."));
  }
  const auto& occurrence = request.occurrence;
  // All three must match what the caller saw. A request made at revision 7 is stale once the head
  // is 8, even if the same question is still on show. The layer is tested for presence before it
  // is dereferenced.
  if (current->head_revision != request.expected_revision || !current->current_layer_id ||
      *current->current_layer_id != occurrence.presenting_layer_id || epoch != request.authority_epoch) {
    return std::unexpected(stale_question());
  }
  auto eligible_ids = live_answers::eligible(tx, *current, scope);
  if (!eligible_ids) return std::unexpected(std::move(eligible_ids.error()));
  // This is where a second answer to the same question under a new operation key is turned away. A
  // repeat under the old key does not get this far, as accept_live_answer returns its stored
  // receipt first.
  if (std::find(eligible_ids->begin(), eligible_ids->end(), occurrence.action_id) == eligible_ids->end()) {
    return std::unexpected(unavailable_question("This question is unavailable or already answered."));
  }
  auto record = storage::actions::record(tx, scope.reader_scope(), occurrence.action_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(unavailable_question("The published question is unavailable."));
  const GraphAction& action = (*record)->action;
  // The question must be present as well as the kind being right, because it is dereferenced for
  // validation and copied into the receipt below.
  if (action.kind != ActionKind::input || !action.question) {
    return std::unexpected(unavailable_question("The action must be an Input question."));
  }
  // The receipt carries the value that validation returns, while the row's request text keeps the
  // input as it was sent. A validation failure keeps its code, path and message.
  auto value = storage::input_children::validate_value(0, *action.question, request.value);
  if (!value) {
    return std::unexpected(GraphError::validation(value.error().code, value.error().path, value.error().message));
  }

  auto sequence = storage::live_answers::next_sequence(tx, scope.root);
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  // The question is copied into the receipt, so later pages and replays can show it without
  // reading the action again. The expected revision and epoch equal the current ones here, as
  // checked above.
  LiveAnswer receipt{.sequence = *sequence,
                     .completion_id = scope.root,
                     .attempt_id = request.attempt_id,
                     .authority_epoch = request.authority_epoch,
                     .current_revision = request.expected_revision,
                     .operation_key = request.operation_key,
                     .occurrence = occurrence,
                     .question = *action.question,
                     .value = std::move(*value)};
  // The row stores two texts with different uses: the request text is compared when the operation
  // key comes back, and the receipt text is what replays and pages decode.
  const storage::live_answers::AnswerRow row{.sequence = receipt.sequence,
                                             .completion = scope.root,
                                             .attempt_id = request.attempt_id,
                                             .authority_epoch = request.authority_epoch,
                                             .current_revision = request.expected_revision,
                                             .presenting_layer = occurrence.presenting_layer_id,
                                             .action = occurrence.action_id,
                                             .operation_key = request.operation_key,
                                             .request_json = std::move(request_json),
                                             .receipt_json = live_answers::encode(receipt)};
  if (auto inserted = storage::live_answers::insert(tx, row); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  return receipt;
}

}  // namespace

// The request is taken by value, so it lives in the coroutine's frame until the awaited write
// ends; that is why the closure may hold it by reference.
boost::asio::awaitable<GraphResult<LiveAnswer>> accept_live_answer(const GraphDatabase& database, NodeId interaction,
                                                                   ControlLiveAnswerRequest request) {
  // The replay lookup, the eligibility (not yet answered) and the number
  // are all taken under the write lock, so concurrent answers serialise.
  auto work = [interaction, &request](sqlite::Session& tx) -> GraphResult<LiveAnswer> {
    auto scope = InteractionScope::read(tx, interaction);
    if (!scope) return std::unexpected(std::move(scope.error()));
    const LiveAnswerRequest& answer = request.answer;
    // Both the thread and the interaction named inside the answer must agree with the interaction
    // being addressed, so an answer meant for another completion is refused before any lookup by
    // key.
    if (scope->thread != request.thread_id || answer.occurrence.presenting_interaction_node_id != interaction) {
      return std::unexpected(live_answers::refused("live_answer_scope", "Answer the exact completion in this thread."));
    }
    auto epoch = live_answers::require_human_root(tx, *scope);
    if (!epoch) return std::unexpected(std::move(epoch.error()));

    // Encoded before the lookup because a replay is recognised by comparing this exact text. Any
    // change to the encoding would make a retry of an answer stored earlier look like a conflict.
    std::string request_json = live_answers::encode(answer);
    auto stored = storage::live_answers::by_operation_key(tx, interaction, answer.operation_key);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Comes before the lifecycle, revision and question checks in record_answer, so a client that
    // lost the first reply still gets its receipt after the completion has moved on or settled.
    if (*stored) {
      if ((*stored)->request_json != request_json) {
        return std::unexpected(
            live_answers::refused("live_answer_conflict", "This answer identity already contains different input."));
      }
      return live_answers::decode((*stored)->receipt_json);
    }
    return record_answer(tx, *scope, *epoch, answer, std::move(request_json));
  };
  co_return co_await database.store().write<LiveAnswer>(std::move(work));
}

}  // namespace vostrek::graph
