// What the app server reads and writes of actions, their questions,
// options and occurrences, read from the parsed value of a graph-server
// answer. Each case gives the answer's JSON and the exact record written
// back, or the exact reader message.
#include <gtest/gtest.h>

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/model/action.h"
#include "graph/model/input_action.h"
#include "graph_records/conformance.h"
#include "support/json/record.h"

namespace vostrek::app_server::graph_records_actions {

using graph::ActionVariant;
using graph::GraphAction;
using graph::InputAction;
using graph::InputControl;
using graph::PresentingInputOccurrence;

using Case = conformance::ExpectedCase;

// Checks a whole table for one record type. T has to be named by the caller, since the rows hold
// only text and nothing could be deduced from them. A row is a name, the input JSON and a third
// text, which is either the record as written back or the reader's message.
template <class T>
void expect_table(const std::vector<Case>& cases) {
  conformance::expect_expected_table<T>(cases);
}

// A graph-server answer as the app server reads it.
template <class T>
std::expected<T, json::ReadError> app_value(std::string_view text) {
  // The text is parsed to a value first, so the reader no longer sees the original order of the
  // members or a repeated name. Malformed JSON makes parse throw, while a well-formed value that
  // does not fit T comes back as a ReadError.
  return json::read_value<T>(nlohmann::json::parse(text), json::Profile::app);
}

// Members every case starts from; a member given again after them replaces
// it, since a parsed value keeps the last of a repeated name.
#define ACTION_BASE R"({"id":1,"sourceNodeId":2,"kind":"input","label":"L","variant":"chip","state":"draft")"
// The written form of ACTION_BASE up to the place where a question would follow. Like the base it
// leaves the object open, so that a row can add members and must close it; the state comes last.
// Six members are written as null when they have no value: the source layer, the relation, the
// icon, the description, the target layer and the interaction text. The keys, the resolved invoke
// and the flags are left out instead.
#define WRITTEN_HEAD                                                                                              \
  R"({"id":1,"sourceNodeId":2,"sourceLayerId":null,"kind":"input","relation":null,"label":"L","variant":"chip",)" \
  R"("icon":null,"description":null,"targetLayerId":null,"interactionText":null,)"

TEST(GraphActionRecords, OwnMembers) {
  // Ids run from 1 to 9223372036854775807. Zero and negative numbers get the id type's own
  // message, while 1.0 and 2^63 fail earlier as not being an i64. Null is treated differently by
  // member: it means absent for the client keys, the layers and "reusable", but is refused for
  // "convertedFromInvoke" and "inputActionIds". False and an empty list are dropped on writing
  // there, whereas "reusable" keeps a given false. The state may also come as an object with one
  // member, so {"stopped":null} reads as "stopped".
  expect_table<GraphAction>({
      {"minimal", ACTION_BASE "}", WRITTEN_HEAD R"("state":"draft"})"},
      {"every member",
       R"({"convertedFromInvoke":true,"id":9,"resolvedInvokeInteractionId":8,"clientKey":"k","sourceNodeId":7,)"
       R"("sourceLayerId":6,"sourceLayerClientKey":"lk","kind":"invoke","relation":null,"label":"Run",)"
       R"("variant":"card","icon":"bolt","description":"d","targetLayerId":null,"interactionText":"go",)"
       R"("inputActionIds":[4,5],"reusable":false,"state":"accepted"})",
       R"({"convertedFromInvoke":true,"id":9,"resolvedInvokeInteractionId":8,"clientKey":"k","sourceNodeId":7,)"
       R"("sourceLayerId":6,"sourceLayerClientKey":"lk","kind":"invoke","relation":null,"label":"Run",)"
       R"("variant":"card","icon":"bolt","description":"d","targetLayerId":null,"interactionText":"go",)"
       R"("inputActionIds":[4,5],"reusable":false,"state":"accepted"})"},
      {"id 0", ACTION_BASE R"(,"id":0})", "ActionId must be a positive integer"},
      {"id 1.0", ACTION_BASE R"(,"id":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {"id 2^63", ACTION_BASE R"(,"id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"id 2^63-1", ACTION_BASE R"(,"id":9223372036854775807})",
       R"({"id":9223372036854775807,"sourceNodeId":2,"sourceLayerId":null,"kind":"input","relation":null,)"
       R"("label":"L","variant":"chip","icon":null,"description":null,"targetLayerId":null,)"
       R"("interactionText":null,"state":"draft"})"},
      {"source node 0", ACTION_BASE R"(,"sourceNodeId":0})", "NodeId must be a positive integer"},
      {"resolved invoke node 0", ACTION_BASE R"(,"resolvedInvokeInteractionId":0})",
       "NodeId must be a positive integer"},
      {"resolved invoke null", ACTION_BASE R"(,"resolvedInvokeInteractionId":null})",
       WRITTEN_HEAD R"("state":"draft"})"},
      {"source layer 0", ACTION_BASE R"(,"sourceLayerId":0})", "LayerId must be a positive integer"},
      {"target layer -3", ACTION_BASE R"(,"targetLayerId":-3})", "LayerId must be a positive integer"},
      {"target layer null", ACTION_BASE R"(,"targetLayerId":null})", WRITTEN_HEAD R"("state":"draft"})"},
      {"client keys null", ACTION_BASE R"(,"clientKey":null,"sourceLayerClientKey":null})",
       WRITTEN_HEAD R"("state":"draft"})"},
      {"converted from invoke null", ACTION_BASE R"(,"convertedFromInvoke":null})",
       "invalid type: null, expected a boolean"},
      {"converted from invoke false", ACTION_BASE R"(,"convertedFromInvoke":false})",
       WRITTEN_HEAD R"("state":"draft"})"},
      {"input action ids null", ACTION_BASE R"(,"inputActionIds":null})", "invalid type: null, expected a sequence"},
      {"input action ids 4 and 0", ACTION_BASE R"(,"inputActionIds":[4,0]})", "ActionId must be a positive integer"},
      {"input action ids empty", ACTION_BASE R"(,"inputActionIds":[]})", WRITTEN_HEAD R"("state":"draft"})"},
      {"reusable null", ACTION_BASE R"(,"reusable":null})", WRITTEN_HEAD R"("state":"draft"})"},
      {"reusable true", ACTION_BASE R"(,"reusable":true})", WRITTEN_HEAD R"("reusable":true,"state":"draft"})"},
      {"label null", ACTION_BASE R"(,"label":null})", "invalid type: null, expected a string"},
      {"description number", ACTION_BASE R"(,"description":5})", "invalid type: integer `5`, expected a string"},
      {"state Draft", ACTION_BASE R"(,"state":"Draft"})",
       "unknown variant `Draft`, expected one of `draft`, `accepted`, `stopped`"},
      {"state object", ACTION_BASE R"(,"state":{"stopped":null}})", WRITTEN_HEAD R"("state":"stopped"})"},
      {"unknown members without control", ACTION_BASE R"(,"note":[1,{"x":null}],"prompt":"Why?"})",
       WRITTEN_HEAD R"("state":"draft"})"},
  });
}

// When several required members are absent, the message names the one declared first. With just
// id, source node and state given, kind, label and variant are all missing and "kind" is reported.
// The position in the JSON plays no part.
TEST(GraphActionRecords, AbsentRequiredMembersInDeclarationOrder) {
  // An action is read from an object alone. An array is refused even when its elements stand in
  // declaration order, unlike the presenting occurrence, which accepts both forms. The array, the
  // string and the null rows fail on their type before any member is looked for.
  expect_table<GraphAction>({
      {"nothing", "{}", "missing field `id`"},
      {"no kind, label, variant", R"({"id":1,"sourceNodeId":2,"state":"draft"})", "missing field `kind`"},
      {"no label, variant", R"({"id":1,"sourceNodeId":2,"kind":"input","state":"draft"})", "missing field `label`"},
      {"no state", R"({"id":1,"sourceNodeId":2,"kind":"input","label":"L","variant":"chip"})", "missing field `state`"},
      {"no source node", R"({"id":1,"kind":"input","label":"L","variant":"chip","state":"draft"})",
       "missing field `sourceNodeId`"},
      // Present members are read before absent ones are looked for.
      {"no state, id -1", R"({"id":-1,"sourceNodeId":2,"kind":"input","label":"L","variant":"chip"})",
       "ActionId must be a positive integer"},
      // A parsed value gives its members in byte order of name: icon before kind.
      {"icon and kind both wrong", ACTION_BASE R"(,"kind":5,"icon":5})", "invalid icon"},
      {"array in declaration order",
       R"([false,1,null,null,2,null,null,"input",null,"L","chip",null,null,null,null,[],null,"draft"])",
       "invalid type: sequence, expected struct GraphAction"},
      {"string", R"("action")", "invalid type: string \"action\", expected struct GraphAction"},
      {"null", "null", "invalid type: null, expected struct GraphAction"},
  });
}

// Kind and relation are closed sets of names, and an unknown one is refused with the list of those
// allowed. The variant is open: it is kept as text, whatever it says.
TEST(GraphActionRecords, ValueSets) {
  // A name of a closed set may come as a string or as an object with exactly one member whose
  // value is null. An empty object and one with two members are refused for their shape, before a
  // name is considered. Names are case-sensitive, so "Navigate" and "Expand" fail, while the
  // variant "Chip" is written back unchanged because it is not checked against a set. The variant
  // has no object form, so {"chip":null} is a type error there.
  expect_table<GraphAction>({
      {"kind object", ACTION_BASE R"(,"kind":{"navigate":null}})",
       R"({"id":1,"sourceNodeId":2,"sourceLayerId":null,"kind":"navigate","relation":null,"label":"L",)"
       R"("variant":"chip","icon":null,"description":null,"targetLayerId":null,"interactionText":null,)"
       R"("state":"draft"})"},
      {"kind interaction.context", ACTION_BASE R"(,"kind":"interaction.context"})",
       R"({"id":1,"sourceNodeId":2,"sourceLayerId":null,"kind":"interaction.context","relation":null,"label":"L",)"
       R"("variant":"chip","icon":null,"description":null,"targetLayerId":null,"interactionText":null,)"
       R"("state":"draft"})"},
      {"kind Navigate", ACTION_BASE R"(,"kind":"Navigate"})",
       "unknown variant `Navigate`, expected one of `navigate`, `invoke`, `input`, `interaction.context`"},
      {"kind number", ACTION_BASE R"(,"kind":5})", "invalid type: integer `5`, expected string or map"},
      {"kind null", ACTION_BASE R"(,"kind":null})", "invalid type: null, expected string or map"},
      {"kind empty object", ACTION_BASE R"(,"kind":{}})", "invalid value: map, expected map with a single key"},
      {"kind two members", ACTION_BASE R"(,"kind":{"input":null,"invoke":null}})",
       "invalid value: map, expected map with a single key"},
      {"kind object holding true", ACTION_BASE R"(,"kind":{"input":true}})",
       "invalid type: boolean `true`, expected unit"},
      // The name is looked up before its value is looked at.
      {"kind object unknown name holding true", ACTION_BASE R"(,"kind":{"Input":true}})",
       "unknown variant `Input`, expected one of `navigate`, `invoke`, `input`, `interaction.context`"},
      {"relation reference", ACTION_BASE R"(,"relation":"reference"})",
       R"({"id":1,"sourceNodeId":2,"sourceLayerId":null,"kind":"input","relation":"reference","label":"L",)"
       R"("variant":"chip","icon":null,"description":null,"targetLayerId":null,"interactionText":null,)"
       R"("state":"draft"})"},
      {"relation object", ACTION_BASE R"(,"relation":{"expand":null}})",
       R"({"id":1,"sourceNodeId":2,"sourceLayerId":null,"kind":"input","relation":"expand","label":"L",)"
       R"("variant":"chip","icon":null,"description":null,"targetLayerId":null,"interactionText":null,)"
       R"("state":"draft"})"},
      {"relation Expand", ACTION_BASE R"(,"relation":"Expand"})",
       "unknown variant `Expand`, expected `expand` or `reference`"},
      {"relation array", ACTION_BASE R"(,"relation":[]})", "invalid type: sequence, expected string or map"},
      {"variant banner", ACTION_BASE R"(,"variant":"banner"})",
       R"({"id":1,"sourceNodeId":2,"sourceLayerId":null,"kind":"input","relation":null,"label":"L",)"
       R"("variant":"banner","icon":null,"description":null,"targetLayerId":null,"interactionText":null,)"
       R"("state":"draft"})"},
      {"variant Chip", ACTION_BASE R"(,"variant":"Chip"})",
       R"({"id":1,"sourceNodeId":2,"sourceLayerId":null,"kind":"input","relation":null,"label":"L",)"
       R"("variant":"Chip","icon":null,"description":null,"targetLayerId":null,"interactionText":null,)"
       R"("state":"draft"})"},
      {"variant object", ACTION_BASE R"(,"variant":{"chip":null}})", "invalid type: map, expected a string"},
      {"variant null", ACTION_BASE R"(,"variant":null})", "invalid type: null, expected a string"},
  });
}

TEST(GraphActionRecords, Icons) {
  // A string is a symbol name, and null is the same as no icon. Numbers, arrays and booleans share
  // one short message that does not name the type found, unlike the type errors of other members.
  expect_table<GraphAction>({
      {"symbol", ACTION_BASE R"(,"icon":"bolt"})",
       R"({"id":1,"sourceNodeId":2,"sourceLayerId":null,"kind":"input","relation":null,"label":"L",)"
       R"("variant":"chip","icon":"bolt","description":null,"targetLayerId":null,"interactionText":null,)"
       R"("state":"draft"})"},
      {"null", ACTION_BASE R"(,"icon":null})", WRITTEN_HEAD R"("state":"draft"})"},
      {"number", ACTION_BASE R"(,"icon":5})", "invalid icon"},
      {"array", ACTION_BASE R"(,"icon":["bolt"]})", "invalid icon"},
      {"boolean", ACTION_BASE R"(,"icon":true})", "invalid icon"},
  });
  // An object is held as its compact text, members in byte order, unexamined.
  const auto action = app_value<GraphAction>(ACTION_BASE R"(,"icon":{"b":1,"a":[2]}})");
  // The action is read directly here, since the point is what the member holds and not how it is
  // written. The reader's message explains a failure before the next check dereferences the
  // result.
  ASSERT_TRUE(action) << action.error().message;
  // The input has "b" before "a". Parsing sorts the names, so the text held is not the text
  // received, and comparing it with the raw answer would fail.
  EXPECT_EQ(action->icon, R"({"a":[2],"b":1})");
}

// The members an action does not name are its question.
TEST(GraphActionRecords, InputPart) {
  // A fault inside the question drops the whole question and leaves the action readable: a control
  // of 5, a null prompt or an option without a label all give the record without one. Some values
  // are adjusted instead. An unknown control becomes "unsupported", an absent prompt becomes
  // empty, and a minimum that is not an unsigned integer becomes 0, so -1, 2.5 and even 2.0 give
  // 0. A null minimum is absent, but a string one is a fault. An empty options list is written for
  // a text control and left out for a select.
  expect_table<GraphAction>({
      {"single select",
       ACTION_BASE R"(,"control":"single_select","prompt":"Pick","minimumSelections":1,)"
                   R"("options":[{"key":"a","label":"A"},{"key":"b","label":"B"}]})",
       WRITTEN_HEAD R"("control":"single_select","prompt":"Pick","options":[{"key":"a","label":"A"},)"
                    R"({"key":"b","label":"B"}],"minimumSelections":1,"state":"draft"})"},
      {"single select and an unnamed member",
       ACTION_BASE R"(,"control":"single_select","prompt":"Pick","minimumSelections":1,"zeta":{"q":[1]},)"
                   R"("options":[{"key":"a","label":"A"},{"key":"b","label":"B"}]})",
       WRITTEN_HEAD R"("control":"single_select","prompt":"Pick","options":[{"key":"a","label":"A"},)"
                    R"({"key":"b","label":"B"}],"minimumSelections":1,"zeta":{"q":[1]},"state":"draft"})"},
      {"control 5", ACTION_BASE R"(,"control":5,"prompt":"Pick"})", WRITTEN_HEAD R"("state":"draft"})"},
      {"control null", ACTION_BASE R"(,"control":null,"prompt":"Pick"})", WRITTEN_HEAD R"("state":"draft"})"},
      {"option without label", ACTION_BASE R"(,"control":"single_select","prompt":"Pick","options":[{"key":"a"}]})",
       WRITTEN_HEAD R"("state":"draft"})"},
      {"option as array", ACTION_BASE R"(,"control":"single_select","options":[["a","A"]]})",
       WRITTEN_HEAD R"("state":"draft"})"},
      {"prompt null", ACTION_BASE R"(,"control":"text","prompt":null})", WRITTEN_HEAD R"("state":"draft"})"},
      {"navigate with a prompt and no control",
       R"({"id":1,"sourceNodeId":2,"kind":"navigate","label":"L","variant":"chip","state":"draft",)"
       R"("relation":"expand","targetLayerId":3,"prompt":"Why?"})",
       R"({"id":1,"sourceNodeId":2,"sourceLayerId":null,"kind":"navigate","relation":"expand","label":"L",)"
       R"("variant":"chip","icon":null,"description":null,"targetLayerId":3,"interactionText":null,)"
       R"("state":"draft"})"},
      // Read whatever the kind; the graph server's validation decides.
      {"navigate with a control",
       R"({"id":1,"sourceNodeId":2,"kind":"navigate","label":"L","variant":"chip","state":"draft",)"
       R"("control":"text"})",
       R"({"id":1,"sourceNodeId":2,"sourceLayerId":null,"kind":"navigate","relation":null,"label":"L",)"
       R"("variant":"chip","icon":null,"description":null,"targetLayerId":null,"interactionText":null,)"
       R"("control":"text","prompt":"","state":"draft"})"},
      {"control slider", ACTION_BASE R"(,"control":"slider"})",
       WRITTEN_HEAD R"("control":"unsupported","prompt":"","state":"draft"})"},
      {"control Text", ACTION_BASE R"(,"control":"Text"})",
       WRITTEN_HEAD R"("control":"unsupported","prompt":"","state":"draft"})"},
      {"minimum 2", ACTION_BASE R"(,"control":"multi_select","minimumSelections":2})",
       WRITTEN_HEAD R"("control":"multi_select","prompt":"","minimumSelections":2,"state":"draft"})"},
      {"minimum -1", ACTION_BASE R"(,"control":"multi_select","minimumSelections":-1})",
       WRITTEN_HEAD R"("control":"multi_select","prompt":"","minimumSelections":0,"state":"draft"})"},
      {"minimum 2.5", ACTION_BASE R"(,"control":"multi_select","minimumSelections":2.5})",
       WRITTEN_HEAD R"("control":"multi_select","prompt":"","minimumSelections":0,"state":"draft"})"},
      {"minimum 2.0", ACTION_BASE R"(,"control":"multi_select","minimumSelections":2.0})",
       WRITTEN_HEAD R"("control":"multi_select","prompt":"","minimumSelections":0,"state":"draft"})"},
      {"minimum 2e0", ACTION_BASE R"(,"control":"multi_select","minimumSelections":2e0})",
       WRITTEN_HEAD R"("control":"multi_select","prompt":"","minimumSelections":0,"state":"draft"})"},
      {"minimum u64 max", ACTION_BASE R"(,"control":"multi_select","minimumSelections":18446744073709551615})",
       WRITTEN_HEAD R"("control":"multi_select","prompt":"","minimumSelections":18446744073709551615,)"
                    R"("state":"draft"})"},
      {"minimum null", ACTION_BASE R"(,"control":"multi_select","minimumSelections":null})",
       WRITTEN_HEAD R"("control":"multi_select","prompt":"","state":"draft"})"},
      {"minimum string", ACTION_BASE R"(,"control":"multi_select","minimumSelections":"2"})",
       WRITTEN_HEAD R"("state":"draft"})"},
      {"text with empty options", ACTION_BASE R"(,"control":"text","prompt":"Why?","options":[]})",
       WRITTEN_HEAD R"("control":"text","prompt":"Why?","options":[],"state":"draft"})"},
      {"text with options null", ACTION_BASE R"(,"control":"text","prompt":"Why?","options":null})",
       WRITTEN_HEAD R"("control":"text","prompt":"Why?","state":"draft"})"},
      {"text with options", ACTION_BASE R"(,"control":"text","options":[{"key":"a","label":"A"}]})",
       WRITTEN_HEAD R"("control":"text","prompt":"","options":[{"key":"a","label":"A"}],"state":"draft"})"},
      {"select with empty options", ACTION_BASE R"(,"control":"single_select","options":[]})",
       WRITTEN_HEAD R"("control":"single_select","prompt":"","state":"draft"})"},
      {"option extra members",
       ACTION_BASE R"(,"control":"single_select","options":[{"label":"A","z":1,"key":"a","m":null}]})",
       WRITTEN_HEAD R"("control":"single_select","prompt":"","options":[{"key":"a","label":"A","m":null,"z":1}],)"
                    R"("state":"draft"})"},
  });
}

TEST(GraphActionRecords, InputPartHeldApart) {
  // The two unnamed members are given with "zeta" first, so the order in which they were sent
  // cannot be what the checks below rely on.
  const auto action = app_value<GraphAction>(ACTION_BASE R"(,"control":"text","prompt":"Why?","zeta":1,"alpha":"a"})");
  ASSERT_TRUE(action) << action.error().message;
  // A dropped question would be empty here, and the checks that follow dereference it.
  ASSERT_TRUE(action->question);
  EXPECT_EQ(action->question->control, InputControl::text);
  EXPECT_EQ(action->question->prompt, "Why?");
  EXPECT_TRUE(action->question->options.empty());
  // An absent minimum stays distinct from 0, which is what an unusable number would give.
  EXPECT_EQ(action->question->minimum_selections, std::nullopt);
  // Exactly the members neither the action nor the question names.
  EXPECT_EQ(action->question->extra, (graph::ExtraMembers{{"alpha", "a"}, {"zeta", 1}}));
  // The action's own members are not moved into the question.
  EXPECT_EQ(action->label, "L");
}

TEST(GraphActionRecords, Lists) {
  // One faulty element refuses the whole list, and the message is that of the element, without its
  // position: an id of 0 in the second action gives the same text as in a single one. The rows
  // join the base several times, so each use needs its own closing brace. A single action is not
  // taken as a list of one.
  expect_table<std::vector<GraphAction>>({
      {"empty", "[]", "[]"},
      {"two", "[" ACTION_BASE "}," ACTION_BASE R"(,"id":3}])",
       "[" WRITTEN_HEAD R"("state":"draft"},)"
       R"({"id":3,"sourceNodeId":2,"sourceLayerId":null,"kind":"input","relation":null,"label":"L",)"
       R"("variant":"chip","icon":null,"description":null,"targetLayerId":null,"interactionText":null,)"
       R"("state":"draft"}])"},
      {"second faulty", "[" ACTION_BASE "}," ACTION_BASE R"(,"id":0}])", "ActionId must be a positive integer"},
      {"not an array", ACTION_BASE "}", "invalid type: map, expected a sequence"},
  });
}

// A question read on its own turns no fault into absence.
TEST(InputActionRecords, ReadOnItsOwn) {
  // Inputs that made the question vanish inside an action give their exact message here: a control
  // of 5 is a type error, and an option with just a key lacks "label". The adjustments stay the
  // same, so "slider" is written as "unsupported" and a minimum of -1 as 0. The control is the one
  // required member; without a prompt the text is empty. Unnamed members are kept, both in the
  // question and in an option, and follow the named ones in byte order, so "alpha" comes before
  // "zeta".
  expect_table<InputAction>({
      {"text", R"({"control":"text","prompt":"Why?"})", R"({"control":"text","prompt":"Why?"})"},
      {"no prompt", R"({"control":"text"})", R"({"control":"text","prompt":""})"},
      {"no control", R"({"prompt":"Why?","options":[]})", "missing field `control`"},
      {"empty", "{}", "missing field `control`"},
      {"control 5", R"({"control":5})", "invalid type: integer `5`, expected a string"},
      {"control null", R"({"control":null})", "invalid type: null, expected a string"},
      {"control object", R"({"control":{"text":null}})", "invalid type: map, expected a string"},
      {"control slider", R"({"control":"slider"})", R"({"control":"unsupported","prompt":""})"},
      {"prompt null", R"({"control":"text","prompt":null})", "invalid type: null, expected a string"},
      {"options 5", R"({"control":"single_select","options":5})", "invalid type: integer `5`, expected a sequence"},
      {"option as array", R"({"control":"single_select","options":[["a","A"]]})",
       "invalid type: sequence, expected struct InputOption"},
      {"option as string", R"({"control":"single_select","options":["a"]})",
       "invalid type: string \"a\", expected struct InputOption"},
      {"option without key and label", R"({"control":"single_select","options":[{}]})", "missing field `key`"},
      {"option without label", R"({"control":"single_select","options":[{"key":"a"}]})", "missing field `label`"},
      {"option label null", R"({"control":"single_select","options":[{"key":"a","label":null}]})",
       "invalid type: null, expected a string"},
      {"option extra", R"({"control":"single_select","options":[{"key":"a","label":"A","hint":"h"}]})",
       R"({"control":"single_select","prompt":"","options":[{"key":"a","label":"A","hint":"h"}]})"},
      {"minimum string", R"({"control":"multi_select","minimumSelections":"2"})",
       "invalid type: string \"2\", expected a number"},
      {"minimum -1", R"({"control":"multi_select","minimumSelections":-1})",
       R"({"control":"multi_select","prompt":"","minimumSelections":0})"},
      {"minimum null", R"({"control":"multi_select","minimumSelections":null})",
       R"({"control":"multi_select","prompt":""})"},
      {"extra members in name order", R"({"zeta":[1],"control":"text","alpha":null})",
       R"({"control":"text","prompt":"","alpha":null,"zeta":[1]})"},
      {"text with empty options", R"({"control":"text","options":[]})",
       R"({"control":"text","prompt":"","options":[]})"},
      {"text with options null", R"({"control":"text","options":null})", R"({"control":"text","prompt":""})"},
      {"array", R"(["text","Why?"])", "invalid type: sequence, expected struct InputActionWire"},
      {"string", R"("text")", "invalid type: string \"text\", expected struct InputActionWire"},
  });
}

// The occurrence can be read from an object or from an array of three ids, and is written as an
// object in both cases. Order matters in the array alone.
TEST(PresentingInputOccurrenceRecords, BothForms) {
  // In the array the ids are the interaction node, the layer and the action, so [0,2,3] fails as a
  // NodeId and [1,0,3] as a LayerId. Too few elements report the length needed, and a fourth one
  // reports that fewer were expected. In the object an extra member is refused even when its value
  // is null, whereas an action accepts members it does not know. All three ids are required, and
  // null does not stand for a missing one.
  expect_table<PresentingInputOccurrence>({
      {"members", R"({"actionId":3,"presentingLayerId":2,"presentingInteractionNodeId":1})",
       R"({"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":3})"},
      {"array", "[1,2,3]", R"({"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":3})"},
      {"fourth member", R"({"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":3,"extra":4})",
       "unknown field `extra`, expected one of `presentingInteractionNodeId`, `presentingLayerId`, `actionId`"},
      {"fourth member null", R"({"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":3,"note":null})",
       "unknown field `note`, expected one of `presentingInteractionNodeId`, `presentingLayerId`, `actionId`"},
      {"two elements", "[1,2]", "invalid length 2, expected struct PresentingInputOccurrence with 3 elements"},
      {"empty array", "[]", "invalid length 0, expected struct PresentingInputOccurrence with 3 elements"},
      {"four elements", "[1,2,3,4]", "invalid length 4, expected fewer elements in array"},
      {"missing action", R"({"presentingInteractionNodeId":1,"presentingLayerId":2})", "missing field `actionId`"},
      {"missing all", "{}", "missing field `presentingInteractionNodeId`"},
      {"node 0", "[0,2,3]", "NodeId must be a positive integer"},
      {"layer 0", "[1,0,3]", "LayerId must be a positive integer"},
      {"action 0", "[1,2,0]", "ActionId must be a positive integer"},
      {"action null", "[1,2,null]", "invalid type: null, expected i64"},
      {"string", R"("1,2,3")", "invalid type: string \"1,2,3\", expected struct PresentingInputOccurrence"},
  });
}

TEST(ActionVariantRecords, ReadOnItsOwn) {
  // Any string is accepted and written back as it came, including the empty one and names in no
  // particular list. What is checked is the type alone, so a number, a null or an object is
  // refused.
  expect_table<ActionVariant>({
      {"chip", R"("chip")", R"("chip")"},
      {"pill", R"("pill")", R"("pill")"},
      {"wide", R"("wide")", R"("wide")"},
      {"card", R"("card")", R"("card")"},
      {"banner", R"("banner")", R"("banner")"},
      {"empty", R"("")", R"("")"},
      {"object", R"({"chip":null})", "invalid type: map, expected a string"},
      {"number", "5", "invalid type: integer `5`, expected a string"},
      {"null", "null", "invalid type: null, expected a string"},
  });
}

// Text outside the three supported controls is not kept, so writing the record back cannot restore
// it: "slider" goes in and "unsupported" comes out.
TEST(InputControlRecords, UnsupportedLosesItsText) {
  // The comparison is case-sensitive, so "Text" counts as unknown. An unknown name is not an
  // error, but a value that is not a string still is, and the object form used for kinds and
  // relations is not accepted. The word "unsupported" itself reads and writes as the same value,
  // so a record survives a second round unchanged.
  expect_table<InputControl>({
      {"text", R"("text")", R"("text")"},
      {"single_select", R"("single_select")", R"("single_select")"},
      {"multi_select", R"("multi_select")", R"("multi_select")"},
      {"unsupported", R"("unsupported")", R"("unsupported")"},
      {"slider", R"("slider")", R"("unsupported")"},
      {"Text", R"("Text")", R"("unsupported")"},
      {"object", R"({"text":null})", "invalid type: map, expected a string"},
  });
}

}  // namespace vostrek::app_server::graph_records_actions
#undef ACTION_BASE
#undef WRITTEN_HEAD
