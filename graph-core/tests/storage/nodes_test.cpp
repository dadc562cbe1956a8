/*
 * Exercises the node queries of the SQLite store: record reads, visibility, interaction scopes,
 * input identities, leases, and conversions that need no database. A typical test inserts rows
 * with the inherited helpers or raw SQL, calls a function in `nodes`, and compares the resulting
 * error text through failure_of or issue_of, so the wording of errors is pinned along with the
 * results. StoreLeaseTest builds on StoreNodesTest by publishing an invoke action that an
 * interaction can lease. Statement order inside a test matters, because later expectations rely on
 * rows and updates made earlier in the same database.
 */
#include "graph/storage/sqlite/nodes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/store_tables.h"

namespace vostrek::graph::storage {
namespace storage_nodes_test {

using testing::failure_of;
using testing::issue_of;
using testing::reader;

class StoreNodesTest : public testing::StoreTablesTest {};

// Every case writes one row holding an impossible value and expects the read to fail as an
// internal error. The cases share one database, so each uses its own id. Where a row has two bad
// values, the expected message shows which check runs first: authored detail '{' and artifact '['
// together must report the authored detail.
TEST_F(StoreNodesTest, StoredValuesThatOnlyDamageCanProduceAreInternal) {
  std::int64_t owner = interaction(std::nullopt, 1);
  struct Case {
    const char* name;
    const char* values;  // leased_action_id, authored_detail, artifact, state, owner
    // Kept as text because it is spliced into the INSERT, then parsed with stoll for the lookup.
    const char* id;
    // Only the start of the message. The JSON cases end in ": " because the parser's own
    // explanation follows and is not pinned.
    const char* expected;
  } cases[] = {
      {"id 0", "NULL,NULL,NULL,'draft',{owner}", "0", "graph engine failed: database returned an invalid node ID"},
      {"negative id", "NULL,NULL,NULL,'draft',{owner}", "-4",
       "graph engine failed: database returned an invalid node ID"},
      // The leased action is checked before the authored detail is read.
      {"leased action 0", "0,'{{',NULL,'draft',{owner}", "100",
       "graph engine failed: database returned an invalid action ID"},
      {"authored detail before artifact", "NULL,'{{','[',  'draft',{owner}", "101",
       "graph engine failed: stored authored Node Detail is invalid JSON: "},
      {"artifact", "NULL,NULL,'nope','draft',{owner}", "102", "graph engine failed: stored artifact is invalid JSON: "},
      {"state", "NULL,NULL,NULL,'Accepted',{owner}", "103", "graph engine failed: unknown record state Accepted"},
      {"owner", "NULL,NULL,NULL,'draft',-1", "104", "graph engine failed: database returned an invalid node ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each fragment is itself a format string, so a literal brace is written twice. With owner 1,
    // "0,'{{',NULL,'draft',{owner}" becomes "0,'{',NULL,'draft',1", which leaves a lone brace as
    // the broken JSON.
    std::string values = fmt::format(fmt::runtime(c.values), fmt::arg("owner", owner));
    damaged(
        fmt::format("INSERT INTO nodes(id,thread_id,kind,icon,title,detail,leased_action_id,authored_detail,"
                    "artifact,state,owner_interaction_id) VALUES ({},1,'concept','box','T','D',{})",
                    c.id, values));
    // For the two bad-id cases the substitute 1 merely gives `read` a value of the right type;
    // that result is replaced below before anything is checked.
    auto read = nodes::record(*db, NodeId::unchecked(std::stoll(c.id) > 0 ? std::stoll(c.id) : 1));
    if (std::stoll(c.id) <= 0) {
      // An id of 0 or less cannot be asked for; read it through a statement.
      read = nodes::fetch_optional(*db, fmt::format("SELECT {} FROM nodes WHERE id=?1", nodes::read_columns),
                                   std::stoll(c.id));
    }
    ASSERT_FALSE(read);
    // Cutting the message to the expected length makes this a prefix comparison. A message shorter
    // than expected is left whole by substr and so still fails to match.
    EXPECT_EQ(failure_of(read).substr(0, std::string(c.expected).size()), c.expected);
    EXPECT_EQ(read.error().kind(), GraphError::Kind::internal);
  }
}

// Covers four sources of a client key and owner: a stopped node with its own key, an imported node
// with a key in a separate table, a top-level interaction with neither key nor owner, and an id
// that has no row.
TEST_F(StoreNodesTest, RecordReadsImportedKeysAndEveryState) {
  std::int64_t owner = interaction(std::nullopt, 3);
  std::int64_t stopped = node(std::nullopt, 3, "stopped", owner, "portable");
  // The keys are stored with b before a on purpose, so the comparison below cannot depend on the
  // stored text.
  sql("UPDATE nodes SET authored_detail='{\"b\":1,\"a\":[2]}', artifact='{\"kind\":\"file\"}' WHERE id=" +
      std::to_string(stopped));
  std::int64_t imported_owner = interaction(std::nullopt, 4);
  std::int64_t imported = node(std::nullopt, 4, "accepted", imported_owner, "portable-2");
  sql("INSERT INTO graph_imports(import_id,source_sha256,thread_id,created_at) VALUES ('imp','x',4,'now')");
  // This node already has the key "portable-2" from its creation. The key recorded for the import
  // must win, so the read below expects "authored".
  sql(fmt::format("INSERT INTO imported_node_client_keys(node_id,import_id,client_key) VALUES ({},'imp','authored')",
                  imported));

  auto read = nodes::record(*db, NodeId::unchecked(stopped));
  // Two levels are tested: the outer value says whether the read worked, the inner one whether a
  // row was found.
  ASSERT_TRUE(read && *read) << failure_of(read);
  EXPECT_EQ((*read)->node.state, RecordState::stopped);
  EXPECT_EQ((*read)->node.client_key, "portable");
  // nlohmann::json compares objects by their keys and values, so the stored {"b":1,"a":[2]} equals
  // this literal despite the different order.
  EXPECT_EQ((*read)->node.authored_detail, nlohmann::json::parse(R"({"a":[2],"b":1})"));
  EXPECT_EQ((*read)->node.artifact, nlohmann::json::parse(R"({"kind":"file"})"));
  EXPECT_EQ((*read)->owner_interaction_id, NodeId::unchecked(owner));

  auto with_key = nodes::record(*db, NodeId::unchecked(imported));
  ASSERT_TRUE(with_key && *with_key) << failure_of(with_key);
  EXPECT_EQ((*with_key)->node.client_key, "authored");

  auto top = nodes::record(*db, NodeId::unchecked(owner));
  ASSERT_TRUE(top && *top);
  EXPECT_EQ((*top)->node.client_key, std::nullopt);
  EXPECT_EQ((*top)->owner_interaction_id, std::nullopt);

  auto missing = nodes::record(*db, NodeId::unchecked(999));
  // An id without a row is a successful read with an empty result, not an error. `visible` differs
  // here: it turns the same situation into "not found".
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// Pins who may read what. An accepted node is readable within the reader's scope, which is the
// thread for a reader without a project and the whole project otherwise. A draft is readable by
// the interaction that owns it, while a stopped node is refused even to its owner.
TEST_F(StoreNodesTest, VisibleFollowsScopeStateAndOwnership) {
  std::int64_t reader_node = interaction(std::nullopt, 1);
  // Shares thread 1 with the first reader, so when it is refused the draft, ownership is the sole
  // difference between the two.
  std::int64_t other_reader = interaction(std::nullopt, 1);
  std::int64_t project_reader = interaction(7, 2);
  std::int64_t own_draft = node(std::nullopt, 1, "draft", reader_node, "a");
  std::int64_t own_stopped = node(std::nullopt, 1, "stopped", reader_node, "b");
  std::int64_t accepted = node(std::nullopt, 1, "accepted", reader_node, "c");
  // Owned by reader_node but placed in thread 9, which shows that owning an accepted node does not
  // carry it across threads when there is no project.
  std::int64_t other_thread = node(std::nullopt, 9, "accepted", reader_node, "d");
  // Sits in thread 1 like the standalone reader. It must still be refused, because a matching
  // thread does not make up for a project the reader does not have.
  std::int64_t project_node = node(7, 1, "accepted", project_reader, "e");
  // Thread 5 differs from the project reader's thread 2; the shared project 7 alone makes it
  // readable.
  std::int64_t project_other_thread = node(7, 5, "accepted", project_reader, "f");

  auto standalone = reader(std::nullopt, 1, reader_node);
  auto other = reader(std::nullopt, 1, other_reader);
  auto in_project = reader(7, 2, project_reader);
  struct Case {
    const char* name;
    ReaderScope scope;
    std::int64_t id;
    const char* expected;  // "" when readable
  } cases[] = {
      {"own draft", standalone, own_draft, ""},
      {"another interaction's draft", other, own_draft, "access denied: node {} is not readable by this interaction"},
      {"own stopped node", standalone, own_stopped, "access denied: node {} is not readable by this interaction"},
      {"accepted", other, accepted, ""},
      {"projectless node of another thread", standalone, other_thread,
       "access denied: node {} is not readable by this interaction"},
      {"project node in own thread, reader without project", standalone, project_node,
       "access denied: node {} is not readable by this interaction"},
      {"project node of another thread", in_project, project_other_thread, ""},
      {"missing", standalone, 4242, "not found: node {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = nodes::visible(*db, c.scope, NodeId::unchecked(c.id));
    if (std::string_view(c.expected).empty()) {
      ASSERT_TRUE(read) << failure_of(read);
      EXPECT_EQ(read->id.value(), c.id);
    } else {
      // The expected text is a template that takes the case's own id, so the last case compares
      // against "not found: node 4242".
      EXPECT_EQ(failure_of(read), fmt::format(fmt::runtime(c.expected), c.id));
    }
  }
}

// A writer scope is granted only to an accepted user-interaction node without an owner. An owned
// node, a draft, another kind and an unused id are all refused with the same text, so the caller
// cannot tell which condition failed.
TEST_F(StoreNodesTest, InteractionScopeOnlyForAcceptedTopLevelInteractions) {
  std::int64_t top = interaction(3, 8);
  std::int64_t imported = interaction(std::nullopt, 9);
  // Added after the interaction in thread 9 and naming only the thread. The imported flag is thus
  // worked out from the thread when the scope is read, not stored with the node.
  sql("INSERT INTO graph_imports(import_id,source_sha256,thread_id,created_at) VALUES ('imp','x',9,'now')");
  std::int64_t owned = node(std::nullopt, 8, "accepted", top, "k");
  sql("INSERT INTO nodes(thread_id,kind,icon,title,detail,state) VALUES (8,'user-interaction','user','t','t','draft')");
  // Must be read before the next INSERT, which would replace the last id.
  std::int64_t draft = last_id();
  sql("INSERT INTO nodes(thread_id,kind,icon,title,detail,state) VALUES (8,'concept','user','t','t','accepted')");
  std::int64_t other_kind = last_id();

  auto scope = nodes::interaction_scope(*db, NodeId::unchecked(top));
  ASSERT_TRUE(scope) << failure_of(scope);
  // Compares the whole scope, which also proves that thread 8 is not taken for imported although
  // an import of thread 9 exists.
  EXPECT_EQ(*scope, (ReaderScope{.project = ProjectId::unchecked(3),
                                 .thread = ThreadId::unchecked(8),
                                 .interaction = NodeId::unchecked(top),
                                 .imported = false}));
  auto imported_scope = nodes::interaction_scope(*db, NodeId::unchecked(imported));
  ASSERT_TRUE(imported_scope) << failure_of(imported_scope);
  EXPECT_TRUE(imported_scope->imported);

  // The braced list needs one element type, so 777 is spelled as std::int64_t; a plain literal
  // would be an int and the type of the list could not be deduced.
  for (std::int64_t id : {owned, draft, other_kind, std::int64_t{777}}) {
    EXPECT_EQ(failure_of(nodes::interaction_scope(*db, NodeId::unchecked(id))),
              "access denied: graph writer requires an accepted user-interaction node")
        << id;
  }
  // Both rows are accepted, ownerless user interactions, so they get past the refusal above and
  // fail later, when project -2 and thread 0 are converted to ids.
  damaged(
      "INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state) VALUES "
      "(500,-2,8,'user-interaction','user','t','t','accepted'),(501,NULL,0,'user-interaction','user','t','t','accepted'"
      ")");
  EXPECT_EQ(failure_of(nodes::interaction_scope(*db, NodeId::unchecked(500))),
            "graph engine failed: database returned an invalid project ID");
  EXPECT_EQ(failure_of(nodes::interaction_scope(*db, NodeId::unchecked(501))),
            "graph engine failed: database returned an invalid thread ID");
}

// An input identity lets a repeated request find the interaction it created earlier. Reusing the
// identity is a conflict if either the scope or the content digest differs, and the issue names
// the field at fault.
TEST_F(StoreNodesTest, InputIdentityIsWrittenOnceAndGuardsReplays) {
  std::int64_t first = interaction(4, 2);
  ASSERT_TRUE(nodes::set_input_identity(*db, "ident", "sha256:v1:aa", NodeId::unchecked(first)));
  // A second write keeps the first identity silently.
  ASSERT_TRUE(nodes::set_input_identity(*db, "other", "sha256:v1:bb", NodeId::unchecked(first)));

  auto same =
      nodes::identified_interaction(*db, ProjectId::unchecked(4), ThreadId::unchecked(2), "ident", "sha256:v1:aa");
  ASSERT_TRUE(same && *same) << failure_of(same);
  EXPECT_EQ((*same)->node.id.value(), first);
  // Looks for the pair from the second write. An empty result without an error proves that this
  // write stored nothing, rather than replacing or adding to the first.
  auto unknown =
      nodes::identified_interaction(*db, ProjectId::unchecked(4), ThreadId::unchecked(2), "other", "sha256:v1:bb");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  // The digest matches here and only the project differs, so the conflict must be reported on
  // projectId.
  EXPECT_EQ(issue_of(nodes::identified_interaction(*db, std::nullopt, ThreadId::unchecked(2), "ident", "sha256:v1:aa")),
            "interaction_input_conflict projectId This interaction input identity belongs to a different project or "
            "standalone scope.");
  // The scope matches again and the digest differs in its last character, ab instead of aa, which
  // moves the conflict to inputDigest.
  EXPECT_EQ(issue_of(nodes::identified_interaction(*db, ProjectId::unchecked(4), ThreadId::unchecked(2), "ident",
                                                   "sha256:v1:ab")),
            "interaction_input_conflict inputDigest This interaction input identity was already used with different "
            "content.");
}

// A lease is a pair of values, the action and the source interaction. Both absent means no lease,
// and one without the other is reported as an internal failure instead of being read as no lease.
TEST_F(StoreNodesTest, InteractionLeaseReadsBothColumnsOrNone) {
  std::int64_t plain = interaction(std::nullopt, 1);
  auto none = nodes::interaction_lease(*db, NodeId::unchecked(plain));
  ASSERT_TRUE(none) << failure_of(none);
  EXPECT_FALSE(*none);
  std::int64_t owned = node(std::nullopt, 1, "accepted", plain, "k");
  // A node that is not an interaction gives "not found", which keeps it apart from an interaction
  // that simply has no lease.
  EXPECT_EQ(failure_of(nodes::interaction_lease(*db, NodeId::unchecked(owned))),
            fmt::format("not found: interaction node {}", owned));
  // Sets leased_action_id to 5 and leaves the source column out, which produces the half-filled
  // pair.
  damaged(
      "INSERT INTO nodes(id,thread_id,kind,icon,title,detail,state,leased_action_id) VALUES "
      "(300,1,'user-interaction','user','t','t','accepted',5)");
  EXPECT_EQ(failure_of(nodes::interaction_lease(*db, NodeId::unchecked(300))),
            "graph engine failed: interaction lease identity is only partially populated");
}

// A completion of `source` whose accepted root navigate action targets a
// layer that shows an accepted invoke action; returns the invoke's id.
struct Published {
  // Also the owner of every layer, node and action that publish() creates.
  std::int64_t source;
  std::int64_t invoke;
  std::int64_t layer;
};

class StoreLeaseTest : public StoreNodesTest {
 protected:
  // Builds the chain from the completion to its root action, the target layer and the invoke shown
  // there. Rows are inserted in dependency order, since each stores ids returned by earlier
  // inserts: the layer before the root action that targets it, the member node before its invoke,
  // and the completion last because it refers to the root.
  Published publish(std::optional<std::int64_t> project, std::int64_t thread) {
    std::int64_t source = interaction(project, thread, "question");
    std::int64_t target = layer(project, thread, "accepted", source, "L");
    // The last two arguments add a column name and its value to the helper's INSERT, which is why
    // both begin with a comma. They must list columns and values in the same order.
    std::int64_t root = action(project, thread, source, "navigate", "accepted", source, "root", ",target_layer_id",
                               fmt::format(",{}", target));
    std::int64_t member = node(project, thread, "accepted", source, "n");
    sql(fmt::format("INSERT INTO layer_nodes(layer_id,node_id,position) VALUES ({},{},0)", target, member));
    // This interaction_text is what a leased interaction later receives as its title and detail.
    std::int64_t invoke = action(project, thread, member, "invoke", "accepted", source, "call",
                                 ",interaction_text,reusable", ",'Canonical text',1");
    // Makes the invoke a member of the published layer. Without this row it would be refused as
    // action_not_in_source_completion, as the `hidden` action is in LeaseSourceRefusals.
    sql(fmt::format("INSERT INTO layer_actions(layer_id,action_id,position) VALUES ({},{},0)", target, invoke));
    sql(fmt::format("INSERT INTO completions(interaction_node_id,root_action_id) VALUES ({},{})", source, root));
    return {source, invoke, target};
  }
};

TEST_F(StoreLeaseTest, LeasedInteractionTakesTheCanonicalTextAndReplaysTheFirstNode) {
  auto published = publish(6, 1);
  InteractionLease lease{.action = ActionId::unchecked(published.invoke),
                         .source_interaction = NodeId::unchecked(published.source)};
  // The caller's text is passed but must be ignored in favour of the text stored on the leased
  // action.
  auto first = nodes::insert_interaction(*db, ProjectId::unchecked(6), ThreadId::unchecked(2), "caller text", lease);
  ASSERT_TRUE(first) << failure_of(first);
  EXPECT_EQ(first->title, "Canonical text");
  EXPECT_EQ(first->detail, "Canonical text");
  EXPECT_EQ(first->leased_action_id, ActionId::unchecked(published.invoke));

  // Thread and text both differ from the first call, yet the whole node must be equal. The lease
  // alone identifies the replay, and the first node comes back unchanged, still in its own thread.
  auto again = nodes::insert_interaction(*db, ProjectId::unchecked(6), ThreadId::unchecked(3), "x", lease);
  ASSERT_TRUE(again) << failure_of(again);
  EXPECT_EQ(*again, *first);

  // In the same project as the real source, so the refusal comes from the action already being
  // leased through another source and not from the scope.
  std::int64_t stranger = interaction(6, 1);
  InteractionLease foreign{.action = lease.action, .source_interaction = NodeId::unchecked(stranger)};
  EXPECT_EQ(issue_of(nodes::insert_interaction(*db, ProjectId::unchecked(6), ThreadId::unchecked(2), "x", foreign)),
            "invocation_action_already_leased invocation.sourceActionId This invoke action already leased a result "
            "interaction from a different source completion.");
}

// Walks through the refusals by changing one thing at a time. The order matters: the final checks
// update the published invoke itself, so the earlier ones have to run while it is still accepted
// and unresolved.
TEST_F(StoreLeaseTest, LeaseSourceRefusals) {
  auto standalone = publish(std::nullopt, 1);
  // Takes plain numbers and returns the issue text, or "<ok>" when the source is accepted.
  // `replay` tells the validation that the lease is being repeated.
  auto check = [&](std::optional<std::int64_t> project, std::int64_t thread, std::int64_t source, std::int64_t action,
                   bool replay) {
    return issue_of(nodes::validate_lease_source(
        *db, project ? std::optional<ProjectId>(ProjectId::unchecked(*project)) : std::nullopt,
        ThreadId::unchecked(thread), NodeId::unchecked(source), ActionId::unchecked(action), replay));
  };
  // The source lives in thread 1 without a project, so a result in thread 2 cannot see it.
  EXPECT_EQ(check(std::nullopt, 2, standalone.source, standalone.invoke, false),
            "incompatible_invocation_scope invocation.sourceInteractionNodeId The invocation source is outside the "
            "result interaction's graph visibility scope.");
  // An interaction in the right thread but without a completion, so it has published nothing.
  std::int64_t loose = interaction(std::nullopt, 1);
  EXPECT_EQ(check(std::nullopt, 1, loose, standalone.invoke, false),
            "invalid_invocation_source invocation The invocation source must identify a terminal completion or "
            "provider-recursion-enabled active current and its published action.");
  // Accepted, of the right kind and naming the published layer as its source layer, but with no
  // layer_actions row. Naming the layer is not enough to be a member of it.
  std::int64_t hidden = action(std::nullopt, 1, standalone.source, "invoke", "accepted", standalone.source, "hidden",
                               ",source_layer_id,interaction_text", fmt::format(",{},'t'", standalone.layer));
  EXPECT_EQ(check(std::nullopt, 1, standalone.source, hidden, false),
            "action_not_in_source_completion invocation.sourceActionId The source action is not a member of that "
            "interaction's published presentation.");
  std::int64_t target = layer(std::nullopt, 1, "accepted", standalone.source, "T2");
  // Giving the invoke a target layer is what marks it as resolved. A new lease is then refused,
  // while the same call with replay set still passes.
  sql(fmt::format("UPDATE actions SET target_layer_id={} WHERE id={}", target, standalone.invoke));
  EXPECT_EQ(check(std::nullopt, 1, standalone.source, standalone.invoke, false),
            "resolved_invocation_action invocation.sourceActionId The source invoke action is already resolved.");
  EXPECT_EQ(check(std::nullopt, 1, standalone.source, standalone.invoke, true), "<ok>");
  // The target layer stays set from the step above. Replay excuses a resolved action but not one
  // that has left the accepted state.
  sql(fmt::format("UPDATE actions SET state='stopped' WHERE id={}", standalone.invoke));
  EXPECT_EQ(check(std::nullopt, 1, standalone.source, standalone.invoke, true),
            "invalid_invocation_action invocation.sourceActionId The source action must be an accepted invoke action.");
}

TEST(NodeConversionsTest, ListsStopAtTheFirstBadRow) {
  // One bad id fails the whole list: the valid 3 in front is not returned as a partial result.
  EXPECT_EQ(failure_of(nodes::valid_thread_ids({3, -1, 0})),
            "graph engine failed: database returned an invalid thread ID");
  auto ok = nodes::valid_thread_ids({3, 5});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);

  std::vector<NodeRow> rows(3);
  // Ids run from 1 to 3, because a 0 would fail on the id before the state is looked at. Only the
  // last row is then given a bad state, so two good rows precede the failure.
  for (int i = 0; i < 3; ++i) rows[i] = NodeRow{.id = i + 1, .kind = "k", .state = "accepted"};
  rows[2].state = "gone";
  EXPECT_EQ(failure_of(convert_nodes(rows)), "graph engine failed: unknown record state gone");

  // The artifact is valid JSON, which leaves the id as the only possible cause of the failure.
  EXPECT_EQ(failure_of(convert_draft_artifacts({{.id = 0, .artifact = "{}"}})),
            "graph engine failed: invalid node id 0");
  // Here the id is valid and the artifact is not. The message must name node 7, and only its start
  // is compared because the parser's text follows.
  auto artifact = convert_draft_artifacts({{.id = 7, .artifact = "x"}});
  EXPECT_TRUE(failure_of(artifact).starts_with("graph engine failed: node 7 artifact is not JSON: "))
      << failure_of(artifact);
}

TEST(NodeConversionsTest, DraftNodeIsADraftWithoutLease) {
  NodeDraft draft{.client_key = "k", .kind = "concept", .icon = "box", .title = "T", .detail = "D"};
  GraphNode node = draft_node(NodeId::unchecked(4), draft, std::nullopt, std::nullopt);
  EXPECT_EQ(node.state, RecordState::draft);
  EXPECT_EQ(node.authored_detail, std::nullopt);
  EXPECT_EQ(node.leased_action_id, std::nullopt);
  EXPECT_EQ(node.client_key, "k");
  // The authored detail goes in as JSON text and is expected back parsed, whereas the last
  // argument is already a JSON value.
  GraphNode detailed = draft_node(NodeId::unchecked(4), draft, std::string(R"({"a":1})"), nlohmann::json{{"x", 1}});
  EXPECT_EQ(detailed.authored_detail, nlohmann::json::parse(R"({"a":1})"));
}

}  // namespace storage_nodes_test
}  // namespace vostrek::graph::storage
