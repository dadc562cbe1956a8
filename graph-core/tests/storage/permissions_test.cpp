/*
 * Tests how an interaction's right to add navigation to a node or to resolve an invoke action is
 * decided. The outcome depends on whether the completion is sealed: before that a stored JSON
 * record is consulted, afterwards the contract created by initialize_committed. Each decision case
 * opens its own database, seeds the shared scenario, applies its SQL and compares the text of the
 * answer. The order of seeding, sealing and changing rows is essential to what a case proves.
 */
#include "graph/storage/sqlite/permissions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "fixtures/contract_scenario.h"
#include "graph/permissions.h"
#include "graph/scope.h"

namespace vostrek::graph::storage {
namespace storage_permissions_test {

namespace scenario = graph::testing::scenario;
using testing::failure_of;

// One text covers several causes: no record, a disabled one, a record listing another node or
// kind, and a completion that is not active.
constexpr const char* not_authorized = "access denied: This interaction does not authorize the exact operation.";
// Concerns the node rather than the permission. It is expected for user interactions, drafts and
// nodes of imported threads, even when an enabled record lists them.
constexpr const char* not_attached = "access denied: Only a native accepted attached node may receive navigation.";

InteractionPermission add(std::int64_t node) { return NavigateAdd{NodeId::unchecked(node)}; }
InteractionPermission resolve(std::int64_t action) { return InvokeResolve{ActionId::unchecked(action)}; }

// The scope of the scenario's own interaction. The epoch is empty unless a case supplies one, and
// an empty epoch is not treated as stale.
InteractionScope acting(std::optional<std::uint64_t> epoch = std::nullopt) {
  return InteractionScope{.project = ProjectId::unchecked(scenario::project),
                          .authority_epoch = epoch,
                          .thread = ThreadId::unchecked(scenario::thread),
                          .root = NodeId::unchecked(scenario::interaction)};
}

// Builds the INSERT for interaction 4. Doubled braces are literal, so record(true, "[]") stores
// {"version":"2","enabled":true,"permissions":[]}. The permissions text is spliced in as it
// stands, which lets a case pass 7 to get an unreadable record. There is no closing semicolon, so
// anything placed before it must bring its own separator.
std::string record(bool enabled, const char* permissions, const char* version = "2") {
  return fmt::format(
      "INSERT INTO interaction_permissions VALUES (4,'{{\"version\":\"{}\",\"enabled\":{},"
      "\"permissions\":{}}}')",
      version, enabled ? "true" : "false", permissions);
}

// Has no closing semicolon either; the cases add one before appending more SQL.
constexpr const char* active_state =
    "INSERT INTO completion_states(interaction_node_id,lifecycle,head_revision) VALUES (4,'active',0)";

class PermissionsTest : public scenario::ScenarioStoreTest {
 protected:
  std::string decide(const InteractionScope& scope, const InteractionPermission& permission) {
    return failure_of(authorize_permission(*db, scope, permission));
  }
};

// No record reads as an empty result, a version 1 record as its own variant type, and an unknown
// version as an access denial rather than an internal failure.
TEST_F(PermissionsTest, ReadsStoredRecordsOfEitherVersion) {
  seed({}, false);
  auto none = permissions::read(*db, NodeId::unchecked(scenario::interaction));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  sql(record(true, R"([{"kind":"navigate.add","nodeId":2}])", "1"));
  auto v1 = permissions::read(*db, NodeId::unchecked(scenario::interaction));
  ASSERT_TRUE(v1 && *v1);
  EXPECT_EQ(**v1, (InteractionPermissions{InteractionPermissionsV1{true, {add(2)}}}));

  // The first database already holds a record for interaction 4, so the version 3 record goes into
  // a fresh one.
  reopen("unreadable.sqlite3");
  seed({}, false);
  sql("INSERT INTO interaction_permissions VALUES (4,'{\"version\":\"3\",\"enabled\":true,\"permissions\":[]}')");
  EXPECT_EQ(failure_of(permissions::read(*db, NodeId::unchecked(scenario::interaction))),
            "access denied: Unsupported interaction permission description.");
}

// Unsealed completions are judged by their stored record.
TEST_F(PermissionsTest, LegacyAndRecordDecisions) {
  // The early cases vary the record, then the completion, then the node. From the stopped
  // completion on, an enabled record always lists the requested node, so the refusal must come
  // from the state being varied and not from an absent grant.
  const struct {
    const char* name;
    // May hold several statements, run in order after seeding.
    std::string setup;
    InteractionPermission permission;
    std::string result;
  } cases[] = {
      {"no record, navigate", active_state, add(2), not_authorized},
      {"no record, resolve", active_state, resolve(21), not_authorized},
      {"enabled record lists it",
       std::string(active_state) + ";" + record(true, R"([{"kind":"navigate.add","nodeId":2}])"), add(2), "<ok>"},
      {"version 1 record counts alike",
       std::string(active_state) + ";" + record(true, R"([{"kind":"navigate.add","nodeId":2}])", "1"), add(2), "<ok>"},
      {"disabled record lists it",
       std::string(active_state) + ";" + record(false, R"([{"kind":"navigate.add","nodeId":2}])"), add(2),
       not_authorized},
      {"other node listed", std::string(active_state) + ";" + record(true, R"([{"kind":"navigate.add","nodeId":3}])"),
       add(2), not_authorized},
      {"resolve granted",
       std::string(active_state) + ";" + record(true, R"([{"kind":"invoke.resolve","actionId":21}])"), resolve(21),
       "<ok>"},
      {"same id, other kind",
       std::string(active_state) + ";" + record(true, R"([{"kind":"navigate.add","nodeId":21}])"), resolve(21),
       not_authorized},
      {"unreadable record", std::string(active_state) + ";" + record(true, "7"), add(2),
       "access denied: Unsupported interaction permission description."},
      {"completion stopped",
       "INSERT INTO completion_states(interaction_node_id,lifecycle,head_revision,safe_reason) VALUES "
       "(4,'stopped',1,'halt');" +
           record(true, R"([{"kind":"navigate.add","nodeId":2}])"),
       add(2), not_authorized},
      {"no completion state", record(true, R"([{"kind":"navigate.add","nodeId":2}])"), add(2), not_authorized},
      {"user-interaction node",
       std::string(active_state) + ";" + record(true, R"([{"kind":"navigate.add","nodeId":1}])"), add(1), not_attached},
      {"draft node",
       std::string(active_state) + ";UPDATE nodes SET state='draft' WHERE id=2;" +
           record(true, R"([{"kind":"navigate.add","nodeId":2}])"),
       add(2), not_attached},
      {"node of an imported thread",
       std::string(active_state) +
           ";INSERT INTO graph_imports(import_id,source_sha256,thread_id,created_at) VALUES ('imp','x',99,'now');"
           "UPDATE nodes SET thread_id=99 WHERE id=2;" +
           record(true, R"([{"kind":"navigate.add","nodeId":2}])"),
       add(2), not_attached},
      {"attached node outside the scope",
       std::string(active_state) + ";UPDATE nodes SET project_id=8 WHERE id=2;" +
           record(true, R"([{"kind":"navigate.add","nodeId":2}])"),
       add(2), "access denied: node 2 is not readable by this interaction"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate file per case, legacy0.sqlite3, legacy1.sqlite3 and so on, keeps the updates of
    // one case out of the next.
    reopen(fmt::format("legacy{}.sqlite3", index++));
    // The `true` passed to seed grants nothing by itself at this point: the first two cases pass
    // it as well and are refused because no record is stored.
    seed({.context = true}, true);
    sql(c.setup);
    EXPECT_EQ(decide(acting(), c.permission), c.result);
  }
}

// Sealed completions are judged by their contract, whatever the record says.
TEST_F(PermissionsTest, SealedDecisions) {
  const struct {
    const char* name;
    bool enabled;
    // SQL applied after sealing, or empty for none. One case enables the record while the contract
    // lacks the grant, and the contract must win; another alters the interaction's detail, so its
    // input no longer matches the contract.
    const char* change;
    // Epoch 0 is the current one after sealing and 1 is stale; without a value the check does not
    // refuse.
    std::optional<std::uint64_t> epoch;
    InteractionPermission permission;
    std::string result;
  } cases[] = {
      {"contract grants the context target", true, "", std::nullopt, add(2), "<ok>"},
      {"contract grants the lease", true, "", std::nullopt, resolve(21), "<ok>"},
      {"contract grants with the current epoch", true, "", 0, add(3), "<ok>"},
      {"stale epoch", true, "", 1, add(2), "This completion broker generation is expired or terminal."},
      {"contract without the grant, record enabled behind its back", false,
       "DROP TRIGGER interaction_permissions_immutable;"
       "UPDATE interaction_permissions SET description=json_set(description,'$.enabled',json('true'))",
       std::nullopt, add(2), not_authorized},
      {"contract no longer proves", true, "UPDATE nodes SET detail='changed' WHERE id=4", std::nullopt, add(2),
       "access denied: CompletionContract input mismatch."},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reopen(fmt::format("sealed{}.sqlite3", index++));
    seed({.lease = true, .context = true, .input = true}, c.enabled);
    // Sealing must succeed before the change is applied. Done the other way round, the contract
    // would be built from the altered rows and there would be no mismatch to detect.
    ASSERT_EQ(failure_of(initialize_committed()), "<ok>");
    // Tests the first character, so an empty string runs no SQL.
    if (*c.change) sql(c.change);
    auto decided = authorize_permission(*db, acting(c.epoch), c.permission);
    std::string outcome = failure_of(decided);
    // A validation error is reduced to its bare message, as the stale epoch case expects. Other
    // errors keep the full text with the "access denied: " prefix.
    if (!decided) {
      if (const auto* issue = decided.error().get_if<GraphError::Validation>()) outcome = issue->message;
    }
    EXPECT_EQ(outcome, c.result);
  }
}

}  // namespace storage_permissions_test
}  // namespace vostrek::graph::storage
