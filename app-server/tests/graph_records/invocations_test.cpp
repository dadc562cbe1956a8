// Durable invocations, the graph picture of one invocation, and the
// personal presentation attached to an interaction, as the app server reads
// them and writes them on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/model/conversation_snapshot.h"
#include "graph/model/invocation.h"
#include "graph/model/personal_presentation.h"
#include "graph_records/conformance.h"
#include "support/json/record.h"

namespace vostrek::app_server {
namespace graph_records_invocations_test {

using conformance::Case;

// Pins down the JSON text that three graph records accept, the text they write back and the
// messages they fail with. Each conformance test fills a Table with rows of input, expected output
// or expected error, then hands the rows to conformance::expect_table for one record type. The
// string constants and small builders here supply valid JSON pieces, so a row needs to spell out
// only the part it varies. The last test leaves the table aside and compares two writers on one
// snapshot: the record's own, and the one used for passing it on.
const std::string invocation_state =
    R"({"completionId":20,"lifecycle":"active","headRevision":1,"currentLayerId":21,"finalLayerId":null,"safeReason":null,"temporalFeatures":{"configVersion":1,"schemaRead":true,"rootCurrentWrite":true,"projectionUi":false,"invokeResolution":false,"providerRecursion":false}})";

// Both id and snapshot are pasted in as raw JSON, so a string snapshot must bring its own quotes,
// as in "x" with quotes included. The extra text lands after the state and must start with its own
// comma. Doubled braces are fmt escapes for literal ones; the braces inside invocation_state need
// none because it is an argument, not part of the format.
std::string invocation(std::string_view id, std::string_view snapshot, std::string_view extra = {}) {
  return fmt::format(
      R"({{"id":{},"invocationKey":"call-1","sourceCompletionId":7,"sourceActionId":30,"parentNodeId":8,"childInteractionNodeId":20,"actionSnapshot":{},"state":{}{}}})",
      id, snapshot, invocation_state, extra);
}

// Owns the row texts next to the cases built from views of them. Three strings are stored per row,
// so the reserve of 120 covers 40 rows. Past that the vector would reallocate and move its
// strings, leaving earlier views dangling, short strings above all since their characters sit
// inside the string object. Raise the reserve before a table grows beyond 40 rows.
struct Table {
  std::vector<std::string> texts;
  std::vector<Case> cases;
  Table() { texts.reserve(120); }
  void add(std::string_view name, std::string input, std::string writes, std::string fails = {}) {
    // The view is taken from the stored element after the move, not from the parameter, which is
    // left unspecified by then. It must also survive the two later push_back calls, which the
    // reserve ensures.
    texts.push_back(std::move(input));
    const std::string_view in = texts.back();
    texts.push_back(std::move(writes));
    const std::string_view out = texts.back();
    texts.push_back(std::move(fails));
    cases.push_back({.name = name, .input = in, .writes = out, .fails = texts.back()});
  }
};

TEST(GraphInvocationRecords, Conform) {
  Table t;
  // Written in table order whatever order the answer had.
  t.add("id 0 and an object snapshot", invocation("0", R"({"b":1,"a":[true]})"),
        invocation("0", R"({"a":[true],"b":1})"));
  // The invocation's own id takes 0 and negative numbers, unlike the node and action ids tested
  // further down, which must be positive.
  t.add("a negative id", invocation("-5", "[]"), invocation("-5", "[]"));
  t.add("a null snapshot", invocation("3", "null"), invocation("3", "null"));
  // The unknown note member is accepted on reading and is gone from the written text.
  t.add("extra members", invocation("3", R"("x")", R"(,"note":{"a":1})"), invocation("3", R"("x")"));
  t.add(
      "members in another order",
      fmt::format(
          R"({{"state":{},"parentNodeId":8,"invocationKey":"call-1","actionSnapshot":1,"childInteractionNodeId":20,"sourceActionId":30,"sourceCompletionId":7,"id":3}})",
          invocation_state),
      invocation("3", "1"));
  // An absent actionSnapshot is an error, while an explicit null is a valid value, as the null
  // snapshot row shows.
  t.add(
      "without a snapshot",
      fmt::format(
          R"({{"id":3,"invocationKey":"k","sourceCompletionId":7,"sourceActionId":30,"parentNodeId":8,"childInteractionNodeId":20,"state":{}}})",
          invocation_state),
      "", "missing field `actionSnapshot`");
  // Nearly every member is absent here, yet the expected error is about the null state: a member
  // that is present but malformed is reported ahead of the missing ones.
  t.add("missing members in table order", R"({"state":null})", "",
        "invalid type: null, expected struct CompletionState");
  // With several members absent, the one reported is the first in table order, id.
  t.add("only a snapshot", R"({"actionSnapshot":null})", "", "missing field `id`");
  // The replaced length must match the found text exactly: "call-1" with its quotes is 8
  // characters. The position comes from a second, identical call, so it holds for the string being
  // edited. The rows below work the same way with lengths 22, 19 and 27; changing a value in the
  // builder means changing these too.
  t.add("a numeric key", invocation("3", "null").replace(invocation("3", "null").find(R"("call-1")"), 8, "5"), "",
        "invalid type: integer `5`, expected a string");
  t.add("source completion 0",
        invocation("3", "null")
            .replace(invocation("3", "null").find(R"("sourceCompletionId":7)"), 22, R"("sourceCompletionId":0)"),
        "", "NodeId must be a positive integer");
  t.add("source action 0",
        invocation("3", "null")
            .replace(invocation("3", "null").find(R"("sourceActionId":30)"), 19, R"("sourceActionId":0)"),
        "", "ActionId must be a positive integer");
  t.add(
      "child 0",
      invocation("3", "null")
          .replace(invocation("3", "null").find(R"("childInteractionNodeId":20)"), 27, R"("childInteractionNodeId":0)"),
      "", "NodeId must be a positive integer");
  // The state also lacks currentLayerId, finalLayerId and safeReason, but the expected message
  // names temporalFeatures, so leaving those three out is not what fails.
  t.add(
      "a state without features",
      R"({"id":3,"invocationKey":"k","sourceCompletionId":7,"sourceActionId":30,"parentNodeId":8,"childInteractionNodeId":20,"actionSnapshot":null,"state":{"completionId":20,"lifecycle":"active","headRevision":0}})",
      "", "missing field `temporalFeatures`");
  // A record may also come as an array whose elements follow table order. The output is still an
  // object with named members.
  t.add("positional in table order", fmt::format(R"([3,"call-1",7,30,8,20,null,{}])", invocation_state),
        invocation("3", "null"));
  t.add("positional without the state", R"([3,"call-1",7,30,8,20,null])", "",
        "invalid length 7, expected struct GraphInvocation with 8 elements");
  conformance::expect_table<graph::GraphInvocation>(t.cases);
}

TEST(PersonalPresentationAttachmentRecords, Conform) {
  Table t;
  // All three ids are required and must be positive; the rows below break one rule at a time.
  t.add("three ids and more", R"({"interactionNodeId":5,"versionInteractionNodeId":6,"rootLayerId":7,"extra":[1]})",
        R"({"interactionNodeId":5,"versionInteractionNodeId":6,"rootLayerId":7})");
  t.add("without a root layer", R"({"interactionNodeId":5,"versionInteractionNodeId":6})", "",
        "missing field `rootLayerId`");
  t.add("interaction 0", R"({"interactionNodeId":0,"versionInteractionNodeId":6,"rootLayerId":7})", "",
        "NodeId must be a positive integer");
  t.add("version -1", R"({"interactionNodeId":5,"versionInteractionNodeId":-1,"rootLayerId":7})", "",
        "NodeId must be a positive integer");
  t.add("root layer 0", R"({"interactionNodeId":5,"versionInteractionNodeId":6,"rootLayerId":0})", "",
        "LayerId must be a positive integer");
  t.add("positional", "[5,6,7]", R"({"interactionNodeId":5,"versionInteractionNodeId":6,"rootLayerId":7})");
  t.add("positional, short", "[5,6]", "",
        "invalid length 2, expected struct PersonalPresentationAttachment with 3 elements");
  conformance::expect_table<graph::PersonalPresentationAttachment>(t.cases);
}

const std::string snapshot_node =
    R"({"id":8,"leasedActionId":null,"kind":"concept","icon":"box","title":"Step","detail":"A step.","state":"accepted"})";
const std::string snapshot_action =
    R"({"id":30,"sourceNodeId":8,"sourceLayerId":12,"kind":"invoke","relation":null,"label":"Run","variant":"pill","icon":null,"description":null,"targetLayerId":null,"interactionText":"Run it","state":"accepted"})";

// Gives the text a record's own writer produces for a fixture, for use as expected output. The
// fixture must parse and read successfully, since the result is unwrapped without a check.
template <class T>
std::string written(const std::string& text) {
  return json::write_text(json::read_value<T>(nlohmann::json::parse(text), json::Profile::app).value());
}

TEST(InvocationGraphSnapshotRecords, Conform) {
  const std::string node = written<graph::GraphNode>(snapshot_node);
  const std::string action = written<graph::GraphAction>(snapshot_action);
  const std::string durable = invocation("3", "null");
  // Both arguments are spliced in as whole members with their leading comma, so an empty argument
  // leaves that member out entirely.
  const auto snapshot = [&](std::string_view current, std::string_view revisions) {
    return fmt::format(R"({{"invocation":{},"sourceAction":{},"parentNode":{},"submittedInputs":[]{}{}}})", durable,
                       snapshot_action, snapshot_node, current, revisions);
  };
  // Takes bare values instead of members, because the output names current and
  // detailAssetRevisions even when the input left current out.
  const auto writes = [&](std::string_view current, std::string_view revisions) {
    return fmt::format(
        R"({{"invocation":{},"sourceAction":{},"parentNode":{},"submittedInputs":[],"current":{},"detailAssetRevisions":{}}})",
        durable, action, node, current, revisions);
  };
  const std::string publication_in =
      fmt::format(R"({{"nodeId":20,"interaction":{},"rootLayerId":21,"layers":[]}})", snapshot_node);
  // The input publication has no rootAction; the writer fills it in as null.
  const std::string publication_out =
      fmt::format(R"({{"nodeId":20,"interaction":{},"rootAction":null,"rootLayerId":21,"layers":[]}})", node);
  Table t;
  // An absent current is written as null. Revision keys come out in numeric order, so 4 precedes
  // 12 although the input had them the other way round.
  t.add("no current", snapshot("", R"(,"detailAssetRevisions":{"12":1,"4":2})"), writes("null", R"({"4":2,"12":1})"));
  t.add("a null current", snapshot(R"(,"current":null)", R"(,"detailAssetRevisions":{})"), writes("null", "{}"));
  t.add("a current publication", snapshot(R"(,"current":)" + publication_in, R"(,"detailAssetRevisions":{})"),
        writes(publication_out, "{}"));
  t.add("without revisions", snapshot("", ""), "", "missing field `detailAssetRevisions`");
  t.add("null revisions", snapshot("", R"(,"detailAssetRevisions":null)"), "", "invalid type: null, expected a map");
  // The nested invocation has an id, so the first member found missing is invocationKey, and its
  // message surfaces unchanged as the snapshot's error.
  t.add(
      "a bad invocation fails the snapshot",
      fmt::format(
          R"({{"invocation":{{"id":1}},"sourceAction":{},"parentNode":{},"submittedInputs":[],"detailAssetRevisions":{{}}}})",
          snapshot_action, snapshot_node),
      "", "missing field `invocationKey`");
  // By name current may be left out, but in an array it still occupies the fifth slot. Four
  // elements therefore fail on length, and the row below passes an explicit null there.
  t.add("positional keeps the current's place",
        fmt::format(R"([{},{},{},[]])", durable, snapshot_action, snapshot_node), "",
        "invalid length 4, expected struct InvocationGraphSnapshot with 6 elements");
  t.add("positional", fmt::format(R"([{},{},{},[],null,{{}}])", durable, snapshot_action, snapshot_node),
        writes("null", "{}"));
  conformance::expect_table<graph::InvocationGraphSnapshot>(t.cases);
}

// Passed on, a snapshot goes out as the graph server writes its answers:
// members sorted at every depth (the durable invocation, its state and its
// action snapshot, the source action, the parent node), whatever order it
// was read in; the record's own writer keeps table order.
TEST(InvocationGraphSnapshotRecords, PassedOnAsTheGraphServerWroteIt) {
  // The snapshot's keys are deliberately unsorted, label before id, so the expected text below
  // shows sorting reaching inside it.
  const std::string durable = invocation("3", R"({"label":"Run","id":30})");
  const std::string text =
      fmt::format(R"({{"invocation":{},"sourceAction":{},"parentNode":{},"submittedInputs":[],"current":null,)"
                  R"("detailAssetRevisions":{{"12":1,"4":2}}}})",
                  durable, snapshot_action, snapshot_node);
  const auto snapshot =
      json::read_value<graph::InvocationGraphSnapshot>(nlohmann::json::parse(text), json::Profile::app).value();
  // Same values as invocation_state with the keys in alphabetical order, including those inside
  // temporalFeatures.
  const std::string sorted_state =
      R"({"completionId":20,"currentLayerId":21,"finalLayerId":null,"headRevision":1,"lifecycle":"active",)"
      R"("safeReason":null,"temporalFeatures":{"configVersion":1,"invokeResolution":false,"projectionUi":false,)"
      R"("providerRecursion":false,"rootCurrentWrite":true,"schemaRead":true}})";
  // Revision keys are sorted as text here, so "12" comes before "4" because the character 1
  // precedes 4. The record's own writer orders the same keys as numbers, 4 then 12.
  const std::string passed_on = graph::conversation_snapshot::write_passed_on(snapshot);
  EXPECT_EQ(passed_on,
            R"({"current":null,"detailAssetRevisions":{"12":1,"4":2},"invocation":{"actionSnapshot":{"id":30,)"
            R"("label":"Run"},"childInteractionNodeId":20,"id":3,"invocationKey":"call-1","parentNodeId":8,)"
            R"("sourceActionId":30,"sourceCompletionId":7,"state":)" +
                sorted_state +
                R"(},"parentNode":{"detail":"A step.","icon":"box","id":8,"kind":"concept","leasedActionId":null,)"
                R"("state":"accepted","title":"Step"},"sourceAction":{"description":null,"icon":null,"id":30,)"
                R"("interactionText":"Run it","kind":"invoke","label":"Run","relation":null,"sourceLayerId":12,)"
                R"("sourceNodeId":8,"state":"accepted","targetLayerId":null,"variant":"pill"},"submittedInputs":[]})");
  // Read back, it is the same record.
  EXPECT_EQ(json::read_text<graph::InvocationGraphSnapshot>(passed_on, json::Profile::app).value().invocation,
            snapshot.invocation);
  // The same record through its own writer still opens with invocation and its id, whereas the
  // passed-on text opens with current.
  EXPECT_TRUE(json::write_text(snapshot).starts_with(R"({"invocation":{"id":3,"invocationKey":"call-1",)"));
}

}  // namespace graph_records_invocations_test
}  // namespace vostrek::app_server
