/*
 * Pins how an invocation record and its source are read from JSON text, written back and refused,
 * down to the exact error texts. Two tests are tables of input and outcome handed to expect_cases,
 * where "ok: " is followed by the text written back and a bare "ok" stands for the input coming
 * back unchanged. Their inputs are spliced from shared strings: a short form that leaves optional
 * members out, and the longer form that the writer makes of it. The other two tests call the enum
 * readers and the debug form directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_server/conversation_export/invocation.h"
#include "conversation_export/conformance.h"
#include "support/json/compact.h"
#include "support/json/debug.h"
#include "support/json/value.h"

namespace invocation_records_test {

namespace json = vostrek::json;
using conformance::Case;
using conformance::expect_cases;
using namespace vostrek::app_server::conversation_export;

// Leaves out the seven members that may be absent: layerId, presentingLayerId, captureState,
// description, iconAsset, iconAssetOmitted and reusable. `icon` has to be there even though it is
// null, because a source without it is refused.
const std::string source_in =
    R"({"interactionNodeId":"node:1","actionId":"action:1","parentNodeId":"node:2","instruction":"Do","label":"Do","icon":null,"variant":"chip","inputActionIds":[],"inputBindingsDefined":false,"parentTitle":"T","parentDetail":"D","state":"accepted"})";
// The 12 members of source_in become 15, since an unset layerId, description or iconAsset is
// written as null. The other four optional members stay out of the text while they are unset, or
// false in the case of iconAssetOmitted.
const std::string source_out =
    R"({"interactionNodeId":"node:1","actionId":"action:1","parentNodeId":"node:2","layerId":null,"instruction":"Do","label":"Do","description":null,"icon":null,"iconAsset":null,"variant":"chip","inputActionIds":[],"inputBindingsDefined":false,"parentTitle":"T","parentDetail":"D","state":"accepted"})";

// The source's members but `key`.
std::string source_without(const std::string& key) {
  // nlohmann::json sorts object members by name, so the dumped text no longer has the order of
  // source_in. Cases built on it therefore also show that the output order comes from the record
  // and not from the input.
  auto value = nlohmann::json::parse(source_in);
  value.erase(key);
  return value.dump();
}

// `more` lands between the arguments and the closing brace, so it has to bring its own leading
// comma, as in `,"activator":null`. The base text leaves out activator and the five members that
// invocation_out shows as null.
std::string invocation(const std::string& source, const std::string& more = "") {
  return R"({"schemaVersion":1,"id":"invocation:1","source":)" + source +
         R"(,"childInteractionNodeId":"node:3","lifecycle":"active","headRevision":1,"arguments":[])" + more + "}";
}

// Built from source_out during static initialization, which runs in order of definition within a
// file, so it has to stay below source_out. There is no activator here: an unset one is left out,
// while the other unset members are written as null.
const std::string invocation_out =
    R"({"schemaVersion":1,"id":"invocation:1","source":)" + source_out +
    R"(,"childInteractionNodeId":"node:3","resultTurnId":null,"lifecycle":"active","safeReason":null,"headRevision":1,"currentLayerId":null,"returnedLayerId":null,"arguments":[],"current":null})";

// The nineteen keys are the 15 of source_out plus presentingLayerId, captureState,
// iconAssetOmitted and reusable, which are written only when they hold something to say. A false
// `reusable` is such a value and is kept.
TEST(ExportInvocationSource, WritesNineteenKeysWithItsNullsAndRefusesUnknownOnes) {
  // Sets each optional member, in the writer's order, so that the text can come back byte for
  // byte. The icon is an object here, while the table below also has null and a plain string.
  const std::string full =
      R"({"interactionNodeId":"node:1","actionId":"action:1","parentNodeId":"node:2","layerId":"layer:1","presentingLayerId":"layer:2","captureState":"draft","instruction":"Do","label":"Do","description":"Card","icon":{"kind":"image","assetId":"asset:1"},"iconAsset":{"assetId":"asset:1","digestSha256":"ab","mediaType":"image/png","byteLength":3,"provenance":{"source":"user","fileName":"a.png"}},"iconAssetOmitted":true,"variant":"card","inputActionIds":["action:5"],"inputBindingsDefined":true,"reusable":false,"parentTitle":"T","parentDetail":"D","state":"accepted"})";
  // Where a case needs a member changed, substr(1) drops the opening brace and a new start with
  // that member is put in front. Null is fine for the optional members but not for
  // iconAssetOmitted or inputActionIds, which may be a boolean and a sequence. The icon
  // replacement swaps the 11 characters of `"icon":null`, so that number has to follow the
  // searched text.
  expect_cases<ExportInvocationSource>({
      {source_in, "ok: " + source_out},
      {source_out, "ok"},
      {full, "ok"},
      {source_without("icon"), "error: missing field `icon`"},
      {source_without("inputActionIds"), "error: missing field `inputActionIds`"},
      {R"({"iconAssetOmitted":false,"reusable":null,"presentingLayerId":null,"captureState":null,)" +
           source_in.substr(1),
       "ok: " + source_out},
      {R"({"iconAssetOmitted":null,)" + source_in.substr(1),
       "error: iconAssetOmitted: invalid type: null, expected a boolean"},
      {R"({"inputActionIds":null,)" + source_without("inputActionIds").substr(1),
       "error: inputActionIds: invalid type: null, expected a sequence"},
      {R"({"icon":"star",)" + source_without("icon").substr(1),
       "ok: " + std::string(source_out).replace(source_out.find(R"("icon":null)"), 11, R"("icon":"star")")},
      {R"({"icon":7,)" + source_without("icon").substr(1), "error: icon: invalid icon"},
      {R"({"captureState":"stopped",)" + source_in.substr(1),
       "error: captureState: unknown variant `stopped`, expected `draft` or `accepted`"},
      {R"({"layerID":"layer:1",)" + source_in.substr(1),
       "error: unknown field `layerID`, expected one of `interactionNodeId`, `actionId`, `parentNodeId`, `layerId`, "
       "`presentingLayerId`, `captureState`, `instruction`, `label`, `description`, `icon`, `iconAsset`, "
       "`iconAssetOmitted`, `variant`, `inputActionIds`, `inputBindingsDefined`, `reusable`, `parentTitle`, "
       "`parentDetail`, `state`"},
  });
}

// Unlike the source's four silent members, unset parts of the invocation other than activator show
// up as null, and null in the input means the same as leaving them out.
TEST(ExportInvocation, ReadsAndWritesTheInvocationForm) {
  const std::string argument =
      R"({"source":{"interactionNodeId":"node:1","layerId":"layer:1","actionId":"action:5","nodeId":"node:2"},"action":{"control":"text","prompt":"P"},"value":{"kind":"text","text":"x"}})";
  const std::string current =
      R"({"rootLayerId":"layer:1","layers":[{"layer":{"id":"layer:1","nodes":[],"edges":[],"state":"accepted"},"nodes":[],"edges":[],"actions":[]}]})";
  // headRevision is 2 to the power of 53, far beyond u32, and has to come back digit for digit as
  // an integer.
  const std::string full =
      R"({"schemaVersion":1,"id":"invocation:1","activator":"agent","source":)" + source_out +
      R"(,"childInteractionNodeId":"node:3","resultTurnId":"turn:2","lifecycle":"failed","safeReason":"Stopped","headRevision":9007199254740992,"currentLayerId":"layer:1","returnedLayerId":"layer:1","arguments":[)" +
      argument + R"(],"current":)" + current + "}";
  // A bad value is reported as soon as it is met, which is why `{"headRevision":-1}` gives that
  // error and not a missing field. Missing fields come after that, in record order: with both id
  // and lifecycle absent, id is named. A null still counts as an occurrence, so a second activator
  // is a duplicate. In the arguments case, the position found in one temporary fits the other
  // because both hold the same text, and 14 is the length of `"arguments":[]`.
  expect_cases<ExportInvocation>({
      {invocation(source_in), "ok: " + invocation_out},
      {invocation_out, "ok"},
      {full, "ok"},
      {invocation(source_in, R"(,"activator":null,"current":null,"resultTurnId":null)"), "ok: " + invocation_out},
      {R"({"schemaVersion":1,"id":"invocation:1","source":)" + source_in +
           R"(,"childInteractionNodeId":"node:3","lifecycle":"active","headRevision":1})",
       "error: missing field `arguments`"},
      {R"({"schemaVersion":1,"source":)" + source_in +
           R"(,"childInteractionNodeId":"node:3","headRevision":1,"arguments":[]})",
       "error: missing field `id`"},
      {invocation(source_in, R"(,"headrevision":1)"),
       "error: unknown field `headrevision`, expected one of `schemaVersion`, `id`, `activator`, `source`, "
       "`childInteractionNodeId`, `resultTurnId`, `lifecycle`, `safeReason`, `headRevision`, `currentLayerId`, "
       "`returnedLayerId`, `arguments`, `current`"},
      {invocation(source_in, R"(,"activator":"Human")"),
       "error: activator: unknown variant `Human`, expected `human` or `agent`"},
      {invocation(source_in, R"(,"activator":null,"activator":"human")"), "error: duplicate field `activator`"},
      {R"({"schemaVersion":4294967296,"id":"invocation:1"})",
       "error: schemaVersion: invalid value: integer `4294967296`, expected u32"},
      {R"({"schemaVersion":1.0,"id":"invocation:1"})",
       "error: schemaVersion: invalid type: floating point `1.0`, expected u32"},
      {R"({"headRevision":-1})", "error: headRevision: invalid value: integer `-1`, expected u64"},
      {R"({"headRevision":1.5})", "error: headRevision: invalid type: floating point `1.5`, expected u64"},
      {invocation(source_in, R"(,"current":{"rootLayerId":"layer:1"})"), "error: current: missing field `layers`"},
      {invocation(source_in, R"(,"current":{"rootLayerId":"layer:1","layers":[],"extra":1})"),
       "error: current: unknown field `extra`, expected `rootLayerId` or `layers`"},
      {invocation(source_in).replace(invocation(source_in).find(R"("arguments":[])"), 14,
                                     R"("arguments":[{"id":"x",)" + argument.substr(1) + "]"),
       "error: arguments[0]: unknown field `id`, expected one of `source`, `action`, `value`"},
      {invocation(source_in.substr(0, source_in.size() - 1) + R"(,"extra":1})"),
       "error: source: unknown field `extra`, expected one of `interactionNodeId`, `actionId`, `parentNodeId`, "
       "`layerId`, `presentingLayerId`, `captureState`, `instruction`, `label`, `description`, `icon`, "
       "`iconAsset`, `iconAssetOmitted`, `variant`, `inputActionIds`, `inputBindingsDefined`, `reusable`, "
       "`parentTitle`, `parentDetail`, `state`"},
  });
  // The in-memory value keeps the nulls; its objects come out sorted.
  const auto read = json::read_text<ExportInvocation>(invocation_out);
  // Must stop the test on failure, since the next step dereferences the result.
  ASSERT_TRUE(read);
  const nlohmann::json value = json::to_value(*read);
  // at() throws when the name is absent, so this tells a kept null apart from a dropped member.
  EXPECT_TRUE(value.at("current").is_null());
  EXPECT_TRUE(value.at("source").at("layerId").is_null());
  // Sorted order puts `arguments` first, whereas the record's own text begins with schemaVersion.
  // The 14 characters are the opening brace, the quoted name, the colon and the bracket.
  EXPECT_EQ(json::write_value(value).substr(0, 14), R"({"arguments":[)");
}

// These readers take a JSON value that is already parsed and sits in no record, so their messages
// have no member path in front.
TEST(ExportInvocation, ReadsTheActivatorAndCaptureStateFromTheGraphServersDescription) {
  EXPECT_EQ(read_invocation_activator(nlohmann::json("agent")), ExportInvocationActivator::agent);
  EXPECT_EQ(read_invocation_capture_state(nlohmann::json("draft")), ExportInvocationCaptureState::draft);
  // The names are matched by exact case, and neither a map keyed by the variant nor a list holding
  // it is taken for the plain string.
  const std::vector<std::pair<nlohmann::json, std::string>> refused = {
      {nlohmann::json("Human"), "unknown variant `Human`, expected `human` or `agent`"},
      {nlohmann::json(nullptr), "invalid type: null, expected a string"},
      {nlohmann::json(1), "invalid type: integer `1`, expected a string"},
      {nlohmann::json::parse(R"({"human":null})"), "invalid type: map, expected a string"},
      {nlohmann::json::array({"human"}), "invalid type: sequence, expected a string"},
  };
  for (const auto& [value, message] : refused) {
    const auto read = read_invocation_activator(value);
    // Has to be an ASSERT because error() is read next. The dumped value tells which row failed.
    ASSERT_FALSE(read) << value.dump();
    EXPECT_EQ(read.error().message, message);
  }
  EXPECT_FALSE(read_invocation_capture_state(nlohmann::json("stopped")));
}

// The debug form lists all nineteen fields, including those the writer would leave out. An unset
// optional prints as None, but icon prints as null because it holds a JSON value, and the absent
// iconAssetOmitted shows its default, false.
TEST(ExportInvocationSource, DebugFormNamesTheRecordAndItsFields) {
  const auto read = json::read_text<ExportInvocationSource>(source_in);
  ASSERT_TRUE(read);
  EXPECT_EQ(json::debug_text(*read),
            R"(ExportInvocationSource { interactionNodeId: "node:1", actionId: "action:1", parentNodeId: "node:2", )"
            R"(layerId: None, presentingLayerId: None, captureState: None, instruction: "Do", label: "Do", )"
            R"(description: None, icon: null, iconAsset: None, iconAssetOmitted: false, variant: "chip", )"
            R"(inputActionIds: [], inputBindingsDefined: false, reusable: None, parentTitle: "T", )"
            R"(parentDetail: "D", state: "accepted" })");
}

}  // namespace invocation_records_test
