/*
 * Fills a running test server with a small graph along two routes: accepted history goes straight
 * into the database as SQL, while interactions, durable invocations and drafts are created by HTTP
 * calls. Construction does all the work, and each step feeds the ids it got back into the next
 * one, so the order in build() matters. A setup call that gets no answer, or a status other than
 * 200, throws and ends construction. If the scenario itself did not start, construction returns
 * quietly with the ids still 0, so a test must check `ready` first.
 */
#include "routes/closures/read_world.h"

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/control_call.h"
#include "fixtures/store_file.h"

namespace vostrek::graph_server::testing {

namespace {

using Json = nlohmann::json;

// Binds the shared publisher to this database through two callbacks: one runs a single INSERT and
// hands back the new row's id, the other runs a script with no result. An empty `project` is how
// build() gets the publication that belongs to no project.
vostrek::testing::PublishedCompletion publish(const std::string& db, std::optional<std::int64_t> project,
                                              std::int64_t thread) {
  return vostrek::testing::publish_completion(
      [&](std::string_view statement) { return insert_row(db, std::string(statement)); },
      [&](std::string_view script) { write_sql(db, std::string(script)); }, project, thread);
}

// The child's own answer, written as its agent and acceptance would have:
// one accepted layer with one node offering an invoke action.
ChildPublication publish_child(const std::string& db, std::int64_t child, std::int64_t project, std::int64_t thread) {
  ChildPublication out;
  // The layer and the node come first because their ids are written into both actions and the
  // joining rows below.
  out.layer =
      insert_row(db, fmt::format("INSERT INTO layers(project_id,thread_id,state,owner_interaction_id,client_key) "
                                 "VALUES ({},{},'accepted',{},'child-answer')",
                                 project, thread, child));
  out.node = insert_row(db, fmt::format("INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state,"
                                        "owner_interaction_id,client_key) VALUES ({},{},'concept','box','Part',"
                                        "'Part','accepted',{},'part')",
                                        project, thread, child));
  // Supplies the four columns both actions share; `columns` and `values` must list the rest in the
  // same order. The values are pasted into the SQL as they are, so text has to bring its own
  // quotes.
  const auto action = [&](std::string_view columns, std::string_view values) {
    return insert_row(db, fmt::format("INSERT INTO actions(project_id,thread_id,owner_interaction_id,state,{}) "
                                      "VALUES ({},{},{},'accepted',{})",
                                      columns, project, thread, child, values));
  };
  // The root starts at the child interaction itself and names no source layer, unlike `run`, which
  // starts at the node inside the layer. Its id is needed only for the completions row, so it is
  // not handed back.
  const auto root = action("source_node_id,kind,label,target_layer_id,client_key,relation",
                           fmt::format("{},'navigate','Open',{},'root','expand'", child, out.layer));
  // Single-call: once invoked, the snapshot lists it as exhausted.
  out.run = action("source_node_id,source_layer_id,kind,label,client_key,interaction_text,reusable",
                   fmt::format("{},{},'invoke','Dig','dig','Dig deeper',0", out.node, out.layer));
  // Numbered placeholders let the layer id, {0}, serve two rows. Only `run` is listed in the
  // layer; the root action is tied to the child through completions instead.
  write_sql(db, fmt::format("INSERT INTO layer_nodes(layer_id,node_id,position) VALUES ({0},{1},0);"
                            "INSERT INTO layer_actions(layer_id,action_id,position) VALUES ({0},{2},0);"
                            "INSERT INTO completions(interaction_node_id,root_action_id) VALUES ({3},{4});",
                            out.layer, out.node, out.run, child, root));
  return out;
}

// Throws on any refusal, so callers can index the parsed answer without checking it. `raw`
// receives the body before parsing, because Json orders members by name and a dump of it could
// differ from the bytes sent.
Json authored(const AuthoringServer& at, std::string_view target, std::string_view token, const Json& body,
              std::string* raw = nullptr) {
  const auto answer = at.call("POST", target, token, body.dump());
  if (!answer || answer->status != 200) {
    throw std::runtime_error(fmt::format("{} refused: {}", target, answer ? answer->body : "no answer"));
  }
  if (raw != nullptr) *raw = answer->body;
  return Json::parse(answer->body);
}

}  // namespace

// `ready` is set last, so it is true only once build() has run to its end.
ReadWorld::ReadWorld(const std::vector<std::string>& options) : s(options) {
  if (!s.ready) return;
  build();
  ready = true;
}

void ReadWorld::build() {
  const std::string db = database();
  earlier = publish(db, 7, 70);
  foreign = publish(db, 8, 80);
  imported = publish(db, std::nullopt, 90);
  write_sql(db,
            "INSERT INTO graph_imports(import_id,source_sha256,project_id,thread_id,created_at) VALUES "
            "('imported','sha',NULL,90,'2026-01-01T00:00:00Z')");

  // The nested call presents the child's layer and action, so the child's answer has to be
  // published between the two invocations, under the project and thread of `earlier`.
  std::tie(child, invocation) = invoke(earlier.source, earlier.layer, earlier.run, "first");
  child_output = publish_child(db, child, 7, 70);
  std::tie(grandchild, nested_invocation) = invoke(child, child_output.layer, child_output.run, "nested");

  // Both interactions share project and thread, so only their tokens and ids tell them apart. The
  // tokens are minted before author() sends its first request with them.
  reader = interaction_in(7, 71);
  neighbour = interaction_in(7, 71);
  s.at.mint(reader, "reader");
  s.at.mint(neighbour, "neighbour");
  mine = author("reader", reader);
  theirs = author("neighbour", neighbour);
  s.operations();
}

// Asks for no capability here; build() mints the tokens itself under names the tests can use. The
// doubled braces are fmt's escape for literal ones.
std::int64_t ReadWorld::interaction_in(std::int64_t project, std::int64_t thread) {
  const auto answer = control_call(
      s.at.server, "POST", "/api/control/interactions",
      fmt::format(R"({{"projectId":{},"threadId":{},"text":"Draw it","mintCapability":false}})", project, thread));
  if (!answer || answer->status != 200) {
    throw std::runtime_error("interaction not created: " + (answer ? answer->body : std::string("no answer")));
  }
  return Json::parse(answer->body)["node"]["id"].get<std::int64_t>();
}

// Returns the new interaction's id first and the invocation's id second, the order in which
// build() unpacks them. `key` is pasted into the JSON unescaped, so it must hold no quotes or
// backslashes.
std::pair<std::int64_t, std::int64_t> ReadWorld::invoke(std::int64_t source, std::int64_t layer, std::int64_t action,
                                                        std::string_view key) {
  const auto answer = control_call(
      s.at.server, "POST", "/api/control/durable-invocations/prepare",
      fmt::format(R"({{"sourceInteractionNodeId":{},"presentingLayerId":{},"actionId":{},"invocationKey":"{}"}})",
                  source, layer, action, key));
  if (!answer || answer->status != 200) {
    throw std::runtime_error("invocation not prepared: " + (answer ? answer->body : std::string("no answer")));
  }
  const auto prepared = Json::parse(answer->body);
  return {prepared["interactionNode"]["id"].get<std::int64_t>(), prepared["invocationId"].get<std::int64_t>()};
}

// Works from the bottom up: nodes, then the layers that hold them, then the actions that join the
// layers. Both interactions use the same client keys, and within one the keys "cover" and "detail"
// each name a node and a layer.
AuthoredDrafts ReadWorld::author(std::string_view token, std::int64_t interaction) {
  AuthoredDrafts out;
  const auto node = [&](std::string_view key, std::string* raw) {
    const Json body{{"clientKey", key}, {"icon", "box"}, {"title", "Title"}, {"detail", "Detail"}};
    return authored(s.at, "/api/graph/nodes", token, body, raw)["node"]["id"].get<std::int64_t>();
  };
  // The extra braces make one-element arrays: for member 5, "nodes" is [5] and "placements" holds
  // one object with nodeId 5.
  const auto layer = [&](std::string_view key, std::int64_t member) {
    const Json body{
        {"clientKey", key},
        {"nodes", {member}},
        {"edges", Json::array()},
        {"layout",
         {{"version", 1}, {"edgeShape", "straight"}, {"placements", {{{"nodeId", member}, {"x", 0.5}, {"y", 0.5}}}}}}};
    return authored(s.at, "/api/graph/layers", token, body)["layer"]["id"].get<std::int64_t>();
  };
  const auto action = [&](const Json& body) {
    return authored(s.at, "/api/graph/actions", token, body)["action"]["id"].get<std::int64_t>();
  };
  out.cover = node("cover", &out.cover_answer);
  out.detail = node("detail", nullptr);
  out.root_layer = layer("cover", out.cover);
  out.detail_layer = layer("detail", out.detail);
  // Links the cover layer to the detail layer, so that both can be reached from the root action:
  // interaction, root layer, detail layer. A return is refused while a draft layer cannot be
  // reached that way.
  out.onward = action({{"kind", "navigate"},
                       {"relation", "expand"},
                       {"label", "More"},
                       {"clientKey", "onward"},
                       {"sourceNodeId", out.cover},
                       {"sourceLayerId", out.root_layer},
                       {"targetLayerId", out.detail_layer}});
  out.root_action = action({{"kind", "navigate"},
                            {"relation", "expand"},
                            {"label", "Open"},
                            {"clientKey", "root"},
                            {"sourceNodeId", interaction},
                            {"targetLayerId", out.root_layer}});
  return out;
}

std::optional<RawResponse> ReadWorld::get(std::string_view target, std::optional<std::string_view> token) const {
  return s.at.call("GET", target, token);
}

// Adds no token of its own, unlike get(); a caller that wants one writes the Authorization line
// into `headers`.
std::optional<RawResponse> ReadWorld::raw(std::string_view method, std::string_view target,
                                          const std::vector<std::string>& headers, std::string_view body) const {
  return s.at.server.request(method, target, headers, body);
}

std::optional<RawResponse> ReadWorld::accept_reader() { return s.submit("reader", reader); }

// The step is relative, so two calls raise the epoch by two. An interaction without an authority
// row matches nothing, and the statement still succeeds.
void ReadWorld::raise_epoch(std::int64_t interaction) const {
  write_sql(
      database(),
      fmt::format("UPDATE completion_authorities SET authority_epoch=authority_epoch+1 WHERE interaction_node_id={}",
                  interaction));
}

}  // namespace vostrek::graph_server::testing
