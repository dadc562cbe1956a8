// The app server's reading of a completion contract and its five inner
// records from the graph server's answer values: each case is input JSON
// and the exact record written back or the exact error.
#include "graph/model/contract.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/model/interaction_input.h"
#include "graph_records/conformance.h"
#include "support/json/record.h"
#include "support/text/digest.h"

namespace vostrek::graph {
namespace contracts_conformance_test {

using Case = app_server::conformance::ExpectedCase;

// Hands a table to the conformance helper for one record type. T has to be named in the call
// because no parameter mentions it. The tables are built inside the call itself, so the strings
// joined for a case live until the comparison has finished.
template <class T>
void run(const std::vector<Case>& cases) {
  app_server::conformance::expect_expected_table<T>(cases);
}

// The shortest input the reader takes: all three lists have to be present, even when they hold
// nothing. The strings in this namespace are filled at start-up from top to bottom, so this one
// has to stay above `empty_contract`, whose helper reads it.
const std::string empty_input = R"({"text":"hi","context":[],"answers":[],"invocationReferences":[]})";
// Used both as input and as the expected output, so its members have to stay in the order in which
// the record is written back, with no blanks.
const std::string answer =
    R"({"sourceNodeId":3,"sourceActionId":8,"question":{"control":"single_select","prompt":"Which?",)"
    R"("options":[{"key":"a","label":"A"},{"key":"b","label":"B"}]},"value":{"selected":[{"key":"b","label":"B"}]}})";
// The snapshot's keys are in byte order on purpose. A nlohmann::json object keeps its keys sorted,
// so a snapshot written here in another order would come back different from its own input.
const std::string reference = R"({"invocationId":11,"sourceCompletionId":4,"sourceActionId":6,"parentNodeId":2,)"
                              R"("actionSnapshot":{"id":6,"kind":"invoke","label":"Go"}})";
// One element in each of the three lists. It copies `answer` and `reference` while it is being
// initialised, so it has to stay below both of them.
const std::string full_input = R"({"text":"hi","context":[{"nodeId":3,"annotations":["see"]}],"answers":[)" + answer +
                               R"(],"invocationReferences":[)" + reference + "]}";

// Puts `members` between the input and the digest. The text has to bring its own leading comma:
// `,"authorities":[]` gives a contract that lacks just `returnRequirements`. The digest is always
// added, so cases about an absent, null or different digest spell out their whole text instead.
std::string contract_with(std::string_view members) {
  return R"({"schemaVersion":1,"interactionNodeId":5,"input":)" + empty_input + std::string(members) +
         R"(,"digest":"sha256:v1:x"})";
}

// The written form that several different inputs have to reach: the same text, the same members
// shuffled, and the positional form.
const std::string empty_contract = contract_with(R"(,"authorities":[],"returnRequirements":[])");

// A case that fails needs no complete contract, because the members that are present are read
// before absent ones are looked for. `{"schemaVersion":4294967296}` therefore reports the number,
// which is one past the u32 limit of 4294967295, and not the five absent members. Unknown members
// are refused at the three depths tried here, and the message lists the members of the record in
// which the stray one stood.
TEST(CompletionContractConformance, ReadsAndRefusesAsItsTableSays) {
  // Authorities holds two elements so that a kind carrying a `nodeId` and a kind carrying an
  // `actionId` are both read and written back. The same text serves as input and expected output,
  // which makes the case a byte for byte round trip.
  const std::string full =
      R"({"schemaVersion":1,"interactionNodeId":5,"input":)" + full_input +
      R"(,"authorities":[{"kind":"navigate.add","nodeId":3},{"kind":"invoke.resolve","actionId":6}],)"
      R"("returnRequirements":[{"kind":"navigate.response","nodeId":3}],"digest":"sha256:v1:x"})";
  // Reading checks shapes and number ranges, not whether the contract makes sense: schema version
  // 2, an empty digest and a return requirement for node 8 with no matching authority all read. In
  // the positional form the elements follow the written order, so
  // `[1,5,["hi",[],[],[]],[],[],"sha256:v1:x"]` is version 1, node 5, a four-element input, two
  // empty lists and the digest. Five elements and seven elements fail with different messages.
  run<CompletionContract>({
      {"every list empty", empty_contract, empty_contract},
      {"every list holding one", full, full},
      {"members in any order",
       R"({"digest":"sha256:v1:x","returnRequirements":[],"authorities":[],"input":)" + empty_input +
           R"(,"interactionNodeId":5,"schemaVersion":1})",
       empty_contract},
      {"another schema version and any digest are taken as they are",
       R"({"schemaVersion":2,"interactionNodeId":5,"input":)" + empty_input +
           R"(,"authorities":[],"returnRequirements":[{"kind":"navigate.response","nodeId":8}],"digest":""})",
       R"({"schemaVersion":2,"interactionNodeId":5,"input":)" + empty_input +
           R"(,"authorities":[],"returnRequirements":[{"kind":"navigate.response","nodeId":8}],"digest":""})"},
      {"the largest schema version",
       R"({"schemaVersion":4294967295,"interactionNodeId":5,"input":)" + empty_input +
           R"(,"authorities":[],"returnRequirements":[],"digest":"d"})",
       R"({"schemaVersion":4294967295,"interactionNodeId":5,"input":)" + empty_input +
           R"(,"authorities":[],"returnRequirements":[],"digest":"d"})"},
      {"positional form", R"([1,5,["hi",[],[],[]],[],[],"sha256:v1:x"])", empty_contract},

      {"an extra member", contract_with(R"(,"authorities":[],"returnRequirements":[],"note":1)"),
       "unknown field `note`, expected one of `schemaVersion`, `interactionNodeId`, `input`, `authorities`, "
       "`returnRequirements`, `digest`"},
      {"an extra member inside input",
       R"({"schemaVersion":1,"interactionNodeId":5,"input":{"text":"hi","context":[],"answers":[],)"
       R"("invocationReferences":[],"note":1},"authorities":[],"returnRequirements":[],"digest":"d"})",
       "unknown field `note`, expected one of `text`, `context`, `answers`, `invocationReferences`"},
      {"an extra member inside a context",
       R"({"schemaVersion":1,"interactionNodeId":5,"input":{"text":"hi","context":[{"nodeId":3,"annotations":[],)"
       R"("note":1}],"answers":[],"invocationReferences":[]},"authorities":[],"returnRequirements":[],"digest":"d"})",
       "unknown field `note`, expected `nodeId` or `annotations`"},
      {"without authorities", contract_with(R"(,"returnRequirements":[])"), "missing field `authorities`"},
      {"without return requirements", contract_with(R"(,"authorities":[])"), "missing field `returnRequirements`"},
      {"without digest",
       R"({"schemaVersion":1,"interactionNodeId":5,"input":)" + empty_input +
           R"(,"authorities":[],"returnRequirements":[]})",
       "missing field `digest`"},
      {"without anything", "{}", "missing field `schemaVersion`"},
      {"null digest",
       R"({"schemaVersion":1,"interactionNodeId":5,"input":)" + empty_input +
           R"(,"authorities":[],"returnRequirements":[],"digest":null})",
       "invalid type: null, expected a string"},
      {"null input", R"({"schemaVersion":1,"interactionNodeId":5,"input":null})",
       "invalid type: null, expected struct CompletionContractInput"},
      {"authorities not a list", contract_with(R"(,"authorities":"x","returnRequirements":[])"),
       "invalid type: string \"x\", expected a sequence"},
      {"an authority that does not read", contract_with(R"(,"authorities":[{"kind":"navigate.add","nodeId":0}])"),
       "NodeId must be a positive integer"},
      {"schema version 2^32", R"({"schemaVersion":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"schema version -1", R"({"schemaVersion":-1})", "invalid value: integer `-1`, expected u32"},
      {"schema version 1.5", R"({"schemaVersion":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {"interaction node 0", R"({"schemaVersion":1,"interactionNodeId":0})", "NodeId must be a positive integer"},
      {"positional form one short", R"([1,5,["hi",[],[],[]],[],[]])",
       "invalid length 5, expected struct CompletionContract with 6 elements"},
      {"positional form one long", R"([1,5,["hi",[],[],[]],[],[],"d",null])",
       "invalid length 7, expected fewer elements in array"},
      {"neither object nor array", "true", "invalid type: boolean `true`, expected struct CompletionContract"},
  });
}

// An absent list is an error and is not taken as an empty one, so a sender has to write `[]`. The
// cases leave out one list at a time, which makes the message name exactly that list.
TEST(CompletionContractInputConformance, EveryListRequired) {
  // The inputs with a bad context also lack `answers` and `invocationReferences`. The fault inside
  // the context is still the one reported, since a list's elements are read before the outer
  // record looks for absent members.
  run<CompletionContractInput>({
      {"every list holding one", full_input, full_input},
      {"positional form", R"(["hi",[],[],[]])", empty_input},
      {"without context", R"({"text":"hi","answers":[],"invocationReferences":[]})", "missing field `context`"},
      {"without answers", R"({"text":"hi","context":[],"invocationReferences":[]})", "missing field `answers`"},
      {"without invocation references", R"({"text":"hi","context":[],"answers":[]})",
       "missing field `invocationReferences`"},
      {"null text", R"({"text":null})", "invalid type: null, expected a string"},
      {"a context that is no list", R"({"text":"hi","context":{}})", "invalid type: map, expected a sequence"},
      {"a context node 0", R"({"text":"hi","context":[{"nodeId":0,"annotations":[]}]})",
       "NodeId must be a positive integer"},
      {"a context without annotations", R"({"text":"hi","context":[{"nodeId":3}]})", "missing field `annotations`"},
      {"positional form one short", R"(["hi",[],[]])",
       "invalid length 3, expected struct CompletionContractInput with 4 elements"},
  });
}

// The value has no tag that says which form it takes, so a value fitting neither form gets one
// general message and not the fault of a particular member. That is why `{"number":1}` yields no
// "unknown field" text, while the stray `at` on the answer itself does.
TEST(CompletionContractAnswerConformance, QuestionAndValueRead) {
  // Action 0 fails on its own value even though question and value are absent from that input, so
  // these cases can stay short.
  run<CompletionContractAnswer>({
      {"a select answer", answer, answer},
      {"a text answer",
       R"({"sourceNodeId":3,"sourceActionId":8,"question":{"control":"text","prompt":"Why?"},"value":{"text":"x"}})",
       R"({"sourceNodeId":3,"sourceActionId":8,"question":{"control":"text","prompt":"Why?"},"value":{"text":"x"}})"},
      {"without question", R"({"sourceNodeId":3,"sourceActionId":8,"value":{"text":"x"}})", "missing field `question`"},
      {"without value", R"({"sourceNodeId":3,"sourceActionId":8,"question":{"control":"text","prompt":"Why?"}})",
       "missing field `value`"},
      {"action 0", R"({"sourceNodeId":3,"sourceActionId":0})", "ActionId must be a positive integer"},
      {"an extra member",
       R"({"sourceNodeId":3,"sourceActionId":8,"question":{"control":"text","prompt":"Why?"},"value":{"text":"x"},)"
       R"("at":1})",
       "unknown field `at`, expected one of `sourceNodeId`, `sourceActionId`, `question`, `value`"},
      {"a value of neither form",
       R"({"sourceNodeId":3,"sourceActionId":8,"question":{"control":"text","prompt":"Why?"},"value":{"number":1}})",
       "data did not match any variant of untagged enum SubmittedInputValue"},
  });
}

// The invocation id is a plain i64, so 0 and -5 read, while the completion and action ids beside
// it have to be positive. 9223372036854775808 is one past the largest i64 and is refused. The
// snapshot is kept as whatever JSON it is, without a look inside. A null snapshot counts as
// present, and only leaving the member out is an error.
TEST(CompletionInvocationReferenceConformance, PlainInvocationIdAndUnreadSnapshot) {
  // The arguments are pasted in as raw JSON text, so a string snapshot has to bring its own
  // quotes, as in `"x"`. The defaults 4 and 6 are valid ids, which lets a case change one value
  // and leave the others good.
  auto ref = [](std::string_view invocation, std::string_view snapshot, std::string_view source = "4",
                std::string_view action = "6") {
    return R"({"invocationId":)" + std::string(invocation) + R"(,"sourceCompletionId":)" + std::string(source) +
           R"(,"sourceActionId":)" + std::string(action) + R"(,"parentNodeId":2,"actionSnapshot":)" +
           std::string(snapshot) + "}";
  };
  // For the extra member, `insert(1, ...)` places the text just behind the opening brace, and the
  // inserted text ends with the comma that parts it from `invocationId`.
  run<CompletionInvocationReference>({
      {"a reference", reference, reference},
      {"invocation 0", ref("0", "{}"), ref("0", "{}")},
      {"invocation -5", ref("-5", "{}"), ref("-5", "{}")},
      {"a null snapshot is kept", ref("1", "null"), ref("1", "null")},
      {"an array snapshot is kept", ref("1", R"([1,"a",{"b":null}])"), ref("1", R"([1,"a",{"b":null}])")},
      {"a string snapshot is kept", ref("1", R"("x")"), ref("1", R"("x")")},
      {"a nested snapshot is kept", ref("1", R"({"id":6,"inputActionIds":[1,2],"label":"Go \"now\"","relation":null})"),
       ref("1", R"({"id":6,"inputActionIds":[1,2],"label":"Go \"now\"","relation":null})")},
      {"source completion 0", ref("1", "{}", "0"), "NodeId must be a positive integer"},
      {"source action 0", ref("1", "{}", "4", "0"), "ActionId must be a positive integer"},
      {"invocation past i64", ref("9223372036854775808", "{}"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"without snapshot", R"({"invocationId":1,"sourceCompletionId":4,"sourceActionId":6,"parentNodeId":2})",
       "missing field `actionSnapshot`"},
      {"an extra member", ref("1", "{}").insert(1, R"("x":1,)"),
       "unknown field `x`, expected one of `invocationId`, `sourceCompletionId`, `sourceActionId`, `parentNodeId`, "
       "`actionSnapshot`"},
  });
}

// The tag may stand anywhere in the object and is written back first. It is not one of the
// variant's own members, so the message for a stray `label` offers only `nodeId`. `navigate.add`
// is a good kind for an authority but is refused here, because the two records have separate sets
// of kinds.
TEST(CompletionReturnRequirementConformance, TaggedByKind) {
  run<CompletionReturnRequirement>({
      {"navigate.response", R"({"kind":"navigate.response","nodeId":7})", R"({"kind":"navigate.response","nodeId":7})"},
      {"the tag last", R"({"nodeId":7,"kind":"navigate.response"})", R"({"kind":"navigate.response","nodeId":7})"},
      {"without kind", R"({"nodeId":7})", "missing field `kind`"},
      {"another kind", R"({"kind":"navigate.add","nodeId":7})",
       "unknown variant `navigate.add`, expected `navigate.response`"},
      {"kind as a number", R"({"kind":1,"nodeId":7})", "invalid type: integer `1`, expected variant identifier"},
      {"an extra member", R"({"kind":"navigate.response","nodeId":7,"label":"x"})",
       "unknown field `label`, expected `nodeId`"},
      {"node 0", R"({"kind":"navigate.response","nodeId":0})", "NodeId must be a positive integer"},
      {"without node", R"({"kind":"navigate.response"})", "missing field `nodeId`"},
      {"a string", R"("navigate.response")",
       "invalid type: string \"navigate.response\", expected internally tagged enum CompletionReturnRequirement"},
      {"null", "null", "invalid type: null, expected internally tagged enum CompletionReturnRequirement"},
      {"a number", "7", "invalid type: integer `7`, expected internally tagged enum CompletionReturnRequirement"},
  });
}

// Read from text and not through a table of values, because parsing into nlohmann::json keeps one
// member per key and the repetition would be gone before the reader saw it. Both tags are equal,
// so it is the repetition that is refused and not a contradiction.
TEST(CompletionReturnRequirementConformance, RepeatedTagInTextIsRefused) {
  auto read = json::read_text<CompletionReturnRequirement>(
      R"({"kind":"navigate.response","kind":"navigate.response","nodeId":7})");
  // Has to be fatal: asking a std::expected that holds a value for its error is undefined
  // behaviour.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "duplicate field `kind`");
}

// The first element is the tag and the rest are the variant's members, so the lengths in the
// messages leave the tag out: one element in total is reported as length 0, three as length 2. An
// empty array has no tag at all and reports the missing `kind`. The last case reads the same text
// as the first under the graph profile, which does not take the array form.
TEST(CompletionReturnRequirementConformance, ArrayFormStartsWithTheTag) {
  run<CompletionReturnRequirement>({
      {"tag and node", R"(["navigate.response",7])", R"({"kind":"navigate.response","nodeId":7})"},
      {"an empty array", "[]", "missing field `kind`"},
      {"only the tag", R"(["navigate.response"])",
       "invalid length 0, expected struct variant CompletionReturnRequirement::NavigateResponse with 1 element"},
      {"two members after the tag", R"(["navigate.response",7,8])", "invalid length 2, expected 1 element in sequence"},
      {"another tag", R"(["navigate.add",7])", "unknown variant `navigate.add`, expected `navigate.response`"},
      {"the tag as a number", R"([7,7])", "invalid type: integer `7`, expected variant identifier"},
      {"node 0", R"(["navigate.response",0])", "NodeId must be a positive integer"},
      {"node as a string", R"(["navigate.response","7"])", "invalid type: string \"7\", expected i64"},
      {"the graph side refuses it",
       R"(["navigate.response",7])",
       "invalid type: sequence, expected internally tagged enum CompletionReturnRequirement",
       {},
       {},
       json::Profile::graph},
  });
}

// From text the array form's faults carry their place: a member's at the
// member, a length fault past the closing bracket.
TEST(CompletionReturnRequirementConformance, ArrayFormFromTextPlacesItsFaults) {
  using app_server::conformance::Via;
  // The columns count from 1. The quoted tag fills columns 2 to 20, the comma is 21 and the node
  // starts at 22, so in `["navigate.response",7,8]` the closing bracket is column 25. Node 0 is
  // reported although an extra element follows, because the member is read before the length is
  // judged. The path `[1]` counts from 0 and includes the tag, unlike the lengths.
  const app_server::conformance::Case requirement_texts[] = {
      {.name = "tag and node",
       .via = Via::text,
       .input = R"( ["navigate.response", 7] )",
       .writes = R"({"kind":"navigate.response","nodeId":7})"},
      {.name = "too long",
       .via = Via::text,
       .input = R"(["navigate.response",7,8])",
       .fails = "invalid length 2, expected 1 element in sequence at line 1 column 25"},
      {.name = "only the tag",
       .via = Via::text,
       .input = R"(["navigate.response"] )",
       .fails = "invalid length 0, expected struct variant CompletionReturnRequirement::NavigateResponse with 1 "
                "element at line 1 column 21"},
      {.name = "node 0",
       .via = Via::text,
       .input = R"(["navigate.response",0,8])",
       .fails = "NodeId must be a positive integer at line 1 column 22"},
      {.name = "broken off after the node",
       .via = Via::text,
       .input = R"(["navigate.response",7)",
       .fails = "EOF while parsing a list at line 1 column 22"},
      {.name = "broken off in an extra element",
       .via = Via::text,
       .input = R"(["navigate.response",7,[)",
       .fails = "EOF while parsing a list at line 1 column 24"},
      {.name = "the path of a bad node",
       .via = Via::path,
       .input = R"(["navigate.response",true])",
       .fails = "[1]: invalid type: boolean `true`, expected i64 at line 1 column 25"},
  };
  app_server::conformance::expect_table<CompletionReturnRequirement>(requirement_texts);
}

// The contract digest both programs compute: "sha256:v1:" over the compact
// contract without `digest`, every object's members sorted by name.
TEST(CompletionContractDigest, CoversTheSortedContractWithoutItsDigest) {
  // This input fills context and invocation references and leaves answers empty, so the hashed
  // text has to contain `"answers":[]` too: an empty list is part of the digest and is not
  // dropped.
  CompletionContractInput input;
  input.text = "hi";
  input.context.push_back({NodeId::unchecked(3), {"see"}});
  CompletionInvocationReference reference;
  reference.invocation_id = 11;
  reference.source_completion_id = NodeId::unchecked(4);
  reference.source_action_id = ActionId::unchecked(6);
  reference.parent_node_id = NodeId::unchecked(2);
  // Given with `label` before `id`, while the expected document has `id` first, so the sorting has
  // to hold inside the snapshot as well.
  reference.action_snapshot = nlohmann::json::parse(R"({"label":"Go","id":6})");
  input.invocation_references.push_back(reference);
  // Only an authority for node 3 is passed in. The expected document also holds a
  // `navigate.response` requirement for node 3 and schema version 1, so `build` has to supply
  // both, and `seal` then fills in the digest.
  auto sealed = CompletionContract::seal(
      CompletionContract::build(NodeId::unchecked(5), std::move(input), {NavigateAdd{NodeId::unchecked(3)}}));
  ASSERT_TRUE(sealed);
  // Spelled out by hand so that the test does not lean on the writer it checks. Names are sorted
  // at each level, for example `actionSnapshot`, `invocationId`, `parentNodeId`, `sourceActionId`,
  // `sourceCompletionId`, while arrays keep their order.
  const std::string document =
      R"({"authorities":[{"kind":"navigate.add","nodeId":3}],"input":{"answers":[],)"
      R"("context":[{"annotations":["see"],"nodeId":3}],"invocationReferences":[{"actionSnapshot":{"id":6,)"
      R"("label":"Go"},"invocationId":11,"parentNodeId":2,"sourceActionId":6,"sourceCompletionId":4}],)"
      R"("text":"hi"},"interactionNodeId":5,"returnRequirements":[{"kind":"navigate.response","nodeId":3}],)"
      R"("schemaVersion":1})";
  EXPECT_EQ(sealed->digest, text::sha256_digest("sha256:v1:", document));
  // The line above would still pass if the hash helper itself changed, since both sides use it.
  // The fixed text pins the result down.
  EXPECT_EQ(sealed->digest, "sha256:v1:6cc55c4ec7f0ecfde99fd735197d0dfecc7dee8f9233cb4d8a25b41b85b894dd");

  // A contract read from an answer keeps its digest as received and,
  // written back, gives the same bytes.
  const std::string text = json::write_text(*sealed);
  // Parsing into a value loses the order of the members, so the equal bytes below show that the
  // writer restores its own order.
  auto read = json::read_value<CompletionContract>(nlohmann::json::parse(text));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(json::write_text(*read), text);
  // Validation is a step of its own after reading. A caller who wants the digest and the contents
  // checked has to ask for it.
  EXPECT_TRUE(read->validate());
}

}  // namespace contracts_conformance_test
}  // namespace vostrek::graph
