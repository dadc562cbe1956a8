#pragma once
// Reads of the `live_answers` table and of what decides whether a
// completion takes live answers. Receipts come back as their stored texts;
// reading them as records is the caller's work.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "support/sqlite/session.h"

namespace vostrek::graph::storage::live_answers {

// Whether the completion was started by a durable invocation or by
// invoking an action (an interaction node with a leased action).
[[nodiscard]] GraphResult<bool> started_by_invocation(sqlite::Session& session, NodeId completion);

struct AuthorityRow {
  std::int64_t authority_epoch = 0;
  std::int64_t author_eligible = 0;
};
// The completion's authority row as stored; a missing row is Storage.
[[nodiscard]] GraphResult<AuthorityRow> authority(sqlite::Session& session, NodeId completion);

// Receipts with a sequence after `cursor`, ascending: a page of 100 for the
// completion's own readers, 51 for the history (50 and a look-ahead).
[[nodiscard]] GraphResult<std::vector<std::string>> page_after(sqlite::Session& session, NodeId completion,
                                                               std::int64_t cursor);
[[nodiscard]] GraphResult<std::vector<std::string>> history_after(sqlite::Session& session, NodeId interaction,
                                                                  std::int64_t cursor);

// Receipts of the answers given in `layer`, ascending; none without a layer.
[[nodiscard]] GraphResult<std::vector<std::string>> in_layer(sqlite::Session& session, NodeId completion,
                                                             std::optional<LayerId> layer);

// The accepted input questions of the completion placed in `layer` that no
// invoke binds and that have no answer there yet, ascending; a stored id
// that is not positive is Internal "invalid action identity".
[[nodiscard]] GraphResult<std::vector<ActionId>> unanswered_questions(sqlite::Session& session,
                                                                      std::optional<LayerId> layer, NodeId completion);

// The stored texts of the completion's answer under `operation_key`.
struct StoredAnswer {
  std::string request_json;
  std::string receipt_json;
};
[[nodiscard]] GraphResult<std::optional<StoredAnswer>> by_operation_key(sqlite::Session& session, NodeId completion,
                                                                        std::string_view operation_key);

// The completion's next answer number: one past its largest, 1 for its first.
[[nodiscard]] GraphResult<std::int64_t> next_sequence(sqlite::Session& session, NodeId completion);

// One accepted answer as its row stores it.
struct AnswerRow {
  std::int64_t sequence = 0;
  NodeId completion;
  std::int64_t attempt_id = 0;
  std::uint64_t authority_epoch = 0;
  std::uint64_t current_revision = 0;
  LayerId presenting_layer;
  ActionId action;
  std::string operation_key;
  std::string request_json;
  std::string receipt_json;
};
[[nodiscard]] GraphResult<void> insert(sqlite::Session& session, const AnswerRow& row);

}  // namespace vostrek::graph::storage::live_answers
