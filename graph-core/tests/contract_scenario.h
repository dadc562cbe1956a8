#pragma once
// One interaction with every kind of input a completion contract covers: a
// context on an attached node, a submitted input answering an earlier
// question, a durable invocation it is the child of, and a lease on the
// invoke action that started it. Rows are written with raw SQL; tests pick
// the parts they need and then change rows to break the seal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "error.h"
#include "graph/completion_initialization.h"
#include "graph/model/node.h"
#include "storage/sqlite/nodes.h"
#include "store_tables_fixture.h"
#include "support/sqlite/session.h"
#include "support/sqlite/transaction.h"
#include "testing/sql_rows.h"

namespace vostrek::graph::testing::scenario {

inline constexpr std::int64_t project = 7;
inline constexpr std::int64_t thread = 3;
inline constexpr std::int64_t source = 1;       // the earlier interaction that showed the layer
inline constexpr std::int64_t attached = 2;     // accepted node of the source, the context target
inline constexpr std::int64_t asked = 3;        // accepted node of the source that owns the question
inline constexpr std::int64_t interaction = 4;  // the new interaction
inline constexpr std::int64_t layer = 10;
inline constexpr std::int64_t question = 20;    // input action on `asked`
inline constexpr std::int64_t invoke = 21;      // invoke action on `attached`
inline constexpr std::int64_t context_action = 30;
inline constexpr std::int64_t invocation = 5;
inline constexpr const char* text = "hello";

struct Parts {
  bool lease = false;
  bool context = false;
  bool input = false;
  bool invocation = false;
};

inline std::string seed_sql(Parts parts) {
  std::string script = fmt::format(
      "INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state) VALUES "
      "({src},{p},{t},'user-interaction','user','earlier','earlier','accepted');"
      "INSERT INTO layers(id,project_id,thread_id,state,owner_interaction_id,client_key) VALUES "
      "({l},{p},{t},'accepted',{src},'layer');"
      "INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) VALUES "
      "({a},{p},{t},'concept','box','A','A','accepted',{src},'a'),({q},{p},{t},'concept','box','Q','Q','accepted',"
      "{src},'q');"
      "INSERT INTO layer_nodes(layer_id,node_id,position) VALUES ({l},{a},0),({l},{q},1);"
      "INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,state,owner_interaction_id,client_key,"
      "interaction_text) VALUES ({qa},{p},{t},{q},'input','Ask','accepted',{src},'ask',NULL),"
      "({inv},{p},{t},{a},'invoke','Go','accepted',{src},'go','run it');",
      fmt::arg("src", source), fmt::arg("p", project), fmt::arg("t", thread), fmt::arg("l", layer),
      fmt::arg("a", attached), fmt::arg("q", asked), fmt::arg("qa", question), fmt::arg("inv", invoke));
  script += fmt::format(
      "INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state,leased_action_id,"
      "lease_source_interaction_id) VALUES ({n},{p},{t},'user-interaction','user','{text}','{text}','accepted',{lease},"
      "{lease_source});",
      fmt::arg("n", interaction), fmt::arg("p", project), fmt::arg("t", thread), fmt::arg("text", text),
      fmt::arg("lease", parts.lease ? std::to_string(invoke) : "NULL"),
      fmt::arg("lease_source", parts.lease ? std::to_string(source) : "NULL"));
  if (parts.context) {
    script += fmt::format(
        "INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,variant,state,owner_interaction_id,"
        "client_key,type_id) VALUES ({c},{p},{t},{n},'invoke','','pill','accepted',{n},"
        "char(0)||'interaction.context:0','interaction.context');"
        "INSERT INTO interaction_context_actions(action_id,interaction_node_id,target_node_id,"
        "source_interaction_node_id,source_layer_id,position) VALUES ({c},{n},{a},{src},{l},0);"
        "INSERT INTO interaction_context_annotations(action_id,position,text) VALUES ({c},0,'look here'),"
        "({c},1,' twice ');",
        fmt::arg("c", context_action), fmt::arg("p", project), fmt::arg("t", thread), fmt::arg("n", interaction),
        fmt::arg("a", attached), fmt::arg("src", source), fmt::arg("l", layer));
  }
  if (parts.input) {
    script += fmt::format(
        "INSERT INTO interaction_input_children(parent_interaction_node_id,position,presenting_interaction_node_id,"
        "presenting_layer_id,action_id,source_node_id,action_snapshot_json,value_snapshot_json,attempt_key,"
        "authority_digest,semantic_digest) VALUES ({n},0,{src},{l},{qa},{q},"
        "'{{\"control\":\"text\",\"prompt\":\"Why?\"}}','{{\"text\":\"because\"}}','attempt','auth','semantic');",
        fmt::arg("n", interaction), fmt::arg("src", source), fmt::arg("l", layer), fmt::arg("qa", question),
        fmt::arg("q", asked));
  }
  if (parts.invocation) {
    script += fmt::format(
        "INSERT INTO durable_invocations(id,source_completion_id,source_action_id,parent_node_id,invocation_key,"
        "action_snapshot,child_interaction_node_id) VALUES ({i},{src},{inv},{a},'key',"
        "'{{\"label\":\"Go\",\"kind\":\"invoke\"}}',{n});",
        fmt::arg("i", invocation), fmt::arg("src", source), fmt::arg("inv", invoke), fmt::arg("a", attached),
        fmt::arg("n", interaction));
  }
  return script;
}

// Initialises the completion of `node` (in the scenario's project and
// thread) on the caller's open write transaction.
inline GraphResult<void> initialize(sqlite::Session& session, std::int64_t node = interaction,
                                    std::optional<std::int64_t> in_project = project,
                                    std::int64_t in_thread = thread) {
  auto record = storage::NodeTable::record(session, NodeId::unchecked(node));
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(GraphError::not_found(fmt::format("node {}", node)));
  std::optional<ProjectId> project_id;
  if (in_project) project_id = ProjectId::unchecked(*in_project);
  return initialize_completion(project_id, session, (*record)->node, ThreadId::unchecked(in_thread));
}

// A store holding the scenario, reopened afresh for each case of a table.
class ScenarioStoreTest : public storage::testing::StoreTablesTest {
 protected:
  void reopen(std::string_view name) {
    db.reset();
    store.reset();
    auto opened = storage::SqliteGraphStore::open(folder.path / name);
    ASSERT_TRUE(opened) << opened.error().display();
    store.emplace(std::move(*opened));
    auto connection = store->acquire_sync();
    ASSERT_TRUE(connection);
    db.emplace(std::move(*connection));
  }

  void seed(Parts parts, bool permissions_enabled) {
    sql(seed_sql(parts));
    sql(fmt::format("UPDATE interaction_permission_config SET enabled={}", permissions_enabled ? 1 : 0));
  }

  // Initialises inside a write transaction and commits when it succeeds.
  GraphResult<void> initialize_committed() {
    auto transaction = db->begin_write();
    EXPECT_TRUE(transaction);
    if (!transaction) return std::unexpected(GraphError::internal("no transaction"));
    auto result = initialize(*transaction);
    if (result) {
      EXPECT_TRUE(transaction->commit());
    }
    return result;
  }

  // Rows of permissions, contracts, states, revisions, authorities, events.
  std::vector<std::string> counts() {
    return vostrek::testing::rows(
        *db,
        "SELECT (SELECT count(*) FROM interaction_permissions),(SELECT count(*) FROM completion_contracts),"
        "(SELECT count(*) FROM completion_states),(SELECT count(*) FROM current_revisions),"
        "(SELECT count(*) FROM completion_authorities),(SELECT count(*) FROM graph_projection_outbox)");
  }
};

}  // namespace vostrek::graph::testing::scenario
