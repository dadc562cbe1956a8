/*
 * Feeds JSON text to the readers of the export's action records and checks either the text written
 * back or the exact error. Most tests are tables of input and expected result, run through
 * expect_cases for one record type at a time; a few read values directly to compare them for
 * equality. The record types differ in how they treat unknown keys, nulls and unknown names, and
 * the tables fix those differences. Texts built once, such as the bare action, serve both as input
 * and as the expected output of reordered or padded inputs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_server/conversation_export/action.h"
#include "app_server/conversation_export/input_records.h"
#include "conversation_export/conformance.h"
#include "support/json/debug.h"

namespace action_records_test {

namespace json = vostrek::json;
using conformance::Case;
using conformance::expect_cases;
using namespace vostrek::app_server::conversation_export;

// The smallest action used here that reads without error, with its keys in the order the writer
// gives them. Rows that expect "ok: " + bare rely on that order.
const std::string bare =
    R"({"id":"action:1","sourceNodeId":"node:1","kind":"navigate","label":"Go","variant":"chip","state":"accepted"})";
// Keys are in written order here as well, so an icon given in another order is expected to come
// back as this text.
const std::string image_icon = R"({"kind":"image","assetId":"asset:1","digestSha256":"ab","mediaType":"image/png"})";

// `bare` with `members` put before its last key.
std::string with(const std::string& members) {
  // The members must not be empty, since a comma stands on both sides of them and an empty string
  // would leave invalid JSON. Use `bare` itself for an action with nothing added.
  return R"({"id":"action:1","sourceNodeId":"node:1","kind":"navigate","label":"Go","variant":"chip",)" + members +
         R"(,"state":"accepted"})";
}

// Covers reading in any key order, the optional members, the closed lists of names and the forms
// an icon can take.
TEST(ExportAction, ReadsAndWritesTheActionForm) {
  // A plain "ok" expects the input back unchanged, and "ok: " is followed by the text expected
  // instead. Leaving a member out and giving it as null are not the same: convertedFromInvoke and
  // inputActionIds may be absent but refuse null, while relation, icon, input, clientKey and
  // reusable accept it. A null still counts as an occurrence, so clientKey given as null and then
  // as "k" is a duplicate. An icon object that is not an image becomes a string holding its JSON
  // with sorted keys: {"b":1,"a":{"d":2,"c":3}} turns into the text {"a":{"c":3,"d":2},"b":1}.
  expect_cases<ExportAction>({
      {bare, "ok"},
      {R"({"state":"accepted","variant":"chip","label":"Go","kind":"navigate","sourceNodeId":"node:1","id":"action:1"})",
       "ok: " + bare},
      // Defaults and nulls are not written back; unknown keys are dropped.
      {with(
           R"("convertedFromInvoke":false,"inputActionIds":[],"relation":null,"icon":null,"input":null,"clientKey":null,"reusable":null,"future":{"a":[1]})"),
       "ok: " + bare},
      {with(R"("convertedFromInvoke":null)"), "error: convertedFromInvoke: invalid type: null, expected a boolean"},
      {with(R"("inputActionIds":null)"), "error: inputActionIds: invalid type: null, expected a sequence"},
      {with(R"("reusable":"yes")"), "error: reusable: invalid type: string \"yes\", expected a boolean"},
      {R"({"id":"action:1","sourceNodeId":"node:1","kind":"Navigate","label":"Go","variant":"chip","state":"accepted"})",
       "error: kind: unknown variant `Navigate`, expected one of `navigate`, `invoke`, `input`"},
      {with(R"("relation":"Expand")"), "error: relation: unknown variant `Expand`, expected `expand` or `reference`"},
      {R"({"id":"action:1","sourceNodeId":"node:1","kind":"navigate","label":"Go","variant":"tile","state":"accepted"})",
       "error: variant: unknown variant `tile`, expected one of `chip`, `pill`, `wide`, `card`"},
      {R"({"sourceNodeId":"node:1","kind":"navigate","label":"Go","variant":"chip"})", "error: missing field `id`"},
      {R"({"id":"action:1","sourceNodeId":"node:1","kind":"navigate","label":"Go","label":"Go","variant":"chip","state":"accepted"})",
       "error: duplicate field `label`"},
      {R"({"id":"action:1","clientKey":null,"clientKey":"k","sourceNodeId":"node:1","kind":"navigate","label":"Go","variant":"chip","state":"accepted"})",
       "error: duplicate field `clientKey`"},
      {R"({"id":"action:1","sourceNodeId":"node:1","kind":"navigate","label":3,"variant":"chip","state":"accepted"})",
       "error: label: invalid type: integer `3`, expected a string"},
      // Icons: a symbol, an image reference, another object, a number.
      {with(R"("icon":"star")"), "ok"},
      {with(R"("icon":{"assetId":"asset:1","mediaType":"image/png","kind":"image","digestSha256":"ab"})"),
       "ok: " + with(R"("icon":)" + image_icon)},
      {with(R"("icon":{"b":1,"a":{"d":2,"c":3}})"), "ok: " + with(R"("icon":"{\"a\":{\"c\":3,\"d\":2},\"b\":1}")")},
      {with(R"("icon":7)"), "error: icon: invalid icon"},
      {with(R"("input":[])"), "error: input: invalid type: sequence, expected struct ExportInputActionSnapshot"},
      {with(R"("iconAsset":{"assetId":"a"})"), "error: iconAsset: missing field `digestSha256`"},
  });
}

// Two actions with many optional members set pin where each one is written, which the short form
// above cannot show.
TEST(ExportAction, PinsTheKeyOrderOfAFullInvokeAndOfAConvertedInvoke) {
  // The ids action:8 and action:7 are deliberately out of numeric order: "ok" then shows that the
  // list is written as given and not sorted.
  const std::string invoke =
      R"({"id":"action:2","clientKey":"k","sourceNodeId":"node:1","sourceLayerId":"layer:1","kind":"invoke","label":"Run","variant":"pill","icon":"play","interactionText":"Run it","inputActionIds":["action:8","action:7"],"reusable":true,"state":"accepted"})";
  // convertedFromInvoke is written ahead of id when it is true. The false in reusable must survive
  // as well; that member has three states, and only an absent or null one is left out of the
  // output.
  const std::string converted =
      R"({"convertedFromInvoke":true,"id":"action:3","sourceNodeId":"node:1","kind":"navigate","relation":"expand","label":"Ran","variant":"card","icon":)" +
      image_icon +
      R"(,"iconAsset":{"assetId":"asset:1","digestSha256":"ab","mediaType":"image/png","byteLength":3,"provenance":{"source":"system","fileName":"i.png"}},"description":"Body","targetLayerId":"layer:9","reusable":false,"state":"accepted"})";
  expect_cases<ExportAction>({{invoke, "ok"}, {converted, "ok"}});
  const auto a = json::read_text<ExportAction>(invoke);
  ASSERT_TRUE(a);
  ExportAction reordered = *a;
  // The order of the input action ids is part of the action's value. After the swap both the
  // comparison and the written text must differ, so two actions that compare unequal here cannot
  // look the same in the export.
  std::swap(reordered.input_action_ids[0], reordered.input_action_ids[1]);
  EXPECT_NE(reordered, *a);
  EXPECT_NE(json::write_text(reordered), json::write_text(*a));
}

// Unlike an action, which drops keys it does not know, this record keeps them and writes them
// after its own members in sorted key order.
TEST(ExportInputActionSnapshot, KeepsFurtherMembersAndWritesThemSorted) {
  // An unknown control name is no error: "slider" and "Text" both become "unsupported", and the
  // original name is not written back. A control that is not a string is still refused.
  // minimumSelections keeps 0 apart from null, which is dropped, and must fit 32 bits without
  // sign, so 4294967296 is one too many. A known key given twice is an error, but for a further
  // member the last value wins, as zeta shows. Keys are case-sensitive: "Control" is merely a
  // further member, which leaves control missing.
  expect_cases<ExportInputActionSnapshot>({
      {R"({"control":"text","prompt":"P"})", "ok"},
      {R"({"control":"text","prompt":"P","options":[]})", R"(ok: {"control":"text","prompt":"P"})"},
      {R"({"control":"text","prompt":"P","options":null})", "error: options: invalid type: null, expected a sequence"},
      {R"({"control":"multi_select","prompt":"P","minimumSelections":null})",
       R"(ok: {"control":"multi_select","prompt":"P"})"},
      {R"({"control":"multi_select","prompt":"P","minimumSelections":0})", "ok"},
      {R"({"control":"multi_select","prompt":"P","minimumSelections":-1})",
       "error: minimumSelections: invalid value: integer `-1`, expected u32"},
      {R"({"control":"multi_select","prompt":"P","minimumSelections":2.5})",
       "error: minimumSelections: invalid type: floating point `2.5`, expected u32"},
      {R"({"control":"multi_select","prompt":"P","minimumSelections":4294967296})",
       "error: minimumSelections: invalid value: integer `4294967296`, expected u32"},
      {R"({"control":"Text","prompt":"P"})", R"(ok: {"control":"unsupported","prompt":"P"})"},
      {R"({"control":"slider","prompt":"P"})", R"(ok: {"control":"unsupported","prompt":"P"})"},
      {R"({"control":1,"prompt":"P"})", "error: control: invalid type: integer `1`, expected a string"},
      {R"({"prompt":"P","zeta":1,"control":"text","alpha":null})",
       R"(ok: {"control":"text","prompt":"P","alpha":null,"zeta":1})"},
      {R"({"control":"text","prompt":"P","zeta":1,"zeta":{"b":2,"a":1}})",
       R"(ok: {"control":"text","prompt":"P","zeta":{"a":1,"b":2}})"},
      {R"({"control":"text","prompt":"P","prompt":"Q"})", "error: duplicate field `prompt`"},
      {R"({"Control":"text","prompt":"P"})", "error: missing field `control`"},
      {R"(["text","P"])", "error: invalid type: sequence, expected struct ExportInputActionSnapshot"},
      {R"({"control":"single_select","prompt":"P","options":[{"key":"a","label":"A","hint":{"y":1,"x":2}},{"key":"b","label":"B"}]})",
       R"(ok: {"control":"single_select","prompt":"P","options":[{"key":"a","label":"A","hint":{"x":2,"y":1}},{"key":"b","label":"B"}]})"},
  });
  // An option keeps further members too, so hint comes back after key and label. The array form
  // ["a","A"] is refused although it holds both values in order.
  expect_cases<ExportInputOption>({
      {R"({"label":"A","hint":"x","key":"a"})", R"(ok: {"key":"a","label":"A","hint":"x"})"},
      {R"({"key":"a","key":"b","label":"A"})", "error: duplicate field `key`"},
      {R"({"key":"a"})", "error: missing field `label`"},
      {R"(["a","A"])", "error: invalid type: sequence, expected struct ExportInputOption"},
  });
}

// Equality has to follow the data and not the text: the order of object keys does not matter,
// while the order of options does.
TEST(ExportInputActionSnapshot, ComparesOptionsInOrderAndFurtherMembersByValue) {
  const auto read = [](const std::string& text) {
    auto value = json::read_text<ExportInputActionSnapshot>(text);
    EXPECT_TRUE(value) << text;
    // An ASSERT cannot be used in a lambda that returns a value, because it returns void on
    // failure. EXPECT records the bad text and the default value lets the test run on without
    // dereferencing an error.
    return value.value_or(ExportInputActionSnapshot{});
  };
  const std::string a = R"({"key":"a","label":"A"})";
  const std::string b = R"({"key":"b","label":"B"})";
  const auto ab = read(R"({"control":"single_select","prompt":"P","options":[)" + a + "," + b + "]}");
  EXPECT_EQ(ab, read(R"({"prompt":"P","options":[)" + a + "," + b + R"(],"control":"single_select"})"));
  EXPECT_NE(ab, read(R"({"control":"single_select","prompt":"P","options":[)" + b + "," + a + "]}"));
  EXPECT_NE(read(R"({"control":"text","prompt":"P","x":1})"), read(R"({"control":"text","prompt":"P","x":2})"));
  // A minimum of 0 and no minimum are different values, in line with the 0 that is written back
  // and the null that is not.
  EXPECT_NE(read(R"({"control":"text","prompt":"P","minimumSelections":0})"),
            read(R"({"control":"text","prompt":"P"})"));
  // The debug text shows more than the JSON does: empty options and an absent minimum are printed,
  // and the further members are gathered under unsupported_fields instead of standing beside the
  // known ones.
  EXPECT_EQ(
      json::debug_text(read(R"({"control":"text","prompt":"P","x":[1]})")),
      R"(ExportInputActionSnapshot { control: "text", prompt: "P", options: [], minimumSelections: None, unsupported_fields: {"x":[1]} })");
}

// The kind tag decides which other member is read, so it must be found even when it comes after
// that member.
TEST(ExportSubmittedInput, ReadsAnswersTaggedByKindWhereverTheTagStands) {
  // A member that belongs to the other kind is ignored, even when it is well formed: text with
  // "selected":[] loses the list. An empty selection is a valid answer, but a missing one is an
  // error. An unknown kind is refused, in contrast to an unknown control, which has a fallback.
  // Selected options keep their further members, so "more":true survives the round trip.
  expect_cases<ExportSubmittedInputValue>({
      {R"({"text":"x","kind":"text"})", R"(ok: {"kind":"text","text":"x"})"},
      {R"({"kind":"text","text":"x","selected":[]})", R"(ok: {"kind":"text","text":"x"})"},
      {R"({"kind":"selected","selected":[],"text":"x"})", R"(ok: {"kind":"selected","selected":[]})"},
      {R"({"kind":"selected","selected":[{"key":"a","label":"A","more":true}]})", "ok"},
      {R"({"kind":"text"})", "error: missing field `text`"},
      {R"({"kind":"selected"})", "error: missing field `selected`"},
      {R"({"text":"x"})", "error: missing field `kind`"},
      {R"({"kind":"Text","text":"x"})", "error: unknown variant `Text`, expected `text` or `selected`"},
      {R"({"kind":"text","kind":"text","text":"x"})", "error: duplicate field `kind`"},
      {R"({"kind":"selected","selected":"a"})", "error: selected: invalid type: string \"a\", expected a sequence"},
      {R"({"kind":"selected","selected":[["a","A"]]})",
       "error: selected[0]: invalid type: sequence, expected struct ExportInputOption"},
      {R"("x")", "error: invalid type: string \"x\", expected internally tagged enum ExportSubmittedInputValue"},
  });
  // Shared by the rows below that need a valid source; the two rows with a broken source spell
  // theirs out, one without nodeId and one without layerId.
  const std::string source =
      R"({"interactionNodeId":"node:1","layerId":"layer:1","actionId":"action:1","nodeId":"node:2"})";
  const std::string input = R"({"id":"input-child:1","rootTurnId":"turn:2","source":)" + source +
                            R"(,"action":{"control":"text","prompt":"P"},"value":{"kind":"text","text":"x"}})";
  // Unknown keys at this level are dropped, as note shows, and members are put back in the order
  // of `input`. The row without id also lacks value, and id is the one reported. In the last row a
  // wrong type is reported before the other members are found missing. Errors inside source carry
  // its name as a prefix, so a reader can tell which object lacks the id.
  expect_cases<ExportSubmittedInput>({
      {input, "ok"},
      {R"({"note":1,"value":{"kind":"text","text":"x"},"action":{"control":"text","prompt":"P"},"source":)" + source +
           R"(,"rootTurnId":"turn:2","id":"input-child:1"})",
       "ok: " + input},
      {R"({"rootTurnId":"turn:2","source":)" + source + R"(,"action":{"control":"text","prompt":"P"}})",
       "error: missing field `id`"},
      {R"({"id":"input-child:1","rootTurnId":"turn:2","source":{"interactionNodeId":"node:1","layerId":"layer:1","actionId":"action:1"},"action":{"control":"text","prompt":"P"},"value":{"kind":"text","text":"x"}})",
       "error: source: missing field `nodeId`"},
      {R"({"id":"input-child:1","rootTurnId":"turn:2","source":{"interactionNodeId":"node:1","actionId":"action:1"},"action":{"control":"text","prompt":"P"},"value":{"kind":"text","text":"x"}})",
       "error: source: missing field `layerId`"},
      {R"({"id":"input-child:1","rootTurnId":"turn:2","source":)" + source +
           R"(,"action":{"control":"text","prompt":"P"},"value":null})",
       "error: value: invalid type: null, expected internally tagged enum ExportSubmittedInputValue"},
      {R"({"id":7})", "error: id: invalid type: integer `7`, expected a string"},
  });
}

}  // namespace action_records_test
