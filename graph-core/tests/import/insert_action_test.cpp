// Materialising one imported action: the refusals in their order, and the
// rows that an accepted action leaves behind.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "fixtures/store_tables.h"
#include "graph/import/actions.h"

namespace vostrek::graph::import {
namespace import_insert_action_test {

using storage::testing::StoreTablesTest;

// SetUp spells the same number out as 7 inside its SQL text, so the two must change together to
// keep the import row, the nodes, the layers and the context on one thread.
constexpr std::int64_t thread = 7;

// Accepted as it stands, because "node" and "response" are keys of the maps that SetUp fills.
// Relation, target, client key and input are not assigned, so each test sets only what it is
// about. Without a client key, the stored row uses the id as its key.
ImportedAction navigate(std::string id) {
  ImportedAction action;
  action.id = std::move(id);
  action.source_node_id = "node";
  action.source_layer_id = "response";
  action.kind = "navigate";
  action.label = "Open";
  action.variant = "pill";
  return action;
}

// The prompt is the part that row_of reads back, so a distinct prompt shows which question was
// stored with an action.
InputAction question(std::string prompt) {
  InputAction input;
  input.control = InputControl::text;
  input.prompt = std::move(prompt);
  return input;
}

// Every insert builds a fresh context from the member maps, while actions is passed separately and
// carries over between calls. That lets one test insert several actions and look their rows up
// afterwards.
class InsertActionTest : public StoreTablesTest {
 protected:
  void SetUp() override {
    StoreTablesTest::SetUp();
    sql("INSERT INTO graph_imports(import_id,source_sha256,project_id,thread_id,created_at) VALUES "
        "('imp','digest',NULL,7,'2026-01-01T00:00:00Z')");
    owner = interaction(std::nullopt, thread);
    // The owner is also listed as a portable node, which lets the response action in the second
    // test name it as its source.
    nodes = {{"owner", owner}, {"node", node(std::nullopt, thread, "accepted", owner, "node")}};
    // The two layer collections differ on purpose: "provenance" has a row but is not a response
    // layer, and "unmaterialized" is a response layer without a row. Each mismatch leads to its
    // own target refusal in the case table, so adding either name to the other collection breaks a
    // case.
    layers = {{"response", layer(std::nullopt, thread, "accepted", owner, "response")},
              {"provenance", layer(std::nullopt, thread, "accepted", owner, "provenance")}};
    response_layers = {"response", "unmaterialized"};
    // The key is matched against the action's id, not its client key, so only an action with the
    // id "frozen" is affected by this question.
    frozen = {{"frozen", question("Frozen?")}};
  }

  GraphResult<void> insert(const ImportedAction& action, bool response = false) {
    const ImportContext context{.project = std::nullopt,
                                .thread = ThreadId::unchecked(thread),
                                .nodes = nodes,
                                .layers = layers,
                                .response_layers = response_layers,
                                .frozen_inputs = frozen};
    return insert_action(*db, context, action, actions, owner, response);
  }

  // Flattens one stored action to kind|client_key|reusable|response|prompt|conversions, for
  // example "navigate|plain|null|0|-|0". The left join keeps actions that have no payload, and
  // ifnull is needed because joining text with NULL in SQL makes the whole string NULL. The id
  // must belong to an accepted action, since at throws for an unknown key.
  std::string row_of(std::string_view id) {
    auto statement = db->query(
        "SELECT a.kind||'|'||a.client_key||'|'||ifnull(a.reusable,'null')||'|'||a.response||'|'||"
        "ifnull(p.prompt,'-')||'|'||(SELECT count(*) FROM imported_action_conversions c WHERE c.action_id=a.id) "
        "FROM actions a LEFT JOIN input_action_payloads p ON p.action_id=a.id WHERE a.id=?1",
        actions.at(std::string(id)));
    EXPECT_TRUE(statement);
    auto row = statement->step();
    EXPECT_TRUE(row && *row);
    return *(*row)->get<std::string>(0);
  }

  std::int64_t owner = 0;
  std::map<std::string, std::int64_t> nodes;
  std::map<std::string, std::int64_t> layers;
  std::set<std::string> response_layers;
  std::map<std::string, InputAction> frozen;
  // Filled by insert_action with the row id under the action's portable id. Accepting the same id
  // again points the entry at the newer row.
  std::map<std::string, std::int64_t> actions;
};

TEST_F(InsertActionTest, RefusesInTheOrderOfItsChecksAndWritesNothing) {
  // Seven cases share this text, so the expected string alone does not tell which condition of a
  // conversion was broken.
  const std::string conversion =
      "imported_conversion_invalid convertedFromInvoke Converted invoke history requires an accepted node-owned "
      "expand navigation action.";
  const std::string payload =
      "graph engine failed: imported input action is missing or conflicts with its frozen child snapshot";
  struct Case {
    std::string name;
    std::function<void(ImportedAction&)> change;
    bool response;
    std::string expected;
  };
  // Gives a conversion that is accepted when response is false, as the second test shows. The
  // cases below then break one condition each.
  const auto converted = [](ImportedAction& a) {
    a.converted_from_invoke = true;
    a.relation = "expand";
    a.target_layer_id = "response";
  };
  const std::vector<Case> cases = {
      {"response binding first",
       [&](ImportedAction& a) {
         // With response set, this action also breaks the conversion rule, as the next case shows.
         // Getting the binding message therefore proves that the binding check comes first.
         converted(a);
         a.input_action_ids = {"input"};
       },
       true, "imported_invoke_binding_invalid inputActionIds Response navigation cannot bind inputs."},
      {"response conversion", converted, true, conversion},
      {"conversion with reference", [&](ImportedAction& a) { converted(a), a.relation = "reference"; }, false,
       conversion},
      {"conversion without relation", [&](ImportedAction& a) { converted(a), a.relation.reset(); }, false, conversion},
      {"conversion with text", [&](ImportedAction& a) { converted(a), a.interaction_text = "again"; }, false,
       conversion},
      {"conversion without target", [&](ImportedAction& a) { converted(a), a.target_layer_id.reset(); }, false,
       conversion},
      {"conversion with input", [&](ImportedAction& a) { converted(a), a.input = question("Q?"); }, false, conversion},
      {"conversion kind in other case", [&](ImportedAction& a) { converted(a), a.kind = "Navigate"; }, false,
       conversion},
      {"source node before layer and target",
       [](ImportedAction& a) {
         // All three names are wrong at once, and only the node is reported, which fixes the node
         // check ahead of the other two.
         a.source_node_id = "missing";
         a.source_layer_id = "missing";
         a.target_layer_id = "missing";
       },
       false, "imported_action_source_missing sourceNodeId Imported action source node is not materialized."},
      {"source layer", [](ImportedAction& a) { a.source_layer_id = "missing"; }, false,
       "imported_action_source_missing sourceLayerId Imported action source layer is not materialized."},
      {"provenance target", [](ImportedAction& a) { a.target_layer_id = "provenance"; }, false,
       "imported_action_target_missing targetLayerId Imported navigation cannot target provenance-only or missing "
       "layers."},
      {"response layer without a row", [](ImportedAction& a) { a.target_layer_id = "unmaterialized"; }, false,
       "imported_action_target_missing targetLayerId Imported action target must name a materialized response "
       "layer."},
      {"input without payload", [](ImportedAction& a) { a.kind = "input"; }, false, payload},
      {"navigate with own input", [](ImportedAction& a) { a.input = question("Q?"); }, false, payload},
      {"navigate with frozen input", [](ImportedAction& a) { a.id = "frozen"; }, false, payload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportedAction action = navigate("action");
    c.change(action);
    EXPECT_EQ(storage::testing::issue_of(insert(action, c.response)), c.expected);
    // The map is not cleared between cases, so an entry left by one refusal would fail every later
    // case too.
    EXPECT_TRUE(actions.empty());
  }
  // Counted once after all cases, because a single row from any of them would make the total
  // differ from 0.
  auto count = db->query("SELECT count(*) FROM actions");
  auto row = count->step();
  EXPECT_EQ(*(*row)->get<std::int64_t>(0), 0);
}

TEST_F(InsertActionTest, WritesTheRowWithItsPayloadOrConversion) {
  ImportedAction plain = navigate("plain");
  // The streamed part is evaluated only when the assertion fails, so the second insert runs just
  // to get the issue text.
  ASSERT_TRUE(insert(plain)) << storage::testing::issue_of(insert(plain));

  ImportedAction keyed = navigate("keyed");
  keyed.client_key = "authored-key";
  keyed.reusable = false;
  keyed.kind = "invoke";
  ASSERT_TRUE(insert(keyed));

  ImportedAction frozen_input = navigate("frozen");
  // Carries no question of its own, so the stored prompt has to come from the frozen entry with
  // the same id.
  frozen_input.kind = "input";
  ASSERT_TRUE(insert(frozen_input));

  // An own question wins over the frozen one.
  ImportedAction own_input = navigate("own");
  own_input.kind = "input";
  own_input.id = "frozen";
  // A client key of its own is needed, since the previous action already holds "frozen" as its key
  // and a repeated key is refused by the store.
  own_input.client_key = "own";
  own_input.input = question("Own?");
  ASSERT_TRUE(insert(own_input));

  ImportedAction conversion = navigate("converted");
  conversion.converted_from_invoke = true;
  conversion.relation = "expand";
  conversion.target_layer_id = "response";
  ASSERT_TRUE(insert(conversion)) << storage::testing::issue_of(insert(conversion));

  ImportedAction root = navigate("root");
  root.source_node_id = "owner";
  // A response action starts from the owner node and is accepted without a source layer.
  root.source_layer_id.reset();
  root.relation = "expand";
  root.target_layer_id = "response";
  ASSERT_TRUE(insert(root, true));

  EXPECT_EQ(row_of("plain"), "navigate|plain|null|0|-|0");
  EXPECT_EQ(row_of("keyed"), "invoke|authored-key|0|0|-|0");
  // The entry now leads to the second action with this id, hence the key "own" and the prompt
  // "Own?".
  EXPECT_EQ(row_of("frozen"), "input|own|null|0|Own?|0");
  EXPECT_EQ(row_of("converted"), "navigate|converted|null|0|-|1");
  EXPECT_EQ(row_of("root"), "navigate|root|null|1|-|0");
  // The first action with this id can no longer be reached through the map, so it is looked up by
  // the client key it took from its id.
  auto frozen_row = db->query(
      "SELECT p.prompt FROM actions a JOIN input_action_payloads p ON p.action_id=a.id "
      "WHERE a.client_key='frozen'");
  auto row = frozen_row->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(*(*row)->get<std::string>(0), "Frozen?");
}

// These actions get past the checks of the first test and fail on writing. Only the prefix is
// compared, which leaves the rest of the message to the store.
TEST_F(InsertActionTest, StoreRefusalsAreStorageFailures) {
  ImportedAction unsupported = navigate("unsupported");
  unsupported.kind = "input";
  unsupported.input = question("Q?");
  unsupported.input->control = InputControl::unsupported;
  EXPECT_TRUE(storage::testing::issue_of(insert(unsupported)).starts_with("graph storage failed: "));

  ASSERT_TRUE(insert(navigate("twice")));
  ImportedAction again = navigate("other");
  // The first action has no client key and is stored under its id "twice", so this one collides on
  // the key although its id is new.
  again.client_key = "twice";
  EXPECT_TRUE(storage::testing::issue_of(insert(again)).starts_with("graph storage failed: "));
  EXPECT_FALSE(actions.contains("other"));
}

}  // namespace import_insert_action_test
}  // namespace vostrek::graph::import
