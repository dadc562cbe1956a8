// What a finished completion produced, as the app server reads it from the
// graph server and writes it on: outputs, accepted closures, publications,
// invocation snapshots and exhausted invoke actions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/model/accepted_graph.h"
#include "graph/model/conversation_snapshot.h"
#include "graph_records/conformance.h"
#include "support/json/record.h"

namespace vostrek::app_server {
namespace graph_records_outputs_test {

using conformance::Case;

// The nested records in the graph server's form; the outer records are
// what these tables are about.
const std::string output_node =
    R"({"id":7,"leasedActionId":null,"kind":"user-interaction","icon":"user","title":"Draw it","detail":"Draw it","state":"accepted"})";
const std::string output_action =
    R"({"id":30,"clientKey":"root","sourceNodeId":7,"sourceLayerId":null,"kind":"navigate","relation":"expand","label":"Open","variant":"pill","icon":null,"description":null,"targetLayerId":12,"interactionText":null,"state":"accepted"})";
// Braces are doubled because fmt reads this string as a format; node 8 comes in as an argument,
// whose braces are copied as they stand. The layer refers to node 8 by id, and the outer nodes
// list holds its full record.
const std::string output_layer = fmt::format(
    R"({{"layer":{{"id":12,"nodes":[8],"edges":[],"layout":null,"state":"accepted"}},"nodes":[{}],"edges":[],"actions":[]}})",
    R"({"id":8,"leasedActionId":null,"kind":"concept","icon":"box","title":"Step","detail":"A step.","state":"accepted"})");

// Reads a nested record with the app profile and writes it back, so expected texts hold it just as
// it is written and the tables stay about the outer record. A change in the nested form shifts
// result and expectation alike. value() throws if the text does not read, which ends the test
// before its table runs.
template <class T>
std::string written(const std::string& text) {
  return json::write_text(json::read_value<T>(nlohmann::json::parse(text), json::Profile::app).value());
}

// Owns the texts that the cases' views point into.
struct Table {
  // Must not reallocate once a case is added: short strings keep their characters inside the
  // string object, so moving the elements would leave the views in cases dangling. A copied Table
  // has the same problem, since its cases would still view the texts of the original.
  std::vector<std::string> texts;
  // The name is not stored in texts, so whatever is passed for it has to outlive the table; the
  // tests pass literals.
  std::vector<Case> cases;
  // Views each string only after the push, where it finally rests. A case that should read leaves
  // fails at its default; a case that should be refused passes an empty writes and the exact
  // message.
  void add(std::string_view name, std::string input, std::string writes, std::string fails = {}) {
    texts.push_back(std::move(input));
    const std::string_view in = texts.back();
    texts.push_back(std::move(writes));
    const std::string_view out = texts.back();
    texts.push_back(std::move(fails));
    cases.push_back({.name = name, .input = in, .writes = out, .fails = texts.back()});
  }
  // Room for 200 texts is 66 cases of three, 198 in all; a 67th would need 201 and move the
  // strings under the views. Raise this number before a table grows that far.
  Table() { texts.reserve(200); }
};

TEST(AcceptedGraphClosureRecords, Conform) {
  const std::string node = written<graph::GraphNode>(output_node);
  const std::string action = written<graph::GraphAction>(output_action);
  const std::string layer = written<graph::ResolvedLayer>(output_layer);
  // The text in leading lands directly before nodeId, so it must be empty or end with a comma.
  const auto closure = [&](std::string_view leading) {
    return fmt::format(R"({{{}"nodeId":7,"interaction":{},"rootAction":{},"rootLayerId":12,"layers":[{}]}})", leading,
                       output_node, output_action, output_layer);
  };
  const auto writes = [&](std::string_view leading) {
    return fmt::format(R"({{{}"nodeId":7,"interaction":{},"rootAction":{},"rootLayerId":12,"layers":[{}]}})", leading,
                       node, action, layer);
  };
  // What is written when the input names neither flag: both default to false and still appear,
  // while an absent or null map is left out.
  const std::string flags = R"("hasPersistentMutations":false,"hasReusableInvocations":false,)";
  Table t;
  t.add("without the map and the flags", closure(""), writes(flags));
  t.add("a null map", closure(R"("detailAssetRevisions":null,)"), writes(flags));
  t.add("an empty map is kept", closure(R"("detailAssetRevisions":{},)"),
        writes(std::string(R"("detailAssetRevisions":{},)") + flags));
  // As text "12" would sort before "4", so the expected order shows that keys are compared as
  // numbers. The first revision in the result is 2^64 - 1, the largest u64, which neither a signed
  // 64-bit integer nor a double can hold exactly.
  t.add("ids sort numerically", closure(R"("detailAssetRevisions":{"12":3,"4":18446744073709551615},)"),
        writes(std::string(R"("detailAssetRevisions":{"4":18446744073709551615,"12":3},)") + flags));
  t.add("flags set", closure(R"("hasPersistentMutations":true,"hasReusableInvocations":true,"note":[1],)"),
        writes(R"("hasPersistentMutations":true,"hasReusableInvocations":true,)"));
  // Absent and null differ for a flag: absent means false, null is refused. The map accepts both.
  t.add("a null flag", closure(R"("hasPersistentMutations":null,)"), "", "invalid type: null, expected a boolean");
  t.add("map member 0", closure(R"("detailAssetRevisions":{"0":1},)"), "", "NodeId must be a positive integer");
  t.add("map member -3", closure(R"("detailAssetRevisions":{"-3":1},)"), "", "NodeId must be a positive integer");
  t.add("a negative revision", closure(R"("detailAssetRevisions":{"4":-1},)"), "",
        "invalid value: integer `-1`, expected u64");
  t.add("a fractional revision", closure(R"("detailAssetRevisions":{"4":1.5},)"), "",
        "invalid type: floating point `1.5`, expected u64");
  t.add("the map an array", closure(R"("detailAssetRevisions":[],)"), "", "invalid type: sequence, expected a map");
  t.add("a null root action",
        fmt::format(R"({{"nodeId":7,"interaction":{},"rootAction":null,"rootLayerId":12,"layers":[]}})", output_node),
        "", "invalid type: null, expected struct GraphAction");
  t.add("a root action array",
        fmt::format(R"({{"nodeId":7,"interaction":{},"rootAction":[],"rootLayerId":12,"layers":[]}})", output_node), "",
        "invalid type: sequence, expected struct GraphAction");
  // Four required members are missing and the error names nodeId, the first in the record's order.
  // The map and the flags, also absent, are not reported because they have defaults.
  t.add("missing members in table order", R"({"rootLayerId":12})", "", "missing field `nodeId`");
  t.add("without layers",
        fmt::format(R"({{"nodeId":7,"interaction":{},"rootAction":{},"rootLayerId":12}})", output_node, output_action),
        "", "missing field `layers`");
  t.add("root layer 0",
        fmt::format(R"({{"nodeId":7,"interaction":{},"rootAction":{},"rootLayerId":0,"layers":[]}})", output_node,
                    output_action),
        "", "LayerId must be a positive integer");
  // Both calls to closure build the same text, so an offset found in one holds in the other. The
  // piece replaced is 16 characters long and changes only the inner layer's id; rootLayerId stays
  // 12, so the error must come from within layers.
  t.add("a bad layer fails the closure",
        closure("").replace(closure("").find(R"("layer":{"id":12)"), 16, R"("layer":{"id":-1)"), "",
        "LayerId must be a positive integer");
  // The reported length is the position of the first element without a default, not the length
  // given. The map and two flags may be left off, so an empty array gets as far as index 3,
  // nodeId, and fails there, just like the next case with three elements.
  t.add("positional, empty", "[]", "", "invalid length 3, expected struct AcceptedGraphClosure with 8 elements");
  t.add("positional, three flags only", "[null,false,false]", "",
        "invalid length 3, expected struct AcceptedGraphClosure with 8 elements");
  t.add("positional, nine elements",
        fmt::format(R"([null,false,false,7,{},{},12,[],null])", output_node, output_action), "",
        "invalid length 9, expected fewer elements in array");
  t.add(
      "positional", fmt::format(R"([{{"5":2}},true,false,7,{},{},12,[]])", output_node, output_action),
      fmt::format(
          R"({{"detailAssetRevisions":{{"5":2}},"hasPersistentMutations":true,"hasReusableInvocations":false,"nodeId":7,"interaction":{},"rootAction":{},"rootLayerId":12,"layers":[]}})",
          node, action));
  conformance::expect_table<graph::AcceptedGraphClosure>(t.cases);
}

// Under the graph profile the flags have no default, so an input that the app profile accepts is
// refused here. The map is absent too, yet the error names the first flag.
TEST(AcceptedGraphClosureRecords, TheGraphSideStillRequiresTheFlags) {
  const std::string input = fmt::format(
      R"({{"nodeId":7,"interaction":{},"rootAction":{},"rootLayerId":12,"layers":[]}})", output_node, output_action);
  const auto read = json::read_value<graph::AcceptedGraphClosure>(nlohmann::json::parse(input), json::Profile::graph);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "missing field `hasPersistentMutations`");
}

TEST(CompletionOutputRecords, Conform) {
  const std::string action = written<graph::GraphAction>(output_action);
  const std::string layer = written<graph::ResolvedLayer>(output_layer);
  const auto output = [&](std::string_view trailing) {
    return fmt::format(R"({{"nodeId":7,"rootAction":{},"rootLayer":{}{}}})", output_action, output_layer, trailing);
  };
  const std::string plain = fmt::format(R"({{"nodeId":7,"rootAction":{},"rootLayer":{}}})", action, layer);
  Table t;
  t.add("without a proposal", output(""), plain);
  t.add("a null proposal", output(R"(,"threadIconProposal":null)"), plain);
  t.add("a proposal", output(R"(,"threadIconProposal":"sparkles","note":1)"),
        fmt::format(R"({{"nodeId":7,"rootAction":{},"rootLayer":{},"threadIconProposal":"sparkles"}})", action, layer));
  t.add("a numeric proposal", output(R"(,"threadIconProposal":3)"), "", "invalid type: integer `3`, expected a string");
  t.add("a null root layer", fmt::format(R"({{"nodeId":7,"rootAction":{},"rootLayer":null}})", output_action), "",
        "invalid type: null, expected struct ResolvedLayer");
  t.add("without a root action", fmt::format(R"({{"nodeId":7,"rootLayer":{}}})", output_layer), "",
        "missing field `rootAction`");
  // An optional last member may be dropped from the array: three elements are enough for four
  // members.
  t.add("positional, the proposal left off", fmt::format(R"([7,{},{}])", output_action, output_layer), plain);
  conformance::expect_table<graph::CompletionOutput>(t.cases);
}

TEST(AcceptedGraphPublicationRecords, Conform) {
  const std::string node = written<graph::GraphNode>(output_node);
  const std::string action = written<graph::GraphAction>(output_action);
  Table t;
  // Unlike the icon proposal above, an absent root action is written out as an explicit null.
  const std::string without =
      fmt::format(R"({{"nodeId":7,"interaction":{},"rootAction":null,"rootLayerId":12,"layers":[]}})", node);
  t.add("a null root action",
        fmt::format(R"({{"nodeId":7,"interaction":{},"rootAction":null,"rootLayerId":12,"layers":[]}})", output_node),
        without);
  t.add("no root action", fmt::format(R"({{"nodeId":7,"interaction":{},"rootLayerId":12,"layers":[]}})", output_node),
        without);
  t.add("a root action",
        fmt::format(R"({{"nodeId":7,"interaction":{},"rootAction":{},"rootLayerId":12,"layers":[]}})", output_node,
                    output_action),
        fmt::format(R"({{"nodeId":7,"interaction":{},"rootAction":{},"rootLayerId":12,"layers":[]}})", node, action));
  t.add("without an interaction", R"({"nodeId":7,"rootLayerId":12,"layers":[]})", "", "missing field `interaction`");
  // rootAction may be absent from an object but not from an array, where leaving it out would
  // shift the later elements. Reading stops at index 2; a null holds the place, as in the next
  // case.
  t.add("positional keeps the root action's place", fmt::format(R"([7,{}])", output_node), "",
        "invalid length 2, expected struct AcceptedGraphPublication with 5 elements");
  t.add("positional with a null root action", fmt::format(R"([7,{},null,12,[]])", output_node), without);
  conformance::expect_table<graph::AcceptedGraphPublication>(t.cases);
}

TEST(ExhaustedInvocationActionRecords, Conform) {
  Table t;
  // The unknown member note is skipped and not written back. Both ids are required, and each is
  // refused under its own type's name when it is not positive.
  t.add("both ids", R"({"actionId":4,"sourceNodeId":9,"note":null})", R"({"actionId":4,"sourceNodeId":9})");
  t.add("without a source node", R"({"actionId":4})", "", "missing field `sourceNodeId`");
  t.add("action 0", R"({"actionId":0,"sourceNodeId":9})", "", "ActionId must be a positive integer");
  t.add("source node 0", R"({"actionId":4,"sourceNodeId":0})", "", "NodeId must be a positive integer");
  t.add("positional", "[4,9]", R"({"actionId":4,"sourceNodeId":9})");
  conformance::expect_table<graph::ExhaustedInvocationAction>(t.cases);
}

}  // namespace graph_records_outputs_test
}  // namespace vostrek::app_server
