// The app server's reading of an interaction's input, its node summary,
// contexts and context actions: each case is input JSON read through one
// reader and the exact record written back or the exact error shown.
#include "graph/model/interaction_input.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/storage/storage_error.h"
#include "graph/model/context.h"
#include "graph_records/conformance.h"
#include "support/json/record.h"
#include "support/text/digest.h"

namespace vostrek::graph::interaction_input_conformance_test {

// The node-context draft body carries its node summary as `targetNode`;
// this stands in for it so the path of a failing member shows.
struct DraftBody {
  InteractionInputNode target_node;
};

}  // namespace vostrek::graph::interaction_input_conformance_test

namespace vostrek::json {
// A specialization has to be declared in a namespace that encloses its template, which is why the
// test namespace is closed above and opened again below. It must also come before the first use of
// the shape, in `run<DraftBody>`, and after `DraftBody` is complete, since it takes a pointer to
// its member.
template <>
struct Shape<graph::interaction_input_conformance_test::DraftBody> {
  using T = graph::interaction_input_conformance_test::DraftBody;
  static constexpr std::string_view name = "DraftBody";
  // The key given here is the first part of the paths the draft body test expects, as in
  // `targetNode.icon`.
  static constexpr auto members = json::members(json::required("targetNode", &T::target_node));
};
}  // namespace vostrek::json

namespace vostrek::graph {
namespace interaction_input_conformance_test {

// Where the app server reads a record from: a graph-server answer already
// parsed into a value, stored text, or a route's request body.
using app_server::conformance::Via;

using Case = app_server::conformance::ReaderCase;

// `T` does not appear in the parameter, so each caller names the record type. The rows keep the
// route they give themselves, because the same input can fail differently as a value and as text.
template <class T>
void run(const std::vector<Case>& cases) {
  app_server::conformance::expect_expected_table<T>(cases);
}

// The members stand in written order, so this serves both as input and as expected output. It is
// 98 characters long, and the column 114 expected in `ContextsAreRequired` counts on that length.
const std::string node_text =
    R"({"id":5,"kind":"user-interaction","icon":"user","title":"Ask","detail":"hello","state":"accepted"})";
// The digest is 64 repeated letters, which fills the place of a SHA-256 in hexadecimal. The
// summary's `icon` member holds text: an image reference is kept there as its JSON text and
// written as an object again. The rows expect this same string back, so its member order matters.
const std::string image_icon_text =
    R"({"kind":"image","assetId":"a-17","fit":"cover","framing":"center","digestSha256":")" + std::string(64, 'a') +
    R"(","mediaType":"image/png"})";

// The route decides which fault is reported. A parsed value holds its keys sorted, so `icon` is
// read before `kind`, and a repeated key has already been reduced to its last value. Stored text
// is read in document order, refuses the second `title`, and adds the line and column to the
// message. Rows that look alike but differ in route are therefore not duplicates.
TEST(InteractionInputNodeConformance, EveryReaderFollowsTheTable) {
  const std::string image_node =
      R"({"id":3,"kind":"file","icon":)" + image_icon_text + R"(,"title":"T","detail":"D","state":"draft"})";
  // Ids run from 1 to 9223372036854775807. The next number, 2^63, does not fit i64 and gets the
  // integer reader's message, while 0 and -1 fit but are refused by `NodeId`. Faults in members
  // that are present come before missing ones, so `{"id":-1,"kind":"k"}` reports the id. For the
  // columns, the text without `detail` is 66 characters long and the error points at its closing
  // brace; the second `title` key ends at column 52.
  run<InteractionInputNode>({
      {"written in table order whatever the order read", Via::value,
       R"({"state":"accepted","detail":"hello","title":"Ask","icon":"user","kind":"user-interaction","id":5})",
       node_text},
      {"an extra member is skipped", Via::text,
       R"({"id":5,"kind":"user-interaction","icon":"user","title":"Ask","detail":"hello","state":"accepted",)"
       R"("preview":{"deep":[1,2,{"x":null}]}})",
       node_text},
      {"empty texts are accepted", Via::value, R"({"id":1,"kind":"","icon":"","title":"","detail":"","state":"draft"})",
       R"({"id":1,"kind":"","icon":"","title":"","detail":"","state":"draft"})"},
      {"an image icon is read and written as its object", Via::value, image_node, image_node},
      {"an icon object that is no image reference is kept as text", Via::value,
       R"({"id":1,"kind":"k","icon":{"kind":"other"},"title":"","detail":"","state":"draft"})",
       R"({"id":1,"kind":"k","icon":"{\"kind\":\"other\"}","title":"","detail":"","state":"draft"})"},
      {"state as a one-member object", Via::text,
       R"({"id":1,"kind":"k","icon":"i","title":"","detail":"","state":{"stopped":null}})",
       R"({"id":1,"kind":"k","icon":"i","title":"","detail":"","state":"stopped"})"},
      {"positional form", Via::value, R"([5,"user-interaction","user","Ask","hello","accepted"])", node_text},
      {"the largest id", Via::value,
       R"({"id":9223372036854775807,"kind":"k","icon":"i","title":"","detail":"","state":"draft"})",
       R"({"id":9223372036854775807,"kind":"k","icon":"i","title":"","detail":"","state":"draft"})"},
      {"a repeated member in an answer keeps its last value", Via::value,
       R"({"id":5,"kind":"user-interaction","icon":"user","title":"first","title":"Ask","detail":"hello",)"
       R"("state":"accepted"})",
       node_text},

      {"stored text without detail", Via::text, R"({"id":5,"kind":"k","icon":"user","title":"Ask","state":"accepted"})",
       "missing field `detail` at line 1 column 66"},
      {"answer without detail", Via::value, R"({"id":5,"kind":"k","icon":"user","title":"Ask","state":"accepted"})",
       "missing field `detail`"},
      {"missing members are reported in table order", Via::value, R"({"title":"Ask"})", "missing field `id`"},
      {"a member fault comes before a missing member", Via::value, R"({"id":-1,"kind":"k"})",
       "NodeId must be a positive integer"},
      {"id 0", Via::value, R"({"id":0,"kind":"k","icon":"i","title":"","detail":"","state":"draft"})",
       "NodeId must be a positive integer"},
      {"id 2^63", Via::value,
       R"({"id":9223372036854775808,"kind":"k","icon":"i","title":"","detail":"","state":"draft"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"id with a fraction", Via::value, R"({"id":1.5,"kind":"k","icon":"i","title":"","detail":"","state":"draft"})",
       "invalid type: floating point `1.5`, expected i64"},
      {"null id", Via::value, R"({"id":null,"kind":"k","icon":"i","title":"","detail":"","state":"draft"})",
       "invalid type: null, expected i64"},
      {"null kind", Via::value, R"({"id":1,"kind":null,"icon":"i","title":"","detail":"","state":"draft"})",
       "invalid type: null, expected a string"},
      {"null icon", Via::value, R"({"id":1,"kind":"k","icon":null,"title":"","detail":"","state":"draft"})",
       "icon must be a symbol string or typed image reference"},
      {"icon as an array", Via::value, R"({"id":1,"kind":"k","icon":["user"],"title":"","detail":"","state":"draft"})",
       "icon must be a symbol string or typed image reference"},
      {"null title", Via::value, R"({"id":1,"kind":"k","icon":"i","title":null,"detail":"","state":"draft"})",
       "invalid type: null, expected a string"},
      {"null detail", Via::value, R"({"id":1,"kind":"k","icon":"i","title":"","detail":null,"state":"draft"})",
       "invalid type: null, expected a string"},
      {"null state", Via::value, R"({"id":1,"kind":"k","icon":"i","title":"","detail":"","state":null})",
       "invalid type: null, expected string or map"},
      {"state in another letter case", Via::value,
       R"({"id":1,"kind":"k","icon":"i","title":"","detail":"","state":"Draft"})",
       "unknown variant `Draft`, expected one of `draft`, `accepted`, `stopped`"},
      {"state object holding true", Via::value,
       R"({"id":1,"kind":"k","icon":"i","title":"","detail":"","state":{"draft":true}})",
       "invalid type: boolean `true`, expected unit"},
      {"state object with two members", Via::value,
       R"({"id":1,"kind":"k","icon":"i","title":"","detail":"","state":{"draft":null,"accepted":null}})",
       "invalid value: map, expected map with a single key"},
      {"from a value the icon fault comes first (byte order)", Via::value,
       R"({"kind":7,"icon":7,"id":1,"title":"","detail":"","state":"draft"})",
       "icon must be a symbol string or typed image reference"},
      {"from text the kind fault comes first (document order)", Via::text,
       R"({"kind":7,"icon":7,"id":1,"title":"","detail":"","state":"draft"})",
       "invalid type: integer `7`, expected a string at line 1 column 9"},
      {"a repeated member in stored text", Via::text,
       R"({"id":5,"kind":"k","icon":"user","title":"a","title":"b","detail":"","state":"draft"})",
       "duplicate field `title` at line 1 column 52"},
      {"positional form one short", Via::value, R"([5,"user-interaction","user","Ask","hello"])",
       "invalid length 5, expected struct InteractionInputNode with 6 elements"},
      {"positional form one long", Via::value, R"([5,"user-interaction","user","Ask","hello","accepted",null])",
       "invalid length 7, expected fewer elements in array"},
      {"neither object nor array", Via::value, R"("user")",
       "invalid type: string \"user\", expected struct InteractionInputNode"},
  });
}

// A stored summary that does not read surfaces as the product store's
// serialization failure, carrying the text reader's message as it is.
TEST(InteractionInputNodeConformance, StoredTextFailureIsTheStoresSerializationError) {
  // The text lacks `detail` on purpose. It is the same text as in the stored-text row of the table
  // above, so both tests must agree on the message and the column.
  auto read =
      json::read_text<InteractionInputNode>(R"({"id":5,"kind":"k","icon":"user","title":"Ask","state":"accepted"})");
  // The next line takes the error out of the result, which is valid only when the read failed, so
  // the test has to stop here otherwise.
  ASSERT_FALSE(read);
  // The storage error puts its own words in front and leaves the reader's message and position
  // unchanged after them. No member path is part of this text.
  EXPECT_EQ(app_server::storage::StorageError::serialization(read.error().message_with_position()).display(),
            "stored product JSON is invalid: missing field `detail` at line 1 column 66");
}

TEST(InteractionInputNodeConformance, DraftBodyReportsThePathOfTheFailingMember) {
  // Columns count from the start of the whole body. `{"targetNode":` takes 14 characters, so the
  // summary `{"id":1}` ends at column 22, where the missing `kind` is reported. A bad value is
  // reported at its last character: the icon `5` is at column 41 and `"gone"` closes at column 81.
  // A missing member is not added to the path, which stops at the object that lacks it.
  run<DraftBody>({
      {"a node summary that reads", Via::path, R"({"targetNode":)" + node_text + "}",
       R"({"targetNode":)" + node_text + "}"},
      {"icon of the wrong kind", Via::path,
       R"({"targetNode":{"id":1,"kind":"k","icon":5,"title":"","detail":"","state":"draft"}})",
       "targetNode.icon: icon must be a symbol string or typed image reference at line 1 column 41"},
      {"state unknown", Via::path,
       R"({"targetNode":{"id":1,"kind":"k","icon":"i","title":"","detail":"","state":"gone"}})",
       "targetNode.state: unknown variant `gone`, expected one of `draft`, `accepted`, `stopped` "
       "at line 1 column 81"},
      {"a missing member names the summary", Via::path, R"({"targetNode":{"id":1}})",
       "targetNode: missing field `kind` at line 1 column 22"},
  });
}

// Equality is exact on each member: letter case, a trailing space and a trailing newline all
// count. A member added to the record needs its own row here, or leaving it out of the comparison
// would go unnoticed.
TEST(InteractionInputNodeConformance, EqualOnlyWhenAllSixMembersAre) {
  const InteractionInputNode base{NodeId::unchecked(5), "file", "user", "Ask", "hello", RecordState::accepted};
  struct Pair {
    const char* label;
    InteractionInputNode other;
    bool equal;
  };
  // Each call changes a fresh copy, so `base` stays as it is and a row differs from it in one
  // member.
  auto with = [&](auto change) {
    InteractionInputNode node = base;
    change(node);
    return node;
  };
  const Pair pairs[] = {
      {"the same summary", base, true},
      {"another id", with([](auto& n) { n.id = NodeId::unchecked(6); }), false},
      {"kind in another letter case", with([](auto& n) { n.kind = "File"; }), false},
      {"another icon text", with([](auto& n) { n.icon = "user-round"; }), false},
      {"title with trailing white space", with([](auto& n) { n.title = "Ask "; }), false},
      {"another detail", with([](auto& n) { n.detail = "hello\n"; }), false},
      {"another state", with([](auto& n) { n.state = RecordState::stopped; }), false},
  };
  for (const auto& p : pairs) {
    // Names the row in a failure message; without it, two booleans would not tell which pair
    // failed.
    SCOPED_TRACE(p.label);
    // Compared from both sides, so that an equality that depends on the order of its operands
    // would show.
    EXPECT_EQ(base == p.other, p.equal);
    EXPECT_EQ(p.other == base, p.equal);
  }

  // Written and read back, through stored text and through a value.
  for (const InteractionInputNode& node : {base, with([&](auto& n) { n.icon = image_icon_text; }),
                                           with([](auto& n) { n.title = "\"quoted\"\t\u00e9"; })}) {
    // The three nodes cover a plain summary, an icon that is written as an object instead of a
    // string, and a title with quotes, a tab and a character outside ASCII, which need escaping or
    // UTF-8 handling.
    const std::string text = json::write_text(node);
    auto from_text = json::read_text<InteractionInputNode>(text);
    // The streamed text is evaluated only when the assertion fails, so `error()` is not called on
    // a successful read. The assertion must end the test on failure because the result is
    // dereferenced below.
    ASSERT_TRUE(from_text) << from_text.error().with_path();
    auto from_value = json::read_value<InteractionInputNode>(nlohmann::json::parse(text));
    ASSERT_TRUE(from_value) << from_value.error().with_path();
    EXPECT_EQ(json::write_text(*from_text), text);
    // The two readers have to give equal records, and each result has to produce the original text
    // again, so nothing is lost on either route.
    EXPECT_EQ(*from_text, *from_value);
    EXPECT_EQ(json::write_text(*from_value), text);
  }
  // The round trip alone would still pass if writer and readers changed together; this fixed text
  // pins the member names and their order.
  EXPECT_EQ(json::write_text(base),
            R"({"id":5,"kind":"file","icon":"user","title":"Ask","detail":"hello","state":"accepted"})");
}

// The optional members behave differently when absent and when null. A missing status reads as
// `legacy`, and missing submitted inputs read as an empty list, but null is refused for both. The
// contract and the permissions accept null as none. On writing, an absent contract, absent
// permissions and empty submitted inputs are left out, while the status and `contexts` are written
// even when the status was defaulted or the list is empty.
TEST(InteractionInputConformance, AnswerValueFollowsTheTable) {
  // This is a single member without braces, so that rows can place it between others.
  const std::string interaction = R"("interaction":)" + node_text;
  // An opened object that is not closed: each row adds the remaining members and the closing
  // brace.
  const std::string legacy = R"({"completionContractStatus":"legacy",)" + interaction;
  // The annotations are deliberately not in alphabetical order, which shows that the list keeps
  // its order.
  const std::string context =
      R"({"type":"interaction.context","targetNode":)" + node_text + R"(,"annotations":["b","a"]})";
  // A context's `type` is not limited to known words, so any text has to come back unchanged.
  const std::string other_context = R"({"type":"any text","targetNode":)" + node_text + R"(,"annotations":[]})";
  const std::string submitted = R"({"action":{"control":"text","prompt":"Why?"},"value":{"text":"because"}})";
  const std::string permissions =
      R"({"version":"2","enabled":true,"permissions":[{"kind":"navigate.add","nodeId":5}]})";
  const std::string contract =
      R"({"schemaVersion":1,"interactionNodeId":5,"input":{"text":"hi","context":[],"answers":[],)"
      R"("invocationReferences":[]},"authorities":[],"returnRequirements":[],"digest":"sha256:v1:x"})";
  // The positional form follows the table: contract, status, permissions, interaction, contexts,
  // submitted inputs. The last may be left off, so five elements read. `[null]` fails with length
  // 2, not 1, because the missing status at index 1 takes its default and the permissions at index
  // 2 are the first element that cannot be filled in. Seven elements are one too many. The row
  // with the unknown member `note` also carries a reason and a second result, in which the
  // submitted input reads with `note` dropped.
  run<InteractionInput>({
      {"no status reads as legacy", Via::value, "{" + interaction + R"(,"contexts":[]})",
       legacy + R"(,"contexts":[]})"},
      {"a status is taken as it is", Via::value,
       R"({"completionContractStatus":"Sealed ",)" + interaction + R"(,"contexts":[]})",
       R"({"completionContractStatus":"Sealed ",)" + interaction + R"(,"contexts":[]})"},
      {"null contract and permissions read as none", Via::value,
       R"({"completionContract":null,"interactionPermissions":null,)" + interaction + R"(,"contexts":[]})",
       legacy + R"(,"contexts":[]})"},
      {"every member present", Via::value,
       R"({"submittedInputs":[)" + submitted + R"(],"contexts":[)" + context + "," + other_context + "]," +
           interaction + R"(,"interactionPermissions":)" + permissions +
           R"(,"completionContractStatus":"sealed","completionContract":)" + contract + "}",
       R"({"completionContract":)" + contract + R"(,"completionContractStatus":"sealed","interactionPermissions":)" +
           permissions + "," + interaction + R"(,"contexts":[)" + context + "," + other_context +
           R"(],"submittedInputs":[)" + submitted + "]}"},
      {"unknown members are skipped", Via::value,
       R"({"later":{"x":[1]},)" + interaction + R"(,"contexts":[],"submittedInputs":[]})",
       legacy + R"(,"contexts":[]})"},
      {"positional form", Via::value, "[null,\"sealed\",null," + node_text + ",[]]",
       R"({"completionContractStatus":"sealed",)" + interaction + R"(,"contexts":[]})"},
      {"positional form with every value", Via::value,
       "[" + contract + ",\"sealed\"," + permissions + "," + node_text + ",[" + context + "],[" + submitted + "]]",
       R"({"completionContract":)" + contract + R"(,"completionContractStatus":"sealed","interactionPermissions":)" +
           permissions + "," + interaction + R"(,"contexts":[)" + context + R"(],"submittedInputs":[)" + submitted +
           "]}"},

      {"null status", Via::value, R"({"completionContractStatus":null,)" + interaction + R"(,"contexts":[]})",
       "invalid type: null, expected a string"},
      {"status as a number", Via::value, R"({"completionContractStatus":1,)" + interaction + R"(,"contexts":[]})",
       "invalid type: integer `1`, expected a string"},
      {"null submitted inputs", Via::value, "{" + interaction + R"(,"contexts":[],"submittedInputs":null})",
       "invalid type: null, expected a sequence"},
      {"interaction and contexts both missing", Via::value, R"({"submittedInputs":[]})", "missing field `interaction`"},
      {"null interaction", Via::value, R"({"interaction":null,"contexts":[]})",
       "invalid type: null, expected struct InteractionInputNode"},
      {"null contexts", Via::value, "{" + interaction + R"(,"contexts":null})",
       "invalid type: null, expected a sequence"},
      {"an interaction id of 0", Via::value,
       R"({"interaction":{"id":0,"kind":"k","icon":"i","title":"","detail":"","state":"draft"},"contexts":[]})",
       "NodeId must be a positive integer"},
      {"a context without its node", Via::value,
       "{" + interaction + R"(,"contexts":[{"type":"interaction.context","annotations":[]}]})",
       "missing field `targetNode`"},
      {"a context without annotations", Via::value,
       "{" + interaction + R"(,"contexts":[{"type":"interaction.context","targetNode":)" + node_text + "}]}",
       "missing field `annotations`"},
      {"a context without type", Via::value,
       "{" + interaction + R"(,"contexts":[{"targetNode":)" + node_text + R"(,"annotations":[]}]})",
       "missing field `type`"},
      {"an annotation that is no string", Via::value,
       "{" + interaction + R"(,"contexts":[{"type":"t","targetNode":)" + node_text + R"(,"annotations":[1]}]})",
       "invalid type: integer `1`, expected a string"},
      {"a context node that does not read", Via::value,
       "{" + interaction + R"(,"contexts":[{"type":"t","targetNode":{"id":2},"annotations":[]}]})",
       "missing field `kind`"},
      {"a submitted input with an unknown member", Via::value,
       "{" + interaction +
           R"(,"contexts":[],"submittedInputs":[{"action":{"control":"text","prompt":"Why?"},)"
           R"("value":{"text":"x"},"note":1}]})",
       "unknown field `note`, expected `action` or `value`", "actions: SubmittedInput refuses unknown members",
       legacy + R"(,"contexts":[],"submittedInputs":[{"action":{"control":"text","prompt":"Why?"},)"
                R"("value":{"text":"x"}}]})"},
      {"a contract that does not read fails the whole input", Via::value,
       R"({"completionContract":{"schemaVersion":1},)" + interaction + R"(,"contexts":[]})",
       "missing field `interactionNodeId`"},
      {"permissions that do not read fail the whole input", Via::value,
       R"({"interactionPermissions":{"version":"2","enabled":true},)" + interaction + R"(,"contexts":[]})",
       "missing field `permissions`"},
      {"positional form too short for the permissions", Via::value, "[null]",
       "invalid length 2, expected struct InteractionInput with 6 elements"},
      {"positional form one long", Via::value, "[null,\"sealed\",null," + node_text + ",[],[],null]",
       "invalid length 7, expected fewer elements in array"},
      {"neither object nor array", Via::value, "5", "invalid type: integer `5`, expected struct InteractionInput"},
  });
}

// On the app side `contexts` is required; the graph server's own reading
// of stored inputs defaults it.
TEST(InteractionInputConformance, ContextsAreRequired) {
  const std::string interaction = R"("interaction":)" + node_text;
  // What the graph profile rows expect: the defaulted status and an empty `contexts` list, both
  // written out.
  const std::string read = R"({"completionContractStatus":"legacy",)" + interaction + R"(,"contexts":[]})";
  // The same inputs are refused under the app's reading and accepted under `json::Profile::graph`,
  // so the profile decides and not the text. The two empty braces in those rows fill the fields
  // that come before the profile. For the stored text, 15 characters stand before the summary, the
  // summary takes 98 and the closing brace is number 114, where the error points. The positional
  // row has four elements, so index 4, the contexts, is the first one missing.
  run<InteractionInput>({
      {"contexts missing", Via::value, "{" + interaction + "}", "missing field `contexts`"},
      {"contexts missing from stored text", Via::text, "{" + interaction + "}",
       "missing field `contexts` at line 1 column 114"},
      {"positional form without contexts", Via::value, "[null,\"legacy\",null," + node_text + "]",
       "invalid length 4, expected struct InteractionInput with 6 elements"},
      {"the graph server's own reading defaults them",
       Via::value,
       "{" + interaction + "}",
       read,
       {},
       {},
       json::Profile::graph},
      {"the graph server's own positional reading too",
       Via::value,
       "[null,\"legacy\",null," + node_text + "]",
       read,
       {},
       {},
       json::Profile::graph},
  });
}

TEST(InteractionContextActionConformance, ActionsListOfTheAnswer) {
  // The three ids differ, so a swap between them would show in the output. The positional row
  // `[3,2,4]` must give this same object, which fixes the order as node, source interaction,
  // source layer.
  const std::string target = R"({"nodeId":3,"sourceInteractionNodeId":2,"sourceLayerId":4})";
  const std::string action = R"({"id":9,"type":"interaction.context","sourceNodeId":5,"target":)" + target +
                             R"(,"annotations":["see"],"state":"accepted"})";
  // Wraps one element as a list, since the record under test is the whole list and not a single
  // action.
  auto list = [](const std::string& element) { return "[" + element + "]"; };
  // One bad element refuses the list, even after a good one: the second element `{"id":9}` gives
  // `missing field type` with no index, because this route reports no path. An id of 0 is refused
  // with the name of its id type, so the source interaction gives the `NodeId` message and the
  // source layer the `LayerId` one. A target with node 0 reports that before its missing members,
  // the same order of faults as in the summary.
  run<std::vector<InteractionContextAction>>({
      {"a context action", Via::value, list(action), list(action)},
      {"members in any order, state as an object, unknown skipped", Via::value,
       list(R"({"state":{"accepted":null},"annotations":["see"],"target":)" + target +
            R"(,"sourceNodeId":5,"type":"interaction.context","id":9,"extra":[true]})"),
       list(action)},
      {"an empty list", Via::value, "[]", "[]"},
      {"any type text", Via::value,
       list(R"({"id":9,"type":"","sourceNodeId":5,"target":)" + target + R"(,"annotations":[],"state":"draft"})"),
       list(R"({"id":9,"type":"","sourceNodeId":5,"target":)" + target + R"(,"annotations":[],"state":"draft"})")},
      {"positional target", Via::value,
       list(R"({"id":9,"type":"interaction.context","sourceNodeId":5,"target":[3,2,4],"annotations":["see"],)"
            R"("state":"accepted"})"),
       list(action)},

      {"action id 0", Via::value,
       list(R"({"id":0,"type":"t","sourceNodeId":5,"target":)" + target + R"(,"annotations":[],"state":"draft"})"),
       "ActionId must be a positive integer"},
      {"source node 0", Via::value,
       list(R"({"id":9,"type":"t","sourceNodeId":0,"target":)" + target + R"(,"annotations":[],"state":"draft"})"),
       "NodeId must be a positive integer"},
      {"missing members in table order", Via::value, list(R"({"target":)" + target + "}"), "missing field `id`"},
      {"without state", Via::value,
       list(R"({"id":9,"type":"t","sourceNodeId":5,"target":)" + target + R"(,"annotations":[]})"),
       "missing field `state`"},
      {"without annotations", Via::value,
       list(R"({"id":9,"type":"t","sourceNodeId":5,"target":)" + target + R"(,"state":"draft"})"),
       "missing field `annotations`"},
      {"null annotations", Via::value,
       list(R"({"id":9,"type":"t","sourceNodeId":5,"target":)" + target + R"(,"annotations":null,"state":"draft"})"),
       "invalid type: null, expected a sequence"},
      {"the second element fails", Via::value, "[" + action + R"(,{"id":9}])", "missing field `type`"},
      {"target source layer 0", Via::value,
       list(R"({"id":9,"type":"t","sourceNodeId":5,"target":{"nodeId":3,"sourceInteractionNodeId":2,)"
            R"("sourceLayerId":0},"annotations":[],"state":"draft"})"),
       "LayerId must be a positive integer"},
      {"target source interaction 0", Via::value,
       list(R"({"id":9,"type":"t","sourceNodeId":5,"target":{"nodeId":3,"sourceInteractionNodeId":0,)"
            R"("sourceLayerId":4},"annotations":[],"state":"draft"})"),
       "NodeId must be a positive integer"},
      {"target node 0 comes before its missing members", Via::value,
       list(R"({"id":9,"type":"t","sourceNodeId":5,"target":{"nodeId":0},"annotations":[],"state":"draft"})"),
       "NodeId must be a positive integer"},
      {"target without members", Via::value,
       list(R"({"id":9,"type":"t","sourceNodeId":5,"target":{},"annotations":[],"state":"draft"})"),
       "missing field `nodeId`"},
      {"target without its layer", Via::value,
       list(R"({"id":9,"type":"t","sourceNodeId":5,"target":{"nodeId":3,"sourceInteractionNodeId":2},)"
            R"("annotations":[],"state":"draft"})"),
       "missing field `sourceLayerId`"},
      {"not a list", Via::value, action, "invalid type: map, expected a sequence"},
  });
}

// The digest of an interaction's text and contexts, pinned to the bytes the
// graph server's create-interaction route checks.
TEST(InteractionInputDigest, CoversTheCompactDocumentInItsFixedOrder) {
  // The quotes inside the annotation must be escaped in the hashed document, and the empty
  // annotation must stay in the list.
  const InteractionContextDraft first{{NodeId::unchecked(3), NodeId::unchecked(2), LayerId::unchecked(4)},
                                      {"see \"this\"", ""}};
  // A context without annotations still contributes `"annotations":[]` to the document.
  const InteractionContextDraft second{{NodeId::unchecked(7), NodeId::unchecked(2), LayerId::unchecked(4)}, {}};
  // With no contexts the document still holds `"contexts":[]`. Leaving the empty list out would
  // change the hashed bytes and so the digest.
  EXPECT_EQ(interaction_input_digest("Hello", {}),
            text::sha256_digest("sha256:v1:", R"({"schemaVersion":1,"text":"Hello","contexts":[]})"));
  // The order of the contexts is part of the digest: the expected document lists node 3 before
  // node 7.
  const std::vector<InteractionContextDraft> contexts = {first, second};
  // In the raw parts `\n` and `\"` are two characters each, the JSON escapes as they are hashed.
  // The accented letter sits in an ordinary literal between them so that it stands as the
  // character itself, because the document holds it unescaped.
  const std::string document =
      R"({"schemaVersion":1,"text":"line\nnext )"
      "\u00e9"
      R"(","contexts":[)"
      R"({"target":{"nodeId":3,"sourceInteractionNodeId":2,"sourceLayerId":4},"annotations":["see \"this\"",""]},)"
      R"({"target":{"nodeId":7,"sourceInteractionNodeId":2,"sourceLayerId":4},"annotations":[]}]})";
  // The text passed here has a real newline, which has to become the two-character escape in the
  // document. Both sides of this comparison use the same hash function, so it checks the document;
  // the literal digest below also covers the hash and its prefix.
  EXPECT_EQ(interaction_input_digest("line\nnext \u00e9", contexts), text::sha256_digest("sha256:v1:", document));
  // Pinned so a change of the document's bytes shows here too.
  EXPECT_EQ(interaction_input_digest("Hello", {}),
            "sha256:v1:a250e37450e3586fb3e46326122e99a4ad390f5c4d559877c6ea32d041d0391e");
}

}  // namespace interaction_input_conformance_test
}  // namespace vostrek::graph
