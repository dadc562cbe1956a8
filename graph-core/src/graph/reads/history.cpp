/*
 * Serves two paged reads of a thread's past: the list of its interactions, and one interaction's
 * input with its live answers. Both reject bad paging arguments before touching the store, then do
 * everything else in one store read that starts with the active authority check. An interaction id
 * given by the caller must belong to the reader's thread before it is used. Both find out whether
 * more follows by looking for rows beyond the page, and the cursor they return comes from the last
 * item kept.
 */
#include "graph/reads/history.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "graph/interaction_handle.h"
#include "graph/storage/sqlite/contexts.h"
#include "graph/storage/sqlite/history.h"
#include "graph/storage/sqlite/live_answers.h"
#include "graph/storage/sqlite/nodes.h"
#include "graph/storage/sqlite/values.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

namespace {

constexpr std::int64_t max_history_limit = 50;
// Unlike the history limit, this page size is fixed; the caller chooses only where the page
// starts.
constexpr std::size_t answers_per_page = 50;

// An absent value stays none and is no error; a value that is present but no valid id fails the
// conversion. history_node does the same for node ids.
GraphResult<std::optional<LayerId>> history_layer(const std::optional<std::int64_t>& value) {
  if (!value) return std::optional<LayerId>{};
  auto id = storage::stored_id<LayerId>(*value, "invalid history layer");
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<LayerId>(*id);
}

GraphResult<std::optional<NodeId>> history_node(const std::optional<std::int64_t>& value) {
  if (!value) return std::optional<NodeId>{};
  auto id = storage::stored_id<NodeId>(*value, "invalid history node");
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<NodeId>(*id);
}

// Converts one stored row, stopping at the first column that is damaged. Since completion_history
// gives up on any failed conversion, one bad row costs the whole page, not just its own entry.
GraphResult<CompletionHistoryEntry> entry_from(storage::history::HistoryRow row) {
  auto id = storage::stored_id<NodeId>(row.id, "invalid history node");
  if (!id) return std::unexpected(std::move(id.error()));
  std::optional<CompletionLifecycle> lifecycle;
  // A row without a lifecycle is kept with none; text that does not parse is an error.
  if (row.lifecycle) {
    auto parsed = parse_completion_lifecycle(*row.lifecycle);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    lifecycle = *parsed;
  }
  auto current = history_layer(row.current_layer_id);
  if (!current) return std::unexpected(std::move(current.error()));
  auto returned = history_layer(row.returned_layer_id);
  if (!returned) return std::unexpected(std::move(returned.error()));
  auto parent = history_node(row.parent_node_id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto source = history_node(row.source_completion_id);
  if (!source) return std::unexpected(std::move(source.error()));
  return CompletionHistoryEntry{.interaction_node_id = *id,
                                .lifecycle = lifecycle,
                                .current_layer_id = *current,
                                .returned_layer_id = *returned,
                                .parent_node_id = *parent,
                                .source_completion_id = *source};
}

}  // namespace

// Folds three outcomes into one result: a failed lookup passes on its error, a missing interaction
// becomes not_found, and success carries no value. Callers therefore have a single check to make.
GraphResult<void> history::require_thread_interaction(sqlite::Session& connection, const InteractionScope& reader,
                                                      NodeId interaction) {
  auto found = storage::history::thread_interaction_exists(connection, reader.reader_scope(), interaction);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(GraphError::not_found(fmt::format("thread interaction {}", interaction.value())));
  return {};
}

boost::asio::awaitable<GraphResult<CompletionHistoryPage>> reads::completion_history(
    const GraphWriter& writer, std::optional<NodeId> before_node_id, std::int64_t limit) {
  // This range also keeps the later arithmetic sound: limit + 1 is at most 51, the casts to size_t
  // never see a negative number, and a full page has at least one entry.
  if (limit < 1 || limit > max_history_limit) {
    co_return std::unexpected(
        GraphError::validation("invalid_history_limit", "limit", "Use a history limit from 1 through 50."));
  }
  // The writer is held by reference while the read waits, so it must outlive the returned
  // awaitable.
  auto work = [&writer, before_node_id, limit](sqlite::Session& session) -> GraphResult<CompletionHistoryPage> {
    if (auto active = writer.scope().require_active_authority(session); !active) return std::unexpected(active.error());
    // A cursor from outside the thread is refused as not found instead of quietly yielding some
    // page.
    if (before_node_id) {
      if (auto visible = history::require_thread_interaction(session, writer.scope(), *before_node_id); !visible) {
        return std::unexpected(std::move(visible.error()));
      }
    }
    // One row more than asked for shows whether another page exists. With limit 2, three rows mean
    // more: two are kept and the second one's id becomes the cursor. Exactly two rows leave the
    // cursor empty.
    auto rows = storage::history::entries(session, writer.scope().reader_scope(), before_node_id, limit + 1);
    if (!rows) return std::unexpected(std::move(rows.error()));
    const bool more = rows->size() > static_cast<std::size_t>(limit);
    // Trimming comes before conversion, so damage in the extra row does not fail a page that would
    // not show it.
    if (more) rows->resize(static_cast<std::size_t>(limit));
    auto entries = storage::convert_all(std::move(*rows), entry_from);
    if (!entries) return std::unexpected(std::move(entries.error()));
    CompletionHistoryPage page{.entries = std::move(*entries), .next_before_node_id = std::nullopt};
    if (more) page.next_before_node_id = page.entries.back().interaction_node_id;
    return page;
  };
  co_return co_await writer.database().store().read<CompletionHistoryPage>(std::move(work));
}

boost::asio::awaitable<GraphResult<HistoricalInteractionInput>> reads::historical_interaction_input(
    const GraphWriter& writer, NodeId interaction, std::int64_t after_answer_sequence) {
  // Zero is a valid cursor; only negative values are refused.
  if (after_answer_sequence < 0) {
    co_return std::unexpected(
        GraphError::validation("invalid_history_cursor", "afterAnswerSequence", "Use a nonnegative answer cursor."));
  }
  auto work = [&writer, interaction,
               after_answer_sequence](sqlite::Session& session) -> GraphResult<HistoricalInteractionInput> {
    if (auto active = writer.scope().require_active_authority(session); !active) return std::unexpected(active.error());
    if (auto visible = history::require_thread_interaction(session, writer.scope(), interaction); !visible) {
      return std::unexpected(std::move(visible.error()));
    }
    const auto reader = writer.scope().reader_scope();
    // Only the outcome matters here: the node is dropped, but one the reader cannot see ends the
    // call before its input is read.
    if (auto node = storage::nodes::visible(session, reader, interaction); !node) {
      return std::unexpected(std::move(node.error()));
    }
    // The earlier interaction's input as it reads it itself: same thread
    // and project, so only the interaction differs.
    auto own = reader;
    own.interaction = interaction;
    auto input = storage::contexts::interaction_input(session, own);
    if (!input) return std::unexpected(std::move(input.error()));

    auto texts = storage::live_answers::history_after(session, interaction, after_answer_sequence);
    if (!texts) return std::unexpected(std::move(texts.error()));
    // With 51 texts the page keeps the first 50 and reports more; with exactly 50 it is the last
    // page.
    const bool more = texts->size() > answers_per_page;
    if (more) texts->resize(answers_per_page);
    std::vector<HistoricalAnswer> answers;
    answers.reserve(texts->size());
    for (const auto& text : *texts) {
      auto answer = live_answers::decode(text);
      // One answer that does not decode fails the whole call, and the decoder's own error is
      // replaced by this general one.
      if (!answer) return std::unexpected(GraphError::internal("invalid historical answer"));
      answers.push_back(HistoricalAnswer::from(std::move(*answer)));
    }
    std::optional<std::int64_t> next;
    // More implies that 50 answers were kept, so back() is valid. Its sequence is what the caller
    // passes as after_answer_sequence to go on: if the kept answers end at sequence 50, the next
    // call passes 50.
    if (more) next = answers.back().sequence;
    return HistoricalInteractionInput{
        .input = std::move(*input), .live_answers = std::move(answers), .next_answer_sequence = next};
  };
  co_return co_await writer.database().store().read<HistoricalInteractionInput>(std::move(work));
}

}  // namespace vostrek::graph
