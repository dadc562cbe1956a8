// The graph reads around what an agent looks at, from outside: neighbours,
// an action's invocations, the thread's history and an earlier
// interaction's input. One conversation is set up once (through the
// routes where they exist, with SQL for the rest) and every reader asks
// about every kind of thing in it: its own drafts, another interaction's
// drafts, other threads and projects, an imported thread, leased and
// durably invoked children.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/authoring_server.h"
#include "fixtures/control_call.h"
#include "fixtures/store_file.h"
#include "graph-core/tests/fixtures/published_completion.h"
#include "graph/model/live_answer.h"

namespace vostrek::graph_server {
namespace routes_neighbours_neighbours_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::control_call;
using testing::finding;
using testing::refusal;

// Rows written without an explicit thread land here, so both ordinary readers share this thread
// with the published completion. Rows in threads 71, 72, 75, 80, 81 and 90 exist to be told apart
// from it.
constexpr std::int64_t thread = 70;
// A token picks the reader of a case: SetUp mints one for each of caller_, other_, project_caller_
// and expired_, and a case names its reader only through the token it sends.
constexpr std::string_view caller_token = "caller-token";
constexpr std::string_view other_token = "other-token";
constexpr std::string_view project_token = "project-token";
constexpr std::string_view expired_token = "expired-token";

// Going through the JSON library adds the surrounding quotes and escapes quotes or backslashes
// inside, so the result can be placed straight into an expected body.
std::string quoted(std::string_view text) { return Json(std::string(text)).dump(); }
// A missing value becomes the bare word null, without quotes, because expected bodies are compared
// as text.
std::string nullable(std::optional<std::int64_t> value) { return value ? std::to_string(*value) : "null"; }

// A content node as the neighbour read answers it: members by name.
std::string content(std::int64_t id, std::string_view key) {
  // The fixed detail, icon and title must match what the insert helpers in this fixture write.
  // Bodies are compared byte for byte, so a change of spacing or member order here fails the cases
  // that use it. Doubled braces are how fmt writes one literal brace.
  return fmt::format(R"({{"clientKey":{},"detail":"D","icon":"box","id":{},"kind":"concept","leasedActionId":null,)"
                     R"("state":"accepted","title":"T"}})",
                     quoted(key), id);
}

// An interaction node leased from `action`, as written by `leased`.
std::string leased_interaction(std::int64_t id, std::int64_t action) {
  // There is no clientKey member at all, not even a null one: the row written by `lease` sets no
  // client key, and the expected answer then leaves the member out.
  return fmt::format(
      R"({{"detail":"Run the report","icon":"user","id":{},"kind":"user-interaction","leasedActionId":{},)"
      R"("state":"accepted","title":"Run the report"}})",
      id, action);
}

// A completion as its initialisation leaves it, members by name.
std::string fresh_state(std::int64_t id) {
  // The state is spelled out in full so that it can be embedded in an invocation's answer. It
  // holds only while the child has done nothing: revision 0, no layers and lifecycle active.
  return fmt::format(
      R"({{"completionId":{},"currentLayerId":null,"finalLayerId":null,"headRevision":0,"lifecycle":"active",)"
      R"("safeReason":null,"temporalFeatures":{{"configVersion":1,"invokeResolution":false,"projectionUi":false,)"
      R"("providerRecursion":false,"rootCurrentWrite":false,"schemaRead":false}}}})",
      id);
}

// The list must already be in the order the route answers, by ascending id. An empty list gives
// {"nodes":[]}, the answer of a readable node with nothing to follow.
std::string nodes(const std::vector<std::string>& listed) {
  return fmt::format(R"({{"nodes":[{}]}})", fmt::join(listed, ","));
}

// History entries keep a fixed member order that is not alphabetical, unlike the node answers
// above. A missing lifecycle stands for an interaction without a completion, such as a leased one.
std::string entry(std::int64_t id, std::optional<std::string_view> lifecycle, std::optional<std::int64_t> current,
                  std::optional<std::int64_t> returned, std::optional<std::int64_t> parent,
                  std::optional<std::int64_t> source) {
  return fmt::format(
      R"({{"interactionNodeId":{},"lifecycle":{},"currentLayerId":{},"returnedLayerId":{},"parentNodeId":{},)"
      R"("sourceCompletionId":{}}})",
      id, lifecycle ? quoted(*lifecycle) : "null", nullable(current), nullable(returned), nullable(parent),
      nullable(source));
}

// Leave `next` out for the last page, which answers null. Otherwise it is the id of the last entry
// on the page, to be sent back as beforeNodeId.
std::string page(const std::vector<std::string>& entries, std::optional<std::int64_t> next = std::nullopt) {
  return fmt::format(R"({{"entries":[{}],"nextBeforeNodeId":{}}})", fmt::join(entries, ","), nullable(next));
}

// This is the 403 body for something that exists but is closed to the reader. `what` is "node" or
// "action" and shows which of the two checks refused.
std::string not_readable(std::string_view what, std::int64_t id) {
  return refusal("forbidden", fmt::format("{} {} is not readable by this interaction", what, id));
}

// One request and its complete expected answer. The token is a view, so what it points at has to
// outlive the case; the constants above and string literals do.
struct Case {
  std::string name;
  // No value means the request is sent without a token, which differs from sending an unknown one:
  // the first is answered "unauthorized", the second "invalid_capability".
  std::optional<std::string_view> token;
  std::string target;
  int status;
  // The entire body, compared for equality and not searched for a fragment.
  std::string answer;
};

// GoogleTest builds a new fixture object and runs SetUp for each test, so a test may edit rows, as
// the history and token tests do, without disturbing the others. Ids are kept from the inserts and
// never written as fixed numbers.
class NeighbourReads : public ::testing::Test {
 protected:
  // The order of the inserts matters beyond the references between rows. History is listed by
  // descending id, so creating source, caller, other, the leased interactions and then the called
  // children fixes the order the history test expects. Moving a step can change expected pages.
  void SetUp() override {
    // A fatal failure here keeps GoogleTest from running the test body, so a server that did not
    // start is reported once with its own stderr instead of as many failed requests.
    ASSERT_FALSE(at_.server.ready_line.empty()) << at_.server.process->read_stderr_to_end(1s);
    const std::string db = at_.database();
    // `insert` hands back the new row's id for later references; `run` is for writes whose id
    // nobody needs.
    auto insert = [&](std::string_view sql) { return testing::insert_row(db, sql); };
    auto run = [&](std::string_view sql) { testing::write_sql(db, sql); };
    // This comes first because the rows below refer to its source interaction, layer, nodes and
    // the `run` action.
    p_ = vostrek::testing::publish_completion(insert, run, std::nullopt, thread);

    // Both readers sit in the same thread, so where their answers differ the cause is who owns a
    // draft or who is asking, not the thread.
    caller_ = at_.interaction(thread);
    other_ = at_.interaction(thread);
    at_.mint(caller_, caller_token);
    at_.mint(other_, other_token);
    // The project reader lives in project 7, thread 80. The request asks for no capability,
    // because its token is minted below under the known name the cases use.
    const auto project = control_call(at_.server, "POST", "/api/control/interactions",
                                      R"({"projectId":7,"threadId":80,"text":"Draw it","mintCapability":false})");
    ASSERT_TRUE(project && project->status == 200);
    project_caller_ = Json::parse(project->body)["node"]["id"].get<std::int64_t>();
    at_.mint(project_caller_, project_token);
    // A thread of its own keeps this interaction out of the history pages of thread 70.
    expired_ = at_.interaction(75);
    at_.mint(expired_, expired_token);
    // The epoch is raised after the token was minted, so the token still belongs to the earlier
    // epoch. That is the "replaced epoch" case of the last test.
    run(
        fmt::format("UPDATE completion_authorities SET authority_epoch=authority_epoch+1 WHERE "
                    "interaction_node_id={}",
                    expired_));

    // Title, detail, icon and kind are constant so that `content` can predict the answer from the
    // id and the client key alone.
    auto node = [&](std::string_view state, std::int64_t owner, std::string_view key, std::int64_t in_thread = thread) {
      return insert(fmt::format(
          "INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) "
          "VALUES (NULL,{},'concept','box','T','D','{}',{},'{}')",
          in_thread, state, owner, key));
    };
    // The smaller id goes to left_id whichever way round the caller names the ends. For example,
    // edge(lease_only_, p_.other_node) stores the older other_node on the left.
    auto edge = [&](std::int64_t a, std::int64_t b, std::string_view state, std::int64_t owner,
                    std::int64_t in_thread = thread) {
      // The counter gives every edge its own client key. Being static, it keeps counting across
      // the tests of one process instead of starting again at e1.
      static int keys = 0;
      run(
          fmt::format("INSERT INTO edges(project_id,thread_id,left_id,right_id,state,owner_interaction_id,client_key) "
                      "VALUES (NULL,{},{},{},'{}',{},'e{}')",
                      in_thread, std::min(a, b), std::max(a, b), state, owner, ++keys));
    };
    // Each leased action yields one interaction.
    auto lease = [&](std::int64_t action) {
      // The row names both the leased action and the source interaction, and the history later
      // answers that source as sourceCompletionId. No completion is written for it, hence the null
      // lifecycle there.
      return insert(fmt::format(
          "INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state,leased_action_id,"
          "lease_source_interaction_id) VALUES (NULL,{},'user-interaction','user','Run the report','Run the report',"
          "'accepted',{},{})",
          thread, action, p_.source));
    };
    // These four nodes each stand for one reason to be left out or refused: the caller's draft,
    // another's draft, a stopped node, and an accepted node reachable only by an edge of another
    // thread.
    own_draft_ = node("draft", caller_, "mine");
    other_draft_ = node("draft", other_, "theirs");
    stopped_ = node("stopped", p_.source, "gone");
    far_ = node("accepted", p_.source, "far");
    // A second invoke action, carried by the other published node, gives lease_and_edge_ a lease
    // that leads to the same node as its edge.
    second_run_ = insert(fmt::format(
        "INSERT INTO actions(project_id,thread_id,owner_interaction_id,state,source_node_id,kind,label,client_key,"
        "interaction_text) VALUES (NULL,{},{},'accepted',{},'invoke','Again','again','Run the report')",
        thread, p_.source, p_.other_node));
    // This lease leads to p_.node, while its edge below leads to p_.other_node. The two links
    // therefore have different ends, and both nodes must show up as neighbours.
    lease_only_ = lease(p_.run);
    lease_and_edge_ = lease(second_run_);
    edge(p_.node, p_.other_node, "accepted", p_.source);
    // The caller can read both ends, so the draft state of the edge is the one thing that keeps it
    // from being followed.
    edge(p_.node, own_draft_, "draft", caller_);
    // Here the edge is accepted and in the right thread, so the stopped state of the far end
    // decides.
    edge(p_.node, stopped_, "accepted", p_.source);
    // far_ itself is in thread 70; only the edge carries thread 71. The case thus tests the edge's
    // own thread and not that of its ends.
    edge(p_.other_node, far_, "accepted", p_.source, 71);
    edge(lease_only_, p_.other_node, "accepted", p_.source);
    // The action of this interaction also sits on p_.other_node, so the same neighbour is reached
    // twice and must be answered once.
    edge(lease_and_edge_, p_.other_node, "accepted", p_.source);

    // Two children of the published invoke action, called by the user.
    for (std::string_view key : {"first", "second"}) {
      // Different invocation keys on the same action give two separate children. Going through the
      // route leaves the server to write the snapshot and completion that later tests compare.
      const auto prepared = control_call(
          at_.server, "POST", "/api/control/durable-invocations/prepare",
          fmt::format(R"({{"sourceInteractionNodeId":{},"presentingLayerId":{},"actionId":{},"invocationKey":"{}"}})",
                      p_.source, p_.layer, p_.run, key));
      ASSERT_TRUE(prepared && prepared->status == 200) << (prepared ? prepared->body : "no answer");
      // The order is relied on later: children_[0] belongs to key "first" and has the smaller id.
      children_.push_back(Json::parse(prepared->body)["interactionNode"]["id"].get<std::int64_t>());
    }
    // The caller's own draft invoke action, called once by the caller: a
    // nested child nobody else may see yet.
    own_invoke_ = insert(fmt::format(
        "INSERT INTO actions(project_id,thread_id,owner_interaction_id,state,source_node_id,kind,label,client_key,"
        "interaction_text) VALUES (NULL,{},{},'draft',{},'invoke','Ask','ask','Ask a helper')",
        thread, caller_, own_draft_));
    // Every called child has its completion from the start.
    own_child_ = at_.interaction(thread);
    at_.mint(own_child_, "nested-token");
    // The completion is named by its interaction's node id, so caller_ serves as
    // source_completion_id. The snapshot is only {"label":"Ask"}, and the invocations route is
    // expected to return it as stored, without filling in members.
    own_invocation_ = insert(fmt::format(
        "INSERT INTO durable_invocations(source_completion_id,source_action_id,parent_node_id,invocation_key,"
        "action_snapshot,child_interaction_node_id) VALUES ({},{},{},'nested','{{\"label\":\"Ask\"}}',{})",
        caller_, own_invoke_, own_draft_, own_child_));
    // Its source node is the published one, which the caller may read. The refusal must then come
    // from the draft action itself and name the action, unlike own_invoke_, whose source node is
    // already closed to others.
    other_action_ = insert(fmt::format(
        "INSERT INTO actions(project_id,thread_id,owner_interaction_id,state,source_node_id,kind,label,client_key,"
        "interaction_text) VALUES (NULL,{},{},'draft',{},'invoke','Ask','theirs','Ask them')",
        thread, other_, p_.node));
    // Again on a readable node, so that the stopped state of the action is what refuses it.
    stopped_action_ = insert(fmt::format(
        "INSERT INTO actions(project_id,thread_id,owner_interaction_id,state,source_node_id,kind,label,client_key,"
        "interaction_text) VALUES (NULL,{},{},'stopped',{},'invoke','Ask','old','Ask again')",
        thread, p_.source, p_.node));

    // A conversation imported into thread 72, written as the import leaves it.
    run("INSERT INTO graph_imports(import_id,source_sha256,project_id,thread_id,created_at) VALUES "
        "('imported','sha',NULL,72,'2026-01-01T00:00:00Z')");
    imported_interaction_ = insert(
        "INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state) VALUES "
        "(NULL,72,'user-interaction','user','Old','Old','accepted')");
    // Owned by the imported interaction and accepted, so nothing but its thread separates it from
    // the nodes the caller can read.
    imported_node_ = node("accepted", imported_interaction_, "old", 72);
    imported_action_ = insert(fmt::format(
        "INSERT INTO actions(project_id,thread_id,owner_interaction_id,state,source_node_id,kind,label,client_key,"
        "interaction_text) VALUES (NULL,72,{0},'accepted',{1},'invoke','Redo','redo','Redo it')",
        imported_interaction_, imported_node_));
  }

  // Status and body are soft checks, so one wrong case does not hide the next. A missing answer
  // ends this function, but not the test that called it, which goes on after the call.
  void expect(const std::vector<Case>& cases) const {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto answer = at_.call("GET", c.target, c.token);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->body, c.answer);
    }
  }

  // Holds the server the cases call and names the database file that the direct SQL writes to, so
  // both work on the same data.
  testing::AuthoringServer at_{};
  vostrek::testing::PublishedCompletion p_;
  std::int64_t caller_ = 0, other_ = 0, project_caller_ = 0, expired_ = 0;
  std::int64_t second_run_ = 0;
  std::int64_t own_draft_ = 0, other_draft_ = 0, stopped_ = 0, far_ = 0, lease_only_ = 0, lease_and_edge_ = 0;
  // The user's two calls of p_.run, in the order they were made.
  std::vector<std::int64_t> children_;
  std::int64_t own_invoke_ = 0, own_child_ = 0, own_invocation_ = 0, other_action_ = 0, stopped_action_ = 0;
  std::int64_t imported_interaction_ = 0, imported_node_ = 0, imported_action_ = 0;
};

// The route refuses in three ways: 400 for an id that is not positive, 404 for a node that does
// not exist, and 403 for one that exists but is closed to this reader. An imported or foreign node
// falls under 403 here, whereas the invocations route answers 404 for such actions.
TEST_F(NeighbourReads, EachReaderSeesTheNeighboursItMayRead) {
  const auto& p = p_;
  auto at = [](std::int64_t id) { return fmt::format("/api/graph/nodes/{}/neighbors", id); };
  // Leases are followed one way only: lease_only_ answers p.node, yet p.node does not answer
  // lease_only_. The leased interactions appear under p.other_node because edges join them to it.
  expect({
      // Draft edges, stopped nodes and edges of another thread are not followed.
      {"a published node", caller_token, at(p.node), 200, nodes({content(p.other_node, "second")})},
      {"its neighbour", caller_token, at(p.other_node), 200,
       nodes({content(p.node, "first"), leased_interaction(lease_only_, p.run),
              leased_interaction(lease_and_edge_, second_run_)})},
      // The node carrying the leased action comes in at its place by id,
      // once even when an edge joins the two as well.
      {"a leased interaction", caller_token, at(lease_only_), 200,
       nodes({content(p.node, "first"), content(p.other_node, "second")})},
      {"a leased interaction with an edge", caller_token, at(lease_and_edge_), 200,
       nodes({content(p.other_node, "second")})},
      {"the caller's draft", caller_token, at(own_draft_), 200, nodes({})},
      {"the same draft for another interaction", other_token, at(own_draft_), 403, not_readable("node", own_draft_)},
      {"another interaction's draft", caller_token, at(other_draft_), 403, not_readable("node", other_draft_)},
      {"a stopped node", caller_token, at(stopped_), 403, not_readable("node", stopped_)},
      {"a node of an imported thread", caller_token, at(imported_node_), 403, not_readable("node", imported_node_)},
      {"a node of another project's reader", project_token, at(p.node), 403, not_readable("node", p.node)},
      {"no such node", caller_token, at(999999), 404, refusal("not_found", "node 999999")},
      {"a zero id, before the token", std::nullopt, at(0), 400, "Invalid URL: NodeId must be a positive integer"},
  });
}

TEST_F(NeighbourReads, AProjectReaderFollowsTheProjectsEdgesAcrossItsThreads) {
  const std::string db = at_.database();
  // These nodes carry project 7, unlike those of SetUp, whose project is NULL.
  auto node = [&](std::int64_t in_thread, std::string_view key) {
    return testing::insert_row(
        db, fmt::format("INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,"
                        "client_key) VALUES (7,{},'concept','box','T','D','accepted',{},'{}')",
                        in_thread, project_caller_, key));
  };
  // The reader is in thread 80, so hub and stray lie in another thread of its project. The three
  // are created in this order, which gives hub the smallest id and lets the edges below store it
  // as left_id.
  const std::int64_t hub = node(81, "hub"), near = node(80, "near"), stray = node(81, "stray");
  // The project's edge joins threads; an edge written without the project
  // is outside the reader's scope although both its nodes are inside.
  testing::write_sql(db, fmt::format("INSERT INTO edges(project_id,thread_id,left_id,right_id,state,"
                                     "owner_interaction_id,client_key) VALUES (7,81,{0},{1},'accepted',{3},'p1'),"
                                     "(NULL,81,{0},{2},'accepted',{3},'p2')",
                                     hub, near, stray, project_caller_));
  const auto at = [](std::int64_t id) { return fmt::format("/api/graph/nodes/{}/neighbors", id); };
  // The node answer names neither project nor thread, so it has the same shape as `content`. The
  // key is inserted without escaping, which suits the plain words used here.
  const auto in_project = [](std::int64_t id, std::string_view key) {
    return fmt::format(R"({{"clientKey":"{}","detail":"D","icon":"box","id":{},"kind":"concept","leasedActionId":null,)"
                       R"("state":"accepted","title":"T"}})",
                       key, id);
  };
  // Both directions of the joining edge are asked for, hub to near and near to hub. The stray node
  // is readable but answers an empty list, because its one edge has no project.
  expect({
      {"the hub", project_token, at(hub), 200, nodes({in_project(near, "near")})},
      {"the node of the reader's own thread", project_token, at(near), 200, nodes({in_project(hub, "hub")})},
      {"the stray node", project_token, at(stray), 200, nodes({})},
      {"the hub from a reader without the project", caller_token, at(hub), 403, not_readable("node", hub)},
  });
}

// Actions outside the reader's thread or project are answered 404, as if they did not exist. Those
// inside it but in the wrong state or owned by another interaction's draft get 403.
TEST_F(NeighbourReads, EachReaderSeesTheInvocationsOfActionsItMayRead) {
  const auto& p = p_;
  auto at = [](std::int64_t id) { return fmt::format("/api/graph/actions/{}/invocations", id); };
  // The user's two calls of the published action, oldest first, each with
  // its child's completion as it stands.
  const auto called = [&](std::string_view key, std::int64_t child) {
    // The prepare step kept only the child's id, so the invocation's own id is looked up by its
    // key.
    const std::int64_t id = testing::read_integer(
        at_.database(), fmt::format("SELECT id FROM durable_invocations WHERE invocation_key='{}'", key));
    // Numbered placeholders let one id fill several places: {0} is the action in both snapshot and
    // record, {1} is both the presenting and the source layer, {2} is the node carrying the action
    // and also the parent, and {3} is the child.
    return fmt::format(
        R"({{"actionSnapshot":{{"actionId":{0},"activator":"human","description":null,"icon":null,)"
        R"("instruction":"Run the report","label":"Run","presentingLayerId":{1},"sourceLayerId":{1},)"
        R"("sourceNodeId":{2},"state":"accepted","variant":"pill"}},"childInteractionNodeId":{3},"id":{4},)"
        R"("invocationKey":"{5}","parentNodeId":{2},"sourceActionId":{0},"sourceCompletionId":{6},"state":{7}}})",
        p.run, p.layer, p.node, child, id, key, p.source, fresh_state(child));
  };
  // One text serves both readers of the thread, since nothing in the answer depends on who asks.
  const std::string published =
      fmt::format(R"({{"invocations":[{},{}]}})", called("first", children_[0]), called("second", children_[1]));
  expect({
      {"a published invoke action", caller_token, at(p.run), 200, published},
      {"the same for another reader of the thread", other_token, at(p.run), 200, published},
      {"the caller's own draft invoke action", caller_token, at(own_invoke_), 200,
       fmt::format(R"({{"invocations":[{{"actionSnapshot":{{"label":"Ask"}},"childInteractionNodeId":{},"id":{},)"
                   R"("invocationKey":"nested","parentNodeId":{},"sourceActionId":{},"sourceCompletionId":{},)"
                   R"("state":{}}}]}})",
                   own_child_, own_invocation_, own_draft_, own_invoke_, caller_, fresh_state(own_child_))},
      // Its source node is the caller's draft: that refusal comes first.
      {"the caller's draft action for another interaction", other_token, at(own_invoke_), 403,
       not_readable("node", own_draft_)},
      {"another interaction's draft action", caller_token, at(other_action_), 403,
       not_readable("action", other_action_)},
      {"a stopped action", caller_token, at(stopped_action_), 403, not_readable("action", stopped_action_)},
      {"an action never invoked", caller_token, at(p.pick), 200, R"({"invocations":[]})"},
      {"an action of an imported thread", caller_token, at(imported_action_), 404,
       refusal("not_found", fmt::format("action {}", imported_action_))},
      {"an action outside another project's reader", project_token, at(p.run), 404,
       refusal("not_found", fmt::format("action {}", p.run))},
      {"no such action", caller_token, at(999999), 404, refusal("not_found", "action 999999")},
      {"a negative id, before the token", std::nullopt, at(-4), 400,
       "Invalid URL: ActionId must be a positive integer"},
  });
}

// History lists the other interactions of the reader's thread, newest first, and leaves out the
// reader itself: caller_ is missing from its own list but present in other_'s.
TEST_F(NeighbourReads, EachReaderListsTheHistoryItMaySee) {
  const auto& p = p_;
  const std::string db = at_.database();
  const std::int64_t first = children_[0], second = children_[1];
  // The parent is taken from the row the server wrote when preparing the call. Both children come
  // from the same action, so one lookup serves for both.
  const std::int64_t called_from =
      testing::read_integer(db, fmt::format("SELECT parent_node_id FROM durable_invocations WHERE "
                                            "child_interaction_node_id={}",
                                            first));
  const auto child = [&](std::int64_t id) {
    return entry(id, "active", std::nullopt, std::nullopt, called_from, p.source);
  };
  // A lease has a source but no parent node and no completion, so the lifecycle is null while
  // sourceCompletionId is set.
  const auto leased = [&](std::int64_t id) {
    return entry(id, std::nullopt, std::nullopt, std::nullopt, std::nullopt, p.source);
  };
  // An interaction that nobody called or leased: its completion is active, but parent and source
  // are both null.
  const auto interaction = [&](std::int64_t id) {
    return entry(id, "active", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  };
  // The published completion's scope was made by the user's invocations.
  const std::string source = entry(p.source, "active", std::nullopt, p.layer, std::nullopt, std::nullopt);
  // The parent is the caller's draft node, and the caller is the source. Another reader cannot see
  // that draft action, which is why the entry is missing from its list.
  const std::string nested = entry(own_child_, "active", std::nullopt, std::nullopt, own_draft_, caller_);
  const std::string history = "/api/graph/history";
  const std::string query_refused = "Failed to deserialize query string: ";
  // Cursors are exclusive. With limit=2 the first page is own_child_ and second, and answers
  // second as the next cursor; the following page then starts at first. Checks run in a fixed
  // order: the query must parse (400), then the token (401), the cursor (422) and the limit (422).
  // So limit=0 parses and gets 422, while limit=-1 fails as text and gets 400.
  expect({
      {"the caller sees its own nested child", caller_token, history, 200,
       page({nested, child(second), child(first), leased(lease_and_edge_), leased(lease_only_), interaction(other_),
             source})},
      {"another reader does not, and sees the caller", other_token, history, 200,
       page({child(second), child(first), leased(lease_and_edge_), leased(lease_only_), interaction(caller_), source})},
      {"a reader alone in its project's thread", project_token, history, 200, page({})},
      {"a page of two", caller_token, history + "?limit=2", 200, page({nested, child(second)}, second)},
      {"the page after it", caller_token, fmt::format("{}?limit=2&beforeNodeId={}", history, second), 200,
       page({child(first), leased(lease_and_edge_)}, lease_and_edge_)},
      {"the caller's own id as cursor", caller_token, fmt::format("{}?beforeNodeId={}", history, caller_), 200,
       page({source})},
      {"fifty is the largest page", caller_token, history + "?limit=50", 200,
       page({nested, child(second), child(first), leased(lease_and_edge_), leased(lease_only_), interaction(other_),
             source})},
      {"a hidden child as cursor", other_token, fmt::format("{}?beforeNodeId={}", history, own_child_), 404,
       refusal("not_found", fmt::format("thread interaction {}", own_child_))},
      {"an imported interaction as cursor", caller_token,
       fmt::format("{}?beforeNodeId={}", history, imported_interaction_), 404,
       refusal("not_found", fmt::format("thread interaction {}", imported_interaction_))},
      {"a content node as cursor", caller_token, fmt::format("{}?beforeNodeId={}", history, p.node), 404,
       refusal("not_found", fmt::format("thread interaction {}", p.node))},
      {"another project's interaction as cursor", caller_token,
       fmt::format("{}?beforeNodeId={}", history, project_caller_), 404,
       refusal("not_found", fmt::format("thread interaction {}", project_caller_))},
      {"limit zero", caller_token, history + "?limit=0", 422,
       finding("invalid_history_limit", "limit", "Use a history limit from 1 through 50.")},
      {"limit 51", caller_token, history + "?limit=51", 422,
       finding("invalid_history_limit", "limit", "Use a history limit from 1 through 50.")},
      {"a cursor of zero wins over the limit", caller_token, history + "?beforeNodeId=0&limit=0", 422,
       refusal("invalid_request", "Use a positive interaction ID.")},
      {"a bad token wins over both", "unknown", history + "?beforeNodeId=0&limit=0", 401,
       refusal("invalid_capability", "This graph capability is unknown or expired.")},
      {"a negative limit is no number of its type", caller_token, history + "?limit=-1", 400,
       query_refused + "limit: invalid digit found in string"},
      {"an empty limit", caller_token, history + "?limit=", 400,
       query_refused + "limit: cannot parse integer from empty string"},
      {"a repeated member", caller_token, history + "?limit=2&limit=3", 400, query_refused + "duplicate field `limit`"},
      {"an unknown member, before the token", std::nullopt, history + "?Limit=2", 400,
       query_refused + "unknown field `Limit`, expected `beforeNodeId` or `limit`"},
  });

  // The user's calls stay visible only while their action is published
  // unchanged.
  testing::write_sql(db, fmt::format("UPDATE actions SET label='Run it now' WHERE id={}", p.run));
  // The stored snapshots still say "Run" while the action now says "Run it now", so the two
  // children disappear. lease_only_ comes from the same action but stays, as do the caller's
  // nested child and the source: the comparison concerns called children only.
  expect({
      {"an edited action hides its children", caller_token, history, 200,
       page({nested, leased(lease_and_edge_), leased(lease_only_), interaction(other_), source})},
      {"from every other reader too", other_token, history, 200,
       page({leased(lease_and_edge_), leased(lease_only_), interaction(caller_), source})},
      {"and as a cursor", other_token, fmt::format("{}?beforeNodeId={}", history, first), 404,
       refusal("not_found", fmt::format("thread interaction {}", first))},
  });
}

// The caller reads the input of other_, an earlier interaction of its thread, together with the
// answers given while that one ran. Answers come fifty to a page, so 52 of them need two pages.
TEST_F(NeighbourReads, AnEarlierInputIsReadWithItsAnswersPageByPage) {
  const auto& p = p_;
  const std::string db = at_.database();
  // 52 questions of the published layer answered while `other_` ran.
  testing::write_sql(db, fmt::format("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<52) "
                                     "INSERT INTO actions(project_id,thread_id,source_node_id,kind,label,state,"
                                     "owner_interaction_id,client_key) SELECT NULL,{},{},'input','Ask','accepted',{},"
                                     "'q'||i FROM k",
                                     thread, p.node, p.source));
  // The loop below takes question i to have id first_question + i - 1, so question 52 is
  // first_question + 51. This relies on the single INSERT above handing out consecutive ids in the
  // order of i.
  const std::int64_t first_question = testing::read_integer(db, "SELECT MIN(id) FROM actions WHERE client_key='q1'");
  std::string script;
  for (int i = 1; i <= 52; ++i) {
    // The record and the columns written beside it must agree: sequence, completion, attempt 1,
    // epoch 1, revision 0, layer, action and operation key are the same in both.
    const graph::LiveAnswer answer{
        .sequence = i,
        .completion_id = graph::NodeId::unchecked(other_),
        .attempt_id = 1,
        .authority_epoch = 1,
        .current_revision = 0,
        .operation_key = fmt::format("op-{}", i),
        .occurrence = {graph::NodeId::unchecked(p.source), graph::LayerId::unchecked(p.layer),
                       graph::ActionId::unchecked(first_question + i - 1)},
        .question = graph::InputAction{.control = graph::InputControl::text, .prompt = "Why?"},
        .value = graph::SubmittedInputValue::text("so")};
    std::string receipt = graph::live_answers::encode(answer);
    std::string escaped;
    // A single quote would end the SQL string literal, so each one is doubled: it's becomes it''s.
    for (char c : receipt) escaped += c == '\'' ? std::string("''") : std::string(1, c);
    // The INSERT names no columns, so the values depend on the column order of live_answers and
    // must follow any change to that table.
    script += fmt::format("INSERT INTO live_answers VALUES ({},{},1,1,0,{},{},'op-{}','{{}}','{}');", i, other_,
                          p.layer, first_question + i - 1, i, escaped);
  }
  testing::write_sql(db, script);

  auto at = [](std::int64_t id, std::string_view query = "") {
    return fmt::format("/api/graph/nodes/{}/input{}", id, query);
  };
  // The raw text is returned because one check below is about member order. If no answer came, the
  // text "null" still parses as JSON after the failure has been recorded.
  const auto read_text = [&](std::int64_t after) {
    const auto answer = at_.call("GET", at(other_, fmt::format("?afterAnswerSequence={}", after)), caller_token);
    EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    return answer ? answer->body : std::string("null");
  };
  // For checks on values only: the parsed form sorts members by name and so cannot show the order
  // in which they were sent.
  const auto read = [&](std::int64_t after) { return Json::parse(read_text(after)); };
  // Cursor 0 lies before the first sequence, 1, so this is the first page.
  const std::string opened = read_text(0);
  const Json opening = Json::parse(opened);
  EXPECT_EQ(opening["input"]["interaction"]["id"], other_);
  ASSERT_EQ(opening["liveAnswers"].size(), 50u);
  // Each answer keeps the four members of its record, in their order.
  EXPECT_NE(
      opened.find(fmt::format(
          R"(,"liveAnswers":[{{"sequence":1,"occurrence":{{"presentingInteractionNodeId":{},"presentingLayerId":{},)"
          R"("actionId":{}}},"question":{{"control":"text","prompt":"Why?"}},"value":{{"text":"so"}}}},)",
          p.source, p.layer, first_question)),
      std::string::npos)
      << opened;
  // The next cursor is the sequence of the last answer on the page, and reading resumes strictly
  // after it: 50 here, then 51 and 52 on the next page.
  EXPECT_EQ(opening["nextAnswerSequence"], 50);
  const Json rest = read(50);
  ASSERT_EQ(rest["liveAnswers"].size(), 2u);
  EXPECT_EQ(rest["liveAnswers"][1]["sequence"], 52);
  EXPECT_EQ(rest["nextAnswerSequence"], nullptr);
  // The input is repeated on every page read here, so a reader can take any page by itself.
  EXPECT_EQ(rest["input"], opening["input"]);
  // A cursor at the last sequence is valid and finds nothing; it is not an error.
  EXPECT_EQ(read(52)["liveAnswers"], Json::array());

  // Members in the record's order; the caller reads its own input too.
  const auto own = at_.call("GET", at(caller_), caller_token);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  // Only the two ends are compared, which shows the order of the outer members without spelling
  // out the whole input.
  EXPECT_TRUE(own->body.starts_with(R"({"input":{)")) << own->body;
  EXPECT_TRUE(own->body.ends_with(R"(},"liveAnswers":[],"nextAnswerSequence":null})")) << own->body;

  const std::string query_refused = "Failed to deserialize query string: ";
  // The path is parsed first, so "abc" wins over both a bad query and a missing token. Zero and
  // negative ids do parse and are refused only after the token, with 422, unlike the neighbours
  // route. A hidden child, an imported interaction and a missing id get the same 404 wording, so
  // the reply does not tell them apart.
  expect({
      {"a hidden child of the caller's", other_token, at(own_child_), 404,
       refusal("not_found", fmt::format("thread interaction {}", own_child_))},
      {"an imported interaction", caller_token, at(imported_interaction_), 404,
       refusal("not_found", fmt::format("thread interaction {}", imported_interaction_))},
      {"a content node", caller_token, at(p.node), 404,
       refusal("not_found", fmt::format("thread interaction {}", p.node))},
      {"an interaction of another project", project_token, at(other_), 404,
       refusal("not_found", fmt::format("thread interaction {}", other_))},
      {"no such interaction", caller_token, at(999999), 404, refusal("not_found", "thread interaction 999999")},
      {"a zero id, after the token", caller_token, at(0), 422,
       refusal("invalid_request", "Use a positive interaction ID.")},
      {"a negative id", caller_token, at(-3), 422, refusal("invalid_request", "Use a positive interaction ID.")},
      {"a negative id without a token", std::nullopt, at(-3), 401,
       refusal("unauthorized", "A graph capability token is required.")},
      {"a negative cursor", caller_token, at(other_, "?afterAnswerSequence=-1"), 422,
       finding("invalid_history_cursor", "afterAnswerSequence", "Use a nonnegative answer cursor.")},
      {"a cursor that is no number", caller_token, at(other_, "?afterAnswerSequence=x"), 400,
       query_refused + "afterAnswerSequence: invalid digit found in string"},
      {"an id that is no number, before the token", std::nullopt, "/api/graph/nodes/abc/input", 400,
       "Invalid URL: Cannot parse `abc` to a `i64`"},
      {"the path before the query", std::nullopt, "/api/graph/nodes/abc/input?afterAnswerSequence=x", 400,
       "Invalid URL: Cannot parse `abc` to a `i64`"},
  });
}

// Follows the next cursor from page to page as a client would and compares the whole walk with the
// database.
TEST_F(NeighbourReads, HistoryPagesRunToTheirEnd) {
  const std::string db = at_.database();
  testing::write_sql(db,
                     "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<45) "
                     "INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state) SELECT NULL,90,"
                     "'user-interaction','user','Earlier','Earlier','accepted' FROM k");
  // Newest first, as the route lists them. The ids are kept as text, which is why the walk below
  // turns its numbers into strings before comparing.
  const auto earlier = testing::read_rows(db, "SELECT id FROM nodes WHERE thread_id=90 ORDER BY id DESC");
  ASSERT_EQ(earlier.size(), 45u);
  // The reader is created after the 45 rows and does not list itself, so the walk must find 45
  // entries and not 46.
  const std::int64_t reader = at_.interaction(90);
  at_.mint(reader, "pager-token");

  std::vector<std::string> walked;
  std::vector<std::size_t> sizes;
  std::string target = "/api/graph/history?limit=20";
  // Three pages are enough. The bound of five stops the walk if the cursor never becomes null, and
  // the size check below would then fail.
  for (int pages = 0; pages < 5; ++pages) {
    const auto answer = at_.call("GET", target, "pager-token");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const Json body = Json::parse(answer->body);
    sizes.push_back(body["entries"].size());
    for (const auto& e : body["entries"]) walked.push_back(std::to_string(e["interactionNodeId"].get<std::int64_t>()));
    if (body["nextBeforeNodeId"].is_null()) break;
    // The cursor must be the last id already received; anything else would skip or repeat entries
    // on the next page.
    EXPECT_EQ(std::to_string(body["nextBeforeNodeId"].get<std::int64_t>()), walked.back());
    target = fmt::format("/api/graph/history?limit=20&beforeNodeId={}", body["nextBeforeNodeId"].get<std::int64_t>());
  }
  // 45 entries at 20 a page make 20, 20 and 5, with no empty page at the end.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));
  // Equality with the database list shows that no entry was skipped, repeated or put out of order
  // where two pages meet.
  EXPECT_EQ(walked, earlier);
}

TEST_F(NeighbourReads, EveryRouteRefusesTheWrongTokenClassAndAnExpiredAuthority) {
  // One address for each read route, using things the caller may otherwise read, so a refusal
  // comes from the token and not from the target.
  const std::vector<std::string> targets{
      fmt::format("/api/graph/nodes/{}/neighbors", p_.node),
      fmt::format("/api/graph/actions/{}/invocations", p_.run),
      "/api/graph/history",
      fmt::format("/api/graph/nodes/{}/input", other_),
  };
  // The same answer serves a replaced epoch and an ended completion, so a client cannot tell the
  // two apart by it.
  const std::string expired =
      finding("authority_generation_expired", "authority", "This completion broker generation is expired or terminal.");
  std::vector<Case> cases;
  for (const auto& target : targets) {
    cases.push_back({target + " without a token", std::nullopt, target, 401,
                     refusal("unauthorized", "A graph capability token is required.")});
    // The control token opens the control routes, yet here it is answered just like an unknown
    // graph token.
    cases.push_back({target + " with the control token", testing::test_control_token, target, 401,
                     refusal("invalid_capability", "This graph capability is unknown or expired.")});
    // expired_ is in thread 75 and the targets are in thread 70, but the answer is still about the
    // authority: that check comes before any check of what the reader may see.
    cases.push_back({target + " with a replaced epoch", expired_token, target, 422, expired});
  }
  expect(cases);

  // A completion that ended takes its token's reads with it.
  testing::write_sql(at_.database(), fmt::format("UPDATE completion_states SET lifecycle='stopped',"
                                                 "safe_reason='cancelled_by_user' WHERE interaction_node_id={}",
                                                 caller_));
  // Emptied so that the second round asks only about the stopped completion.
  cases.clear();
  // The answer is 422 and not 401: the token is still recognised, but the completion behind it no
  // longer has authority. These same targets are readable with this token in the earlier tests.
  for (const auto& target : targets) cases.push_back({target + " after the stop", caller_token, target, 422, expired});
  expect(cases);
}

}  // namespace routes_neighbours_neighbours_test
}  // namespace vostrek::graph_server
