/*
 * Resolves the stored inert invocations of a thread to row ids, in two steps on the blocking pool.
 * The first reads and decodes the invocation list; the second decodes the thread's staged turns
 * and resolves each invocation against them. One invocation is followed from its interaction node
 * to its source node, and from there to the action and the presenting layer. A source that is not
 * found leaves its id empty, while a failed query or decode ends the whole call with its error.
 */
#include "graph/import/invocations.h"

#include <string>
#include <string_view>
#include <utility>

#include "graph/database.h"
#include "graph/storage/sqlite/import_invocations.h"
#include "support/async/blocking_pool.h"

namespace vostrek::graph::import {

namespace {

namespace invocation_rows = storage::import_invocations;

// A member of an object, or nothing when the value is not an object.
const nlohmann::json* member(const nlohmann::json* value, std::string_view name) {
  // Accepting null lets calls be chained: without a "source" object, each lookup inside it also
  // yields null. The returned pointer leads into the caller's JSON, which must outlive it.
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto found = value->find(name);
  return found == value->end() ? nullptr : &*found;
}

std::optional<std::string> text_of(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The staged action the invocation names; a turn's root action is not one
// of them.
const ImportedAction* staged_action(const std::vector<ImportedTurn>& turns, std::string_view action_id,
                                    std::string_view source_node_id) {
  // Both the action id and its source node must match, and the first match in turn, layer and
  // action order wins. The result points into turns, so the vector must not change while it is
  // used.
  for (const ImportedTurn& turn : turns) {
    if (!turn.accepted_view) continue;
    for (const ImportedResolvedLayer& layer : turn.accepted_view->layers) {
      for (const ImportedAction& action : layer.actions) {
        if (action.id == action_id && action.source_node_id == source_node_id) return &action;
      }
    }
  }
  return nullptr;
}

nlohmann::json id_or_null(const std::optional<std::int64_t>& id) {
  if (!id) return nullptr;
  return *id;
}

}  // namespace

GraphResult<ImportedInvocationPresentation> imported_invocation_evidence(sqlite::Session& connection, ThreadId thread,
                                                                         const std::vector<ImportedTurn>& turns,
                                                                         const nlohmann::json& invocation) {
  ImportedInvocationPresentation out;
  if (const nlohmann::json* id = member(&invocation, "id")) out.invocation_id = *id;
  const nlohmann::json* source = member(&invocation, "source");
  // A missing or non-text key becomes empty text and is still looked up, whereas presentingLayerId
  // stays optional so that its lookup can be skipped.
  const std::string interaction_key = text_of(member(source, "interactionNodeId")).value_or("");
  const std::string parent_key = text_of(member(source, "parentNodeId")).value_or("");
  const std::string action_key = text_of(member(source, "actionId")).value_or("");
  const std::optional<std::string> layer_key = text_of(member(source, "presentingLayerId"));

  auto interaction = invocation_rows::imported_interaction_node(connection, thread, interaction_key);
  if (!interaction) return std::unexpected(std::move(interaction.error()));
  out.source_interaction_node_id = *interaction;
  // Not found is an answer, not an error: the remaining ids stay empty, since the next query needs
  // this row.
  if (!*interaction) return out;

  auto node = invocation_rows::imported_source_node(connection, thread, parent_key, **interaction);
  if (!node) return std::unexpected(std::move(node.error()));
  out.source_node_id = *node;
  if (!*node) return out;

  if (const ImportedAction* action = staged_action(turns, action_key, parent_key)) {
    // Rows are searched by client key if the staged action has one: id "a1" with client key "save"
    // looks up "save", without it "a1".
    const std::string& key = action->client_key ? *action->client_key : action->id;
    auto actions = invocation_rows::accepted_invoke_actions(connection, thread, **node, key);
    if (!actions) return std::unexpected(std::move(actions.error()));
    // Two rows under one key cannot say which one was invoked.
    if (actions->size() == 1) out.source_action_id = actions->front();
  }

  // Depends on the source node but not on the action, so a layer can be resolved even when the
  // action was not.
  if (layer_key) {
    auto layer = invocation_rows::presenting_layer(connection, thread, *layer_key, **node);
    if (!layer) return std::unexpected(std::move(layer.error()));
    out.presenting_layer_id = *layer;
  }
  return out;
}

nlohmann::json presentation_value(const ImportedInvocationPresentation& presentation) {
  // Each inner pair starts with a string, so the JSON library builds an object here, not an array.
  // Unresolved ids are written as null, which keeps all five members present.
  return nlohmann::json{{"invocationId", presentation.invocation_id},
                        {"presentingLayerId", id_or_null(presentation.presenting_layer_id)},
                        {"sourceActionId", id_or_null(presentation.source_action_id)},
                        {"sourceInteractionNodeId", id_or_null(presentation.source_interaction_node_id)},
                        {"sourceNodeId", id_or_null(presentation.source_node_id)}};
}

boost::asio::awaitable<GraphResult<std::vector<ImportedInvocationPresentation>>> imported_invocation_presentations(
    const GraphDatabase& database, ThreadId thread) {
  const storage::SqliteGraphStore& store = database.store();

  std::vector<nlohmann::json> invocations;
  {
    // The block gives this connection up before the second acquire below, so one call does not
    // hold a pooled connection while waiting for another.
    auto connection = co_await store.acquire();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto read_list = [&]() -> GraphResult<std::vector<nlohmann::json>> {
      auto text = invocation_rows::inert_invocations(*connection, thread);
      if (!text) return std::unexpected(std::move(text.error()));
      if (!*text) return std::vector<nlohmann::json>{};
      return read_stored_inert_invocations(**text);
    };
    auto listed = co_await async::blocking(store.blocking(), read_list);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    invocations = std::move(*listed);
  }

  auto connection = co_await store.acquire();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // Decodes the turns once for all invocations; the first failure drops whatever was resolved so
  // far.
  auto resolve = [&]() -> GraphResult<std::vector<ImportedInvocationPresentation>> {
    auto texts = invocation_rows::turn_texts(*connection, thread);
    if (!texts) return std::unexpected(std::move(texts.error()));
    std::vector<ImportedTurn> turns;
    turns.reserve(texts->size());
    for (const std::string& text : *texts) {
      auto turn = read_stored_turn(text);
      if (!turn) return std::unexpected(std::move(turn.error()));
      turns.push_back(std::move(*turn));
    }
    std::vector<ImportedInvocationPresentation> out;
    out.reserve(invocations.size());
    for (const nlohmann::json& invocation : invocations) {
      auto presentation = imported_invocation_evidence(*connection, thread, turns, invocation);
      if (!presentation) return std::unexpected(std::move(presentation.error()));
      out.push_back(std::move(*presentation));
    }
    return out;
  };
  co_return co_await async::blocking(store.blocking(), resolve);
}

}  // namespace vostrek::graph::import
