// Live answers as the app server meets them: single answers, pages and
// layer presentations read from graph-server answers, the request read from
// the body of its own route and written on to the graph server.
#include <gtest/gtest.h>

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "graph/model/live_answer.h"
#include "graph_records/conformance.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace vostrek::app_server::graph_records_live_answers {

using graph::LiveAnswer;
using graph::LiveAnswerPage;
using graph::LiveAnswerPresentation;
using graph::LiveAnswerRequest;

using Case = conformance::ExpectedCase;

// A row has three strings: a name, the input and the expected result. The third is either the text
// written back or the message of the refusal, and nothing else in the row says which. T cannot be
// deduced from the rows, so each call has to name it.
template <class T>
void expect_table(const std::vector<Case>& cases) {
  // The rows pass through with via at its default, which is why the messages expected by the
  // callers of this helper carry neither path nor column.
  conformance::expect_expected_table<T>(cases);
}

// A graph-server answer as the app server reads it.
template <class T>
std::expected<T, json::ReadError> app_value(std::string_view text) {
  // The text goes through a parsed value first, so a member given twice is already down to its
  // last value when the record is read. Text that is not JSON makes parse throw; it does not come
  // back as a ReadError.
  return json::read_value<T>(nlohmann::json::parse(text), json::Profile::app);
}

// The strings here are initialised in the order of their definitions, so this one has to stay
// ahead of those built from it. It is spelled in the written order, and rows that read the
// positional [1,2,3] expect it as well.
const std::string occurrence = R"({"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":3})";
// The prompt is given because a question is written with one even if it had none: without it the
// output would gain "prompt":"" and no longer equal the input.
const std::string question = R"({"control":"text","prompt":"Why?"})";
// This is the text form of a value; the request rows also use a form with a list under selected.
// An object with both members fits neither form.
const std::string value = R"({"text":"yes"})";
// Members in table order, without the closing brace so that a case can
// give a member again (a parsed value keeps the last).
const std::string answer_open = R"({"sequence":5,"completionId":9,"attemptId":7,"authorityEpoch":1,)"
                                R"("currentRevision":2,"operationKey":"op","occurrence":)" +
                                occurrence + R"(,"question":)" + question + R"(,"value":)" + value;
// Serves both as input and as expected text, which works only while its members stand in the order
// in which they are written.
const std::string answer = answer_open + "}";
// The same answer by position: 5 is sequence, 9 completionId, 7 attemptId, 1 authorityEpoch and 2
// currentRevision. The five numbers all differ, so two members that changed places would show in
// the written text. The occurrence is positional too, while question and value stay objects.
const std::string answer_array = R"([5,9,7,1,2,"op",[1,2,3],)" + question + "," + value + "]";
// finalLayerId and safeReason are written back as null, not left out, so the expected page texts
// built from this string need them spelled out.
const std::string current = R"({"completionId":9,"lifecycle":"active","headRevision":2,"currentLayerId":2,)"
                            R"("finalLayerId":null,"safeReason":null,"temporalFeatures":{"configVersion":1,)"
                            R"("schemaRead":true,"rootCurrentWrite":true,"projectionUi":false,)"
                            R"("invokeResolution":false,"providerRecursion":false}})";
// The closing brace is left off for the same reason as in answer_open. The one answer inside is
// the full text from above, so a change to its members reaches the expected page and presentation
// texts too.
const std::string page_open = R"({"current":)" + current + R"(,"authorityEpoch":1,"answers":[)" + answer +
                              R"(],"currentAnswers":[],"nextSequence":5,"eligibleActionIds":[3])";
const std::string page = page_open + "}";

// A member that answer_open already has is overridden, and a new one is added: "completionId":0
// follows the 9 and wins, while "note" is just extra. This holds only for rows read by way of a
// parsed value. Read as text, a repeated member can be refused, as the request rows show with
// their duplicate field message.
std::string with_answer_member(std::string_view member) { return answer_open + "," + std::string(member) + "}"; }
// Does the same one level up. A list given here takes the place of the whole list: a new "answers"
// drops the answer that page_open holds.
std::string with_page_member(std::string_view member) { return page_open + "," + std::string(member) + "}"; }

// Extra members are treated differently by level. The answer itself skips them, the question keeps
// them and writes them after its own, and the occurrence refuses them with the list of names it
// knows.
TEST(LiveAnswerRecords, Answer) {
  // sequence and attemptId are signed, so -1 is taken, and 2^63 is one past the largest i64.
  // authorityEpoch is unsigned: -1 is refused and 2^64-1 is the largest value, which must come
  // back with all its digits. The message for completionId 0 speaks of NodeId, as the id is of
  // that type. With several members missing, the first in table order is reported: {} names
  // sequence, and an answer without question and value names question.
  expect_table<LiveAnswer>({
      {"member form", answer, answer},
      {"members in another order",
       R"({"value":{"text":"yes"},"question":{"prompt":"Why?","control":"text"},"operationKey":"op",)"
       R"("occurrence":[1,2,3],"currentRevision":2,"authorityEpoch":1,"attemptId":7,"completionId":9,)"
       R"("sequence":5})",
       answer},
      {"extra member", with_answer_member(R"("note":[1,{"x":null}])"), answer},
      {"positional form", answer_array, answer},
      {"positional form, eight elements", R"([5,9,7,1,2,"op",[1,2,3],)" + question + "]",
       "invalid length 8, expected struct LiveAnswer with 9 elements"},
      {"positional form, ten elements", R"([5,9,7,1,2,"op",[1,2,3],)" + question + "," + value + ",null]",
       "invalid length 10, expected fewer elements in array"},
      {"completion 0", with_answer_member(R"("completionId":0)"), "NodeId must be a positive integer"},
      {"sequence and attempt -1", with_answer_member(R"("sequence":-1,"attemptId":-1)"),
       R"({"sequence":-1,"completionId":9,"attemptId":-1,"authorityEpoch":1,"currentRevision":2,)"
       R"("operationKey":"op","occurrence":)" +
           occurrence + R"(,"question":)" + question + R"(,"value":)" + value + "}"},
      {"sequence 2^63", with_answer_member(R"("sequence":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"authority epoch -1", with_answer_member(R"("authorityEpoch":-1)"), "invalid value: integer `-1`, expected u64"},
      {"authority epoch 1.5", with_answer_member(R"("authorityEpoch":1.5)"),
       "invalid type: floating point `1.5`, expected u64"},
      {"authority epoch 2^64-1", with_answer_member(R"("authorityEpoch":18446744073709551615)"),
       R"({"sequence":5,"completionId":9,"attemptId":7,"authorityEpoch":18446744073709551615,)"
       R"("currentRevision":2,"operationKey":"op","occurrence":)" +
           occurrence + R"(,"question":)" + question + R"(,"value":)" + value + "}"},
      {"current revision -1", with_answer_member(R"("currentRevision":-1)"),
       "invalid value: integer `-1`, expected u64"},
      {"operation key null", with_answer_member(R"("operationKey":null)"), "invalid type: null, expected a string"},
      {"no question and no value",
       R"({"sequence":5,"completionId":9,"attemptId":7,"authorityEpoch":1,"currentRevision":2,)"
       R"("operationKey":"op","occurrence":)" +
           occurrence + "}",
       "missing field `question`"},
      {"empty object", "{}", "missing field `sequence`"},
      {"question without control", with_answer_member(R"("question":{"prompt":"Why?"})"), "missing field `control`"},
      {"question holding a faulty option",
       with_answer_member(R"("question":{"control":"single_select","options":[{"key":"a"}]})"),
       "missing field `label`"},
      {"question keeps its extra members", with_answer_member(R"("question":{"control":"text","hint":"h"})"),
       R"({"sequence":5,"completionId":9,"attemptId":7,"authorityEpoch":1,"currentRevision":2,)"
       R"("operationKey":"op","occurrence":)" +
           occurrence + R"(,"question":{"control":"text","prompt":"","hint":"h"},"value":)" + value + "}"},
      {"occurrence action 0", with_answer_member(R"("occurrence":[1,2,0])"), "ActionId must be a positive integer"},
      {"occurrence layer 0", with_answer_member(R"("occurrence":[1,0,3])"), "LayerId must be a positive integer"},
      {"occurrence node 0", with_answer_member(R"("occurrence":[0,2,3])"), "NodeId must be a positive integer"},
      {"occurrence extra member",
       with_answer_member(R"("occurrence":{"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":3,"x":1})"),
       "unknown field `x`, expected one of `presentingInteractionNodeId`, `presentingLayerId`, `actionId`"},
      {"value of neither form", with_answer_member(R"("value":{"text":"yes","selected":[]})"),
       "data did not match any variant of untagged enum SubmittedInputValue"},
      {"string", R"("answer")", "invalid type: string \"answer\", expected struct LiveAnswer"},
  });
}

// Nested records may be positional inside a positional page, and the result is still written in
// member form. attemptId is a member of an answer but unknown to a page, so it is skipped here.
TEST(LiveAnswerRecords, Page) {
  // A wrong value is reported ahead of missing members: the faulty current holds nothing but
  // completionId 0, and the message is about the id. eligibleActionIds must be a list; an empty
  // one is taken and written back as [], but null or no member at all is refused. One faulty
  // answer refuses the page even when the answer before it is good.
  expect_table<LiveAnswerPage>({
      {"member form", page, page},
      {"extra member", with_page_member(R"("attemptId":4)"), page},
      {"positional form", "[" + current + ",1,[" + answer_array + "],[],5,[3]]", page},
      {"positional form, five elements", "[" + current + ",1,[],[],5]",
       "invalid length 5, expected struct LiveAnswerPage with 6 elements"},
      {"no eligible action ids",
       R"({"current":)" + current + R"(,"authorityEpoch":1,"answers":[],"currentAnswers":[],"nextSequence":5})",
       "missing field `eligibleActionIds`"},
      {"eligible action 0", with_page_member(R"("eligibleActionIds":[3,0])"), "ActionId must be a positive integer"},
      {"eligible action ids null", with_page_member(R"("eligibleActionIds":null)"),
       "invalid type: null, expected a sequence"},
      {"empty eligible action ids", with_page_member(R"("eligibleActionIds":[])"),
       R"({"current":)" + current + R"(,"authorityEpoch":1,"answers":[)" + answer +
           R"(],"currentAnswers":[],"nextSequence":5,"eligibleActionIds":[]})"},
      {"next sequence -1", with_page_member(R"("nextSequence":-1)"),
       R"({"current":)" + current + R"(,"authorityEpoch":1,"answers":[)" + answer +
           R"(],"currentAnswers":[],"nextSequence":-1,"eligibleActionIds":[3]})"},
      {"authority epoch -1", with_page_member(R"("authorityEpoch":-1)"), "invalid value: integer `-1`, expected u64"},
      {"one answer with a faulty occurrence",
       with_page_member(R"("answers":[)" + answer + "," + with_answer_member(R"("occurrence":[1,2])") + "]"),
       "invalid length 2, expected struct PresentingInputOccurrence with 3 elements"},
      {"current answers faulty", with_page_member(R"("currentAnswers":[{}])"), "missing field `sequence`"},
      {"current faulty", with_page_member(R"("current":{"completionId":0})"), "NodeId must be a positive integer"},
  });
}

// Page and receipts hold the same kind of answer, so a fault gives the same message from either
// place. Without a path, as here, the message does not tell which of the two it came from.
TEST(LiveAnswerRecords, Presentation) {
  // The page is put in whole, so these texts follow any change to page_open.
  const std::string presentation = R"({"page":)" + page + R"(,"receipts":[)" + answer + "]}";
  // Both members are required. Some rows put receipts or an extra member ahead of the page, which
  // shows that the order of the input has no effect on the written text.
  expect_table<LiveAnswerPresentation>({
      {"member form", presentation, presentation},
      {"extra member", R"({"layerId":2,"page":)" + page + R"(,"receipts":[)" + answer + "]}", presentation},
      {"positional form", "[" + page + ",[" + answer + "]]", presentation},
      {"positional form, one element", "[" + page + "]",
       "invalid length 1, expected struct LiveAnswerPresentation with 2 elements"},
      {"no receipts", R"({"page":)" + page + "}", "missing field `receipts`"},
      {"faulty page", R"({"receipts":[],"page":)" + with_page_member(R"("eligibleActionIds":[0])") + "}",
       "ActionId must be a positive integer"},
      {"faulty answer inside the page",
       R"({"receipts":[],"page":)" +
           with_page_member(R"("answers":[)" + with_answer_member(R"("occurrence":[1,2,3,4])") + "]") + "}",
       "invalid length 4, expected fewer elements in array"},
      {"faulty receipt", R"({"page":)" + page + R"(,"receipts":[)" + with_answer_member(R"("completionId":-2)") + "]}",
       "NodeId must be a positive integer"},
  });
}

// A request body is read more strictly than an answer: an unknown member or a repeated one is
// refused at once, where an answer skips the first and, through its parsed value, keeps the last
// of the second.
TEST(LiveAnswerRecords, RequestFromBody) {
  // The value uses the selected form here. The rows with another member order, with white space
  // and with positions all have to end in exactly this text.
  const std::string written = R"({"attemptId":3,"authorityEpoch":2,"expectedRevision":5,"operationKey":"op",)"
                              R"("occurrence":)" +
                              occurrence + R"(,"value":{"selected":[{"key":"a","label":"A"}]}})";
  // The columns count from 1 and point at the last character read. An unknown or repeated member
  // is placed at the closing quote of its name, so {"note" gives 7. A wrong value is placed at its
  // own end: in {"occurrence":[1,2,0]} the 0 is column 20. A missing member is placed at the
  // closing brace, column 96. The path names the member or index that holds the fault, as in
  // occurrence[2]; a fault of the outermost record has none.
  std::vector<Case> cases = {
      {"table order", written, written},
      {"another order, white space",
       R"({ "value": {"selected": [{"label": "A", "key": "a"}]}, "occurrence": [1, 2, 3],)"
       R"( "operationKey": "op", "expectedRevision": 5, "authorityEpoch": 2, "attemptId": 3 })",
       written},
      {"positional form", R"([3,2,5,"op",[1,2,3],{"selected":[{"key":"a","label":"A"}]}])", written},
      {"positional form, five elements", R"([3,2,5,"op",[1,2,3]])",
       "invalid length 5, expected struct LiveAnswerRequest with 6 elements at line 1 column 20"},
      {"attempt -1",
       R"({"attemptId":-1,"authorityEpoch":0,"expectedRevision":0,"operationKey":"","occurrence":[1,2,3],)"
       R"("value":{"text":""}})",
       R"({"attemptId":-1,"authorityEpoch":0,"expectedRevision":0,"operationKey":"","occurrence":)" + occurrence +
           R"(,"value":{"text":""}})"},
      {"extra member", R"({"note":1,"attemptId":3})",
       "unknown field `note`, expected one of `attemptId`, `authorityEpoch`, `expectedRevision`, `operationKey`, "
       "`occurrence`, `value` at line 1 column 7"},
      {"extra member inside the occurrence", R"({"attemptId":3,"occurrence":{"actionId":3,"x":null}})",
       "occurrence: unknown field `x`, expected one of `presentingInteractionNodeId`, `presentingLayerId`, "
       "`actionId` at line 1 column 45"},
      {"missing value",
       R"({"attemptId":3,"authorityEpoch":2,"expectedRevision":5,"operationKey":"op","occurrence":[1,2,3]})",
       "missing field `value` at line 1 column 96"},
      {"repeated member", R"({"attemptId":3,"attemptId":4})", "duplicate field `attemptId` at line 1 column 26"},
      {"operation key of the wrong type", R"({"attemptId":3,"operationKey":5})",
       "operationKey: invalid type: integer `5`, expected a string at line 1 column 31"},
      {"expected revision -1", R"({"expectedRevision":-1})",
       "expectedRevision: invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {"authority epoch 1.5", R"({"authorityEpoch":1.5})",
       "authorityEpoch: invalid type: floating point `1.5`, expected u64 at line 1 column 21"},
      {"occurrence action 0", R"({"occurrence":[1,2,0]})",
       "occurrence[2]: ActionId must be a positive integer at line 1 column 20"},
      {"value of neither form", R"({"value":{"text":1}})",
       "value: data did not match any variant of untagged enum SubmittedInputValue at line 1 column 19"},
      {"not a record", "5", "invalid type: integer `5`, expected struct LiveAnswerRequest at line 1 column 1"},
  };
  // Read as the route reads its body: with path and position.
  for (Case& c : cases) c.via = conformance::Via::path;
  // The loop has to come first. Rows left at the default via would give bare messages, and those
  // that expect a path and column would fail.
  conformance::expect_expected_table<LiveAnswerRequest>(cases);
}

// The graph server reads the request its control route is posted in the
// same two forms.
TEST(LiveAnswerRecords, RequestReadAlikeOnTheGraphSide) {
  // conformance::Case is written in full because plain Case means ExpectedCase in this namespace;
  // here .writes and .fails are told apart. Via::text gives the position without the path. The
  // unknown member is placed at the end of its name: {"attemptId":3, is 15 characters and "x"
  // three more, which makes column 18.
  const conformance::Case graph_side_requests[] = {
      {.name = "positional form",
       .via = conformance::Via::text,
       .input = R"([3,2,5,"op",[1,2,3],{"text":"yes"}])",
       .writes = R"({"attemptId":3,"authorityEpoch":2,"expectedRevision":5,"operationKey":"op","occurrence":)"
                 R"({"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":3},"value":{"text":"yes"}})",
       .profile = json::Profile::graph},
      {.name = "extra member",
       .via = conformance::Via::text,
       .input = R"({"attemptId":3,"x":1})",
       .fails = "unknown field `x`, expected one of `attemptId`, `authorityEpoch`, `expectedRevision`, "
                "`operationKey`, `occurrence`, `value` at line 1 column 18",
       .profile = json::Profile::graph},
  };
  // The same type is read here under json::Profile::graph, so a change to its members must keep
  // both profiles in step.
  conformance::expect_table<LiveAnswerRequest>(graph_side_requests);
}

// Zero, empty text and empty lists are values and must not be dropped on writing. Each record is
// also turned into a parsed value and compared with its written text, so that the two ways out
// cannot drift apart.
TEST(LiveAnswerRecords, WrittenAsValuesWithEveryMember) {
  // The members stand in reverse of the written order, so the check below also shows that the
  // output order does not come from the input.
  const auto request = json::read_text<LiveAnswerRequest>(
      R"({"value":{"text":""},"occurrence":[1,2,3],"operationKey":"","expectedRevision":0,"authorityEpoch":0,)"
      R"("attemptId":0})",
      json::Profile::app);
  // The assertion ends the test on a refusal; the lines after it dereference the result.
  ASSERT_TRUE(request) << request.error().with_path();
  EXPECT_EQ(json::write_text(*request),
            R"({"attemptId":0,"authorityEpoch":0,"expectedRevision":0,"operationKey":"","occurrence":)" + occurrence +
                R"(,"value":{"text":""}})");
  // Comparing parsed objects ignores the order of members. The order is held by the text
  // comparison just above, and this line covers names and values.
  EXPECT_EQ(json::to_value(*request), nlohmann::json::parse(json::write_text(*request)));

  // A question written back: options only when there are some, the
  // minimum only when present, then its extra members.
  const auto read = app_value<LiveAnswer>(
      with_answer_member(R"("question":{"zeta":1,"control":"single_select","options":[],"minimumSelections":null})"));
  ASSERT_TRUE(read) << read.error().message;
  // zeta comes first in the input and last in the output, after the question's own members. The
  // prompt was absent and is written as an empty string.
  EXPECT_EQ(json::write_text(read->question), R"({"control":"single_select","prompt":"","zeta":1})");
  // Repeats the comparison for the whole answer, where the question has both dropped members and
  // an extra one.
  EXPECT_EQ(json::to_value(*read), nlohmann::json::parse(json::write_text(*read)));

  // The epoch and the next sequence are zero and all three lists are empty, the case in which a
  // writer that leaves out empty members would lose the most.
  const auto empty_page = app_value<LiveAnswerPage>(R"({"current":)" + current +
                                                    R"(,"authorityEpoch":0,"answers":[],"currentAnswers":[],)"
                                                    R"("nextSequence":0,"eligibleActionIds":[]})");
  ASSERT_TRUE(empty_page) << empty_page.error().message;
  EXPECT_EQ(json::write_text(*empty_page),
            R"({"current":)" + current +
                R"(,"authorityEpoch":0,"answers":[],"currentAnswers":[],"nextSequence":0,"eligibleActionIds":[]})");
}

}  // namespace vostrek::app_server::graph_records_live_answers
