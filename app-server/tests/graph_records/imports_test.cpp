/*
 * Checks how records of a conversation import are read from JSON answers and how the import bodies
 * are written as JSON. The read tests hand a table of rows to `run`, which sets the reading route
 * on each row and passes the table to the shared conformance check. A row ends in either the
 * record written back, byte for byte, or the error text with its member path. The write test fills
 * records by hand and compares their text directly. Two constant strings are shared between rows,
 * so an edit to either reaches more than one expectation.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/model/imported.h"
#include "graph_records/conformance.h"
#include "support/json/compact.h"
#include "support/json/record.h"

namespace vostrek::app_server {
namespace graph_records_imports_test {

using graph::ImportedConversationReceipt;
using graph::ImportedTurnReceipt;
using graph::SkippedSubmittedInput;

// Read as the runtime client reads an answer, from its parsed value; a
// refusal names the member path before the reader's text.
template <class T>
void run(std::vector<conformance::ExpectedCase> cases) {
  // The table is taken by value so that the route can be set on each row here. It must be set
  // before the check runs, because the expected errors begin with a path such as `turns[1]:`.
  for (auto& c : cases) c.via = conformance::Via::value_path;
  conformance::expect_expected_table<T>(cases);
}

// The smallest completion output the graph server answers: node 4, its root
// action 6 into layer 5.
const std::string output =
    R"({"nodeId":4,"rootAction":{"id":6,"sourceNodeId":4,"sourceLayerId":null,"kind":"navigate",)"
    R"("relation":"expand","label":"L","variant":"chip","icon":null,"description":"","targetLayerId":5,)"
    R"("interactionText":null,"state":"accepted"},"rootLayer":{"layer":{"id":5,"nodes":[],"edges":[],)"
    R"("layout":null,"state":"accepted"},"nodes":[],"edges":[],"actions":[]}})";

// Members stand in the order the writer emits them. The rows feed the same members in another
// order and expect this text back.
const std::string skipped_written =
    R"({"sourceTurnId":"t","submittedInputId":"s","code":"input_invalid","path":"submittedInputs[0].value",)"
    R"("message":"m"})";

// One element that fails refuses the whole receipt, and the path counts elements from zero: in
// `[{"sourceTurnId":"t"},{}]` the empty object is `turns[1]`. A missing `skippedSubmittedInputs`
// reads as an empty list and is left out when written, but an explicit null is refused.
TEST(ImportRecords, FinalizeReceiptReads) {
  run<ImportedConversationReceipt>({
      {"no skipped inputs: an empty list", R"({"importId":"i","turns":[]})", R"({"importId":"i","turns":[]})"},
      {"unknown members ignored at every level",
       R"({"extra":1,"importId":"i","turns":[{"sourceTurnId":"t","other":[]}],"skippedSubmittedInputs":[)"
       R"({"message":"m","path":"submittedInputs[0].value","code":"input_invalid","submittedInputId":"s",)"
       R"("sourceTurnId":"t","why":null}]})",
       R"({"importId":"i","turns":[{"sourceTurnId":"t","graphNodeId":null,"rootLayerId":null,"rootActionId":null,)"
       R"("output":null}],"skippedSubmittedInputs":[)" +
           skipped_written + "]}"},
      {"no turns", R"({"importId":"i"})", "missing field `turns`"},
      {"no import id", R"({"turns":[]})", "missing field `importId`"},
      {"null skipped inputs", R"({"importId":"i","turns":[],"skippedSubmittedInputs":null})",
       "skippedSubmittedInputs: invalid type: null, expected a sequence"},
      {"numeric import id", R"({"importId":5,"turns":[]})", "importId: invalid type: integer `5`, expected a string"},
      {"a turn that fails refuses the receipt", R"({"importId":"i","turns":[{"sourceTurnId":"t"},{}]})",
       "turns[1]: missing field `sourceTurnId`"},
      {"a skipped input that fails refuses the receipt",
       R"({"importId":"i","turns":[],"skippedSubmittedInputs":[{"sourceTurnId":"t"}]})",
       "skippedSubmittedInputs[0]: missing field `submittedInputId`"},
      {"an output that fails refuses the receipt",
       R"({"importId":"i","turns":[{"sourceTurnId":"t","output":{"nodeId":0}}]})",
       "turns[0].output.nodeId: NodeId must be a positive integer"},
  });
}

// The three ids of a turn are unchecked integers, so 0 and -7 pass, while the node id inside
// `output` must be positive. An unset member is written as null, not left out. A completion output
// has to read as one, yet it is written back with its keys sorted at every level, not in table
// order. An empty array is taken as the positional form, hence the complaint about length 0 where
// 4 elements are expected.
TEST(ImportRecords, TurnReceiptReads) {
  run<ImportedTurnReceipt>({
      {"only the turn id", R"({"sourceTurnId":"t"})",
       R"({"sourceTurnId":"t","graphNodeId":null,"rootLayerId":null,"rootActionId":null,"output":null})"},
      {"nulls read as none",
       R"({"sourceTurnId":"t","graphNodeId":null,"rootLayerId":null,"rootActionId":null,"output":null})",
       R"({"sourceTurnId":"t","graphNodeId":null,"rootLayerId":null,"rootActionId":null,"output":null})"},
      {"ids are plain integers: zero, negative, the largest",
       R"({"sourceTurnId":"t","graphNodeId":0,"rootLayerId":-7,"rootActionId":9223372036854775807})",
       R"({"sourceTurnId":"t","graphNodeId":0,"rootLayerId":-7,"rootActionId":9223372036854775807,"output":null})"},
      {"a completion output, kept as given with members sorted",
       R"({"output":)" + output + R"(,"graphNodeId":4,"rootLayerId":5,"rootActionId":6,"sourceTurnId":"t"})",
       R"({"sourceTurnId":"t","graphNodeId":4,"rootLayerId":5,"rootActionId":6,"output":{"nodeId":4,)"
       R"("rootAction":{"description":"","icon":null,"id":6,"interactionText":null,"kind":"navigate",)"
       R"("label":"L","relation":"expand","sourceLayerId":null,"sourceNodeId":4,"state":"accepted",)"
       R"("targetLayerId":5,"variant":"chip"},"rootLayer":{"actions":[],"edges":[],"layer":{"edges":[],"id":5,)"
       R"("layout":null,"nodes":[],"state":"accepted"},"nodes":[]}}})"},
      {"an output whose node is 0",
       R"({"sourceTurnId":"t","output":)" +
           [] {
             std::string zero = output;
             // The searched text is 10 characters long, the count given to `replace`, and its
             // opening quote keeps `"sourceNodeId":4` from matching. If `output` changes so that
             // the text is not found, `replace` throws `std::out_of_range`.
             zero.replace(zero.find("\"nodeId\":4"), 10, "\"nodeId\":0");
             return zero;
           }() +
           "}",
       "output.nodeId: NodeId must be a positive integer"},
      {"an output that is not a completion output", R"({"sourceTurnId":"t","output":{"nodeId":4}})",
       "output: missing field `rootAction`"},
      {"an output of the wrong type", R"({"sourceTurnId":"t","output":[]})",
       "output: invalid length 0, expected struct CompletionOutput with 4 elements"},
      {"a fractional id", R"({"sourceTurnId":"t","graphNodeId":4.0})",
       "graphNodeId: invalid type: floating point `4.0`, expected i64"},
      {"an id in a text", R"({"sourceTurnId":"t","rootActionId":"6"})",
       R"(rootActionId: invalid type: string "6", expected i64)"},
      {"a numeric turn id", R"({"sourceTurnId":1})", "sourceTurnId: invalid type: integer `1`, expected a string"},
  });
}

// The input lists the members in reverse, so getting `skipped_written` back shows that the written
// order does not depend on the order read.
TEST(ImportRecords, SkippedInputReadsAndWritesBackInTableOrder) {
  run<SkippedSubmittedInput>({
      {"members in any order",
       R"({"message":"m","path":"submittedInputs[0].value","code":"input_invalid","submittedInputId":"s",)"
       R"("sourceTurnId":"t"})",
       skipped_written},
      {"no path", R"({"sourceTurnId":"t","submittedInputId":"s","code":"c","message":"m"})", "missing field `path`"},
      {"null message", R"({"sourceTurnId":"t","submittedInputId":"s","code":"c","path":"p","message":null})",
       "message: invalid type: null, expected a string"},
  });
}

TEST(ImportRecords, StageAndVisualAssetBodiesAreWrittenInTableOrder) {
  graph::ImportedConversationStage stage;
  stage.import_id = "import-1";
  stage.source_sha256 = "sha256:ab";
  stage.thread_id = graph::ThreadId::unchecked(7);
  stage.created_at = "2026-12-19T10:00:00Z";
  // An unset project id is written as null, but the two empty lists, `inertInvocations` and
  // `standaloneInputs`, are left out altogether.
  EXPECT_EQ(json::write_text(stage), R"({"importId":"import-1","sourceSha256":"sha256:ab","projectId":null,)"
                                     R"("threadId":7,"createdAt":"2026-12-19T10:00:00Z"})");

  stage.project_id = graph::ProjectId::unchecked(3);
  // A parsed JSON object keeps its keys sorted, so `{"b":1,"a":[true]}` is written as
  // `{"a":[true],"b":1}`. The bare string shows that an invocation need not be an object.
  stage.inert_invocations = {nlohmann::json::parse(R"({"b":1,"a":[true]})"), nlohmann::json("x")};
  // Members not set below, such as `relation` and `icon`, are expected as null in the written
  // action.
  graph::ImportedAction input;
  input.id = "action:1";
  input.source_node_id = "node:1";
  input.kind = "input";
  input.label = "Pick";
  input.variant = "chip";
  stage.standalone_inputs = {input};
  EXPECT_EQ(json::write_text(stage),
            R"({"importId":"import-1","sourceSha256":"sha256:ab","projectId":3,"threadId":7,)"
            R"("createdAt":"2026-12-19T10:00:00Z","inertInvocations":[{"a":[true],"b":1},"x"],)"
            R"("standaloneInputs":[{"id":"action:1","sourceNodeId":"node:1","sourceLayerId":null,"kind":"input",)"
            R"("relation":null,"label":"Pick","variant":"chip","icon":null,"description":null,)"
            R"("targetLayerId":null,"interactionText":null,"input":null}]})");

  // The length is 2^64 - 1, above the signed 64-bit range, and must come out with every digit, not
  // as a negative or rounded number. It is written as given and not compared with the content.
  const graph::ImportedVisualAssetContent content{"sha256:cd", "image/png", 18446744073709551615ULL, "AQID"};
  EXPECT_EQ(json::write_text(content), R"({"digestSha256":"sha256:cd","mediaType":"image/png",)"
                                       R"("byteLength":18446744073709551615,"contentBase64":"AQID"})");
}

}  // namespace graph_records_imports_test
}  // namespace vostrek::app_server
