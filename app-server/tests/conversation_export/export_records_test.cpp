/*
 * Pins the JSON form of ExportTurnOrigin and ExportVisualAssetContent: which texts read, what they
 * are written back as, and the exact error of those refused. The table tests pass each input
 * through read_outcome, which folds either result into one string for comparison. Those error
 * strings end in a line and column, so editing an input usually moves its expected position too.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "app_server/conversation_export/turn_origin.h"
#include "app_server/conversation_export/visual_asset_content.h"
#include "support/json/record.h"

namespace export_records_test {

namespace json = vostrek::json;
using vostrek::app_server::conversation_export::ExportTurnOrigin;
using vostrek::app_server::conversation_export::ExportTurnOriginAction;
using vostrek::app_server::conversation_export::ExportTurnOriginInvocation;
using vostrek::app_server::conversation_export::ExportTurnOriginUser;
using vostrek::app_server::conversation_export::ExportVisualAssetContent;

// The stored forms are read as the store reads them.
template <class T>
std::string read_outcome(const std::string& text) {
  auto read = json::read_text<T>(text, json::Profile::app);
  // with_path puts the member's path before the message, as in `invocation_id: invalid type: ...`;
  // an error about the object itself, such as a missing field, has no such prefix.
  if (!read) return "error: " + read.error().with_path();
  return "ok: " + json::write_text(*read);
}

// Unlike conformance::Case, the outcome is compared as it stands: `ok` alone is no shorthand here,
// and an error includes its position.
struct Case {
  std::string text;
  std::string outcome;
};

TEST(ExportTurnOrigin, ReadsEachVariantWhereverTheTagStandsAndWritesTheTagFirst) {
  // Members met before `kind` can't be assigned until the variant is known, hence the cases with
  // the tag last. In the array form the tag comes first and the fields follow in their written
  // order.
  const std::vector<Case> cases = {
      {R"({"kind":"user"})", R"(ok: {"kind":"user"})"},
      {R"({"note":[1,{"a":2}],"kind":"user"})", R"(ok: {"kind":"user"})"},
      {R"({"kind":"invocation","invocation_id":"invocation:3","extra":null})",
       R"(ok: {"kind":"invocation","invocation_id":"invocation:3"})"},
      {R"({"source_action_id":"action:2","source_turn_id":"turn:1","kind":"action"})",
       R"(ok: {"kind":"action","source_turn_id":"turn:1","source_action_id":"action:2"})"},
      {R"(["action","turn:1","action:2"])",
       R"(ok: {"kind":"action","source_turn_id":"turn:1","source_action_id":"action:2"})"},
      {R"(["user"])", R"(ok: {"kind":"user"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_outcome<ExportTurnOrigin>(c.text), c.outcome) << c.text;
}

TEST(ExportTurnOrigin, RefusesMissingUnknownRepeatedAndMistypedMembers) {
  // The column is that of the last character read. `{"kind":"action","source_turn_id":"turn:1"}`
  // has 43 characters and the gap shows at its closing brace, hence column 43; a repeated key is
  // refused at its own end (column 56), before its value. An array's length leaves out the tag, so
  // `["action","turn:1"]` has length 1.
  const std::vector<Case> cases = {
      {R"({"kind":"action","source_turn_id":"turn:1"})", "error: missing field `source_action_id` at line 1 column 43"},
      // camelCase keys are unknown keys, so the snake_case ones are missing.
      {R"({"kind":"action","sourceTurnId":"t","sourceActionId":"a"})",
       "error: missing field `source_turn_id` at line 1 column 57"},
      {R"({"invocation_id":"i"})", "error: missing field `kind` at line 1 column 21"},
      {R"({"kind":"jump"})",
       "error: unknown variant `jump`, expected one of `user`, `invocation`, `action` at line 1 column 15"},
      {R"({"kind":"invocation","invocation_id":"a","invocation_id":"b"})",
       "error: duplicate field `invocation_id` at line 1 column 56"},
      {R"({"kind":"invocation","invocation_id":4})",
       "error: invocation_id: invalid type: integer `4`, expected a string at line 1 column 38"},
      {R"("user")",
       "error: invalid type: string \"user\", expected internally tagged enum ExportTurnOrigin at line 1 "
       "column 6"},
      {R"(["action","turn:1"])",
       "error: invalid length 1, expected struct variant ExportTurnOrigin::Action with 2 elements at line 1 "
       "column 19"},
      {R"(["invocation"])",
       "error: invalid length 0, expected struct variant ExportTurnOrigin::Invocation with 1 element at line 1 "
       "column 14"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_outcome<ExportTurnOrigin>(c.text), c.outcome) << c.text;
}

TEST(ExportTurnOrigin, DebugFormNamesTheVariantsAndTheirFields) {
  EXPECT_EQ(debug(ExportTurnOrigin{ExportTurnOriginUser{}}), "User");
  // Quotes inside a value are escaped, so it can't be mistaken for the form around it.
  EXPECT_EQ(debug(ExportTurnOrigin{ExportTurnOriginInvocation{"invocation:\"3\""}}),
            R"(Invocation { invocation_id: "invocation:\"3\"" })");
  EXPECT_EQ(debug(ExportTurnOrigin{ExportTurnOriginAction{"turn:1", "action:2"}}),
            R"(Action { source_turn_id: "turn:1", source_action_id: "action:2" })");
}

TEST(ExportVisualAssetContent, WritesItsFourMembersInOrderWhateverOrderTheyWereReadIn) {
  // byteLength is 0 beside non-empty content and still reads: the members are kept as given, not
  // checked against each other.
  const auto read = json::read_text<ExportVisualAssetContent>(
      R"({"contentBase64":"AAE=","extra":{"x":1},"byteLength":0,"mediaType":"image/png","digestSha256":"ab"})",
      json::Profile::app);
  // Dereferencing a failed read is undefined, so the test stops here and shows the error.
  ASSERT_TRUE(read) << read.error().with_path();
  EXPECT_EQ(*read, (ExportVisualAssetContent{
                       .digest_sha256 = "ab", .media_type = "image/png", .byte_length = 0, .content_base64 = "AAE="}));
  EXPECT_EQ(json::write_text(*read),
            R"({"digestSha256":"ab","mediaType":"image/png","byteLength":0,"contentBase64":"AAE="})");
}

TEST(ExportVisualAssetContent, RefusesAbsentNullAndMistypedMembers) {
  // `1.0` is refused by type although its value is whole, `-1` by range because it is an integer.
  // The column is that of the value's last character: 61 for `1.0`, 60 for the shorter `-1`.
  const std::vector<Case> cases = {
      {R"({"digestSha256":"ab","mediaType":"image/png","byteLength":1.0,"contentBase64":"AA=="})",
       "error: byteLength: invalid type: floating point `1.0`, expected u64 at line 1 column 61"},
      {R"({"digestSha256":"ab","mediaType":"image/png","byteLength":-1,"contentBase64":"AA=="})",
       "error: byteLength: invalid value: integer `-1`, expected u64 at line 1 column 60"},
      {R"({"digestSha256":"ab","mediaType":null,"byteLength":1,"contentBase64":"AA=="})",
       "error: mediaType: invalid type: null, expected a string at line 1 column 37"},
      {R"({"digestSha256":"ab","mediaType":"image/png","byteLength":1})",
       "error: missing field `contentBase64` at line 1 column 60"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_outcome<ExportVisualAssetContent>(c.text), c.outcome) << c.text;
}

}  // namespace export_records_test
