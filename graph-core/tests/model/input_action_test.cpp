/*
 * Exercises how input questions are read from JSON, validated, written back and compared, along
 * with parsing of stored control names and reading of presenting occurrences. Most cases sit in
 * tables: a row's JSON goes through the reader, and the result is compared with an expected
 * object, an exact error text, an ordered list of findings or the written JSON. Reading is
 * deliberately tolerant, so a readable question may still be invalid; validation then reports on
 * what the reader kept. The validation cases therefore also start from JSON text, which makes them
 * depend on the reading rules tested first.
 */
#include "graph/model/input_action.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/record.h"
#include "support/json/value.h"

namespace vostrek::graph {
namespace model_input_action_test {

using nlohmann::json;

// Turns JSON that is expected to be readable into a question. Tests of refused text call the JSON
// reader directly, since a failed read here counts as a test failure.
InputAction read_question(std::string_view text) {
  auto question = vostrek::json::read_text<InputAction>(text);
  // GoogleTest's ASSERT macros need a function returning void, so this non-fatal check records the
  // failure and carries on. The streamed part runs only when the check fails, which is why error()
  // may be called there without a guard.
  EXPECT_TRUE(question) << text << ": " << question.error().with_path();
  // After a failed read the caller gets a default question, so its later comparisons can still run
  // and may add follow-on failures to the one recorded above.
  return question.value_or(InputAction{});
}

// ---- Reading -----------------------------------------------------------------

struct ReadCase {
  // A view is enough here because the rows use string literals, which live for the whole run.
  std::string_view text;
  InputAction expected;
};

class InputActionReading : public testing::TestWithParam<ReadCase> {};

TEST_P(InputActionReading, Gives) { EXPECT_EQ(read_question(GetParam().text), GetParam().expected); }

// Builds an expected option with its extra members, leaving them empty by default. The initializer
// is positional (key, label, extras), so reordering the fields of InputOption would break it.
InputOption option(std::string key, std::string label, ExtraMembers extra = {}) {
  return InputOption{std::move(key), std::move(label), std::move(extra)};
}

// Expected questions are positional: control, prompt, options, minimum, extra members. For the
// minimum, nullopt means absent or null, while 0 means a number was given that could not be used;
// validation relies on that difference to report a bad minimum. The limit is the unsigned 64-bit
// range: 18446744073709551615 is kept, one more reads as 0. An empty options array lands in the
// extra members for a text control but simply gives an empty option list for a select.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputActionReading,
    testing::Values(
        ReadCase{R"({"control":"text"})", {InputControl::text, "", {}, std::nullopt, {}}},
        ReadCase{R"({"control":"text","prompt":" Why? "})", {InputControl::text, " Why? ", {}, std::nullopt, {}}},
        // Control texts match exactly; anything else is unsupported.
        ReadCase{R"({"control":"Text"})", {InputControl::unsupported, "", {}, std::nullopt, {}}},
        ReadCase{R"({"control":"dropdown","minimumSelections":2})", {InputControl::unsupported, "", {}, 2, {}}},
        ReadCase{R"({"control":"unsupported"})", {InputControl::unsupported, "", {}, std::nullopt, {}}},
        // An empty options array on a text question is kept for the validator.
        ReadCase{R"({"control":"text","options":[]})",
                 {InputControl::text, "", {}, std::nullopt, {{"options", json::array()}}}},
        ReadCase{R"({"control":"text","options":null})", {InputControl::text, "", {}, std::nullopt, {}}},
        ReadCase{R"({"control":"single_select","options":[]})",
                 {InputControl::single_select, "", {}, std::nullopt, {}}},
        ReadCase{R"({"control":"multi_select","options":[{"label":"L","key":"k","color":"red","a":[1]}]})",
                 {InputControl::multi_select,
                  "",
                  {option("k", "L", {{"a", json::array({1})}, {"color", "red"}})},
                  std::nullopt,
                  {}}},
        // minimumSelections: negatives, fractions, exponents and overflow read as 0.
        ReadCase{R"({"control":"multi_select","minimumSelections":3})", {InputControl::multi_select, "", {}, 3, {}}},
        ReadCase{R"({"control":"multi_select","minimumSelections":18446744073709551615})",
                 {InputControl::multi_select, "", {}, 18446744073709551615ULL, {}}},
        ReadCase{R"({"control":"multi_select","minimumSelections":-1})", {InputControl::multi_select, "", {}, 0, {}}},
        ReadCase{R"({"control":"multi_select","minimumSelections":2.5})", {InputControl::multi_select, "", {}, 0, {}}},
        ReadCase{R"({"control":"multi_select","minimumSelections":2.0})", {InputControl::multi_select, "", {}, 0, {}}},
        ReadCase{R"({"control":"multi_select","minimumSelections":1e2})", {InputControl::multi_select, "", {}, 0, {}}},
        ReadCase{R"({"control":"multi_select","minimumSelections":18446744073709551616})",
                 {InputControl::multi_select, "", {}, 0, {}}},
        ReadCase{R"({"control":"multi_select","minimumSelections":null})",
                 {InputControl::multi_select, "", {}, std::nullopt, {}}},
        // Extra members keep their last value when repeated.
        ReadCase{R"({"zeta":1,"control":"text","alpha":{"b":2},"zeta":null})",
                 {InputControl::text, "", {}, std::nullopt, {{"alpha", {{"b", 2}}}, {"zeta", nullptr}}}}));

// Pairs unreadable JSON with the complete error text, made of an optional path, the reason and the
// position. The occurrence refusals near the end use the same type.
struct RefusalCase {
  std::string_view text;
  std::string_view message;
};

class InputActionRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(InputActionRefusal, FailsReading) {
  const auto question = vostrek::json::read_text<InputAction>(GetParam().text);
  // Stops the test if the read succeeded, because the next line asks for an error that would not
  // exist.
  ASSERT_FALSE(question) << GetParam().text;
  EXPECT_EQ(question.error().with_path(), GetParam().message);
}

// Columns show where reading stopped, so editing a row's JSON means recounting them. A wrong
// scalar is reported at its last character: in {"control":5} the 5 is column 12. A duplicate is
// reported at the closing quote of the second name, before its value is read, and a missing field
// at the closing brace. An array or object of the wrong kind is reported just before its opening
// bracket, hence column 0 for ["text"]. For missing and duplicate fields, the path names the
// enclosing object, not the field.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputActionRefusal,
    testing::Values(
        RefusalCase{R"({"prompt":"p"})", "missing field `control` at line 1 column 14"},
        RefusalCase{R"({"control":5})", "control: invalid type: integer `5`, expected a string at line 1 column 12"},
        RefusalCase{R"({"control":"text","control":"text"})", "duplicate field `control` at line 1 column 27"},
        RefusalCase{R"({"control":"text","prompt":null})",
                    "prompt: invalid type: null, expected a string at line 1 column 31"},
        RefusalCase{R"({"control":"text","minimumSelections":"2"})",
                    "minimumSelections: invalid type: string \"2\", expected a number at line 1 column 41"},
        RefusalCase{R"({"control":"text","minimumSelections":true})",
                    "minimumSelections: invalid type: boolean `true`, expected a number at line 1 column 42"},
        RefusalCase{R"({"control":"single_select","options":[{"key":"a"}]})",
                    "options[0]: missing field `label` at line 1 column 49"},
        RefusalCase{R"({"control":"single_select","options":[{"label":"A"}]})",
                    "options[0]: missing field `key` at line 1 column 51"},
        RefusalCase{R"({"control":"single_select","options":[{"key":"a","label":1}]})",
                    "options[0].label: invalid type: integer `1`, expected a string at line 1 column 58"},
        RefusalCase{R"({"control":"single_select","options":[{"key":"a","key":"b","label":"L"}]})",
                    "options[0]: duplicate field `key` at line 1 column 54"},
        RefusalCase{R"({"control":"single_select","options":{}})",
                    "options: invalid type: map, expected a sequence at line 1 column 37"},
        RefusalCase{R"(["text"])", "invalid type: sequence, expected struct InputActionWire at line 1 column 0"}));

// ---- Validation --------------------------------------------------------------

// Messages by code, with the option-member case told apart by its path.
std::string message_for(std::string_view code, std::string_view path) {
  // Holds views of string literals, so the static map has no lifetime concerns. The payload code
  // is left out because its message depends on the path.
  static const std::map<std::string_view, std::string_view> messages = {
      {"input_action_prompt_required", "Supply a non-whitespace prompt."},
      {"input_action_prompt_too_long", "Shorten the UTF-8 prompt to 2,000 bytes."},
      {"input_action_control_unsupported", "Use text, single_select, or multi_select."},
      {"input_action_options_unexpected", "Remove options from a text action."},
      {"input_action_minimum_unexpected", "Remove it unless the control is multi-select."},
      {"input_action_options_required", "Supply 1 through 50 options for a select."},
      {"input_action_option_count", "Keep the option count in 1..=50."},
      {"input_action_option_key_invalid", "Use a nonempty, trimmed, NUL-free key of at most 128 bytes."},
      {"input_action_option_key_duplicate", "Give every option an exact unique key."},
      {"input_action_option_label_required", "Supply a non-whitespace label."},
      {"input_action_option_label_too_long", "Shorten the UTF-8 label to 512 bytes."},
      {"input_action_minimum_invalid", "Use an integer in 1..=options.length."},
  };
  // The bracket in the prefix marks a path inside an option: "options[50].x" gets the option
  // wording, whereas a top-level "Zulu" gets the control wording.
  if (code == "input_action_payload_unexpected") {
    return path.starts_with("options[") ? "Remove fields outside the input option grammar."
                                        : "Remove fields that are not part of the selected input control grammar.";
  }
  // Using at() makes a code that is not in the table throw, so a mistyped code in a case fails its
  // test instead of being compared with an empty message.
  return std::string(messages.at(code));
}

// Expected issue without its message, which message_for supplies from the code and path. The code
// is a view and has to refer to text that outlives the case, such as a literal.
struct Finding {
  std::string_view code;
  std::string path;
};

// The text is an owned string because many rows build it from temporaries. GoogleTest uses the
// name as part of the test name, so it must be unique within the table and contain only letters,
// digits and underscores.
struct ValidateCase {
  std::string name;
  std::string text;
  std::vector<Finding> findings;
};

// Produces a JSON array of valid options with distinct keys k0, k1 and so on; a count of 0 gives
// "[]". The extra text goes inside the last option after its label, so it must start with a comma:
// options_of(2, R"(,"x":1)") ends with {"key":"k1","label":"L","x":1}].
std::string options_of(std::size_t count, std::string_view extra_on_last = "") {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += R"({"key":"k)" + std::to_string(i) + R"(","label":"L")";
    if (i + 1 == count) out += extra_on_last;
    out += '}';
  }
  return out + "]";
}

// Wraps an options array in a question whose prompt is valid, so findings come from the options,
// the minimum or the added members. The additional text is placed after the array and needs its
// own leading comma.
std::string select(std::string_view control, std::string_view options, std::string_view more = "") {
  return std::string(R"({"control":")") + std::string(control) + R"(","prompt":"Pick","options":)" +
         std::string(options) + std::string(more) + "}";
}

// Inserts the prompt without escaping it, so callers must pass text that is already valid inside a
// JSON string. That is why the blank prompt case writes \\t and \\n: the JSON reader, not C++,
// turns them into a tab and a newline.
std::string with_prompt(std::string_view prompt) {
  return std::string(R"({"control":"text","prompt":")") + std::string(prompt) + "\"}";
}

// Counts repetitions of the unit, not bytes. Repeating the three-byte euro sign 700 times gives
// 2,100 bytes, which exceeds the 2,000-byte prompt limit although there are only 700 characters.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// With three options the valid minimum is 1 to 3, so the cases below accept 1 and 3 and refuse 0
// and 4.
const std::string three = R"([{"key":"a","label":"A"},{"key":"b","label":"B"},{"key":"c","label":"C"}])";

// The order of findings in a row is part of what is tested. Unexpected top-level members come
// first, then the prompt, the control, the options by index and finally the minimum; the
// step_order row shows this for a select. Within an option, extra members precede its label
// finding. Extra members follow byte order, so "Zulu" comes before "alpha". An unsupported control
// ends the checks, leaving its bad option and zero minimum unreported, and a text control's
// options are reported once without being examined.
std::vector<ValidateCase> validate_cases() {
  // Limits are tested on both sides: 2,000 and 2,001 prompt bytes, 50 and 51 options, 128 and 129
  // key bytes, 512 and 513 label bytes. Prompt length is measured before trimming, so 1,999
  // letters with a space at each end make 2,001 bytes and fail. Too many options does not stop the
  // option checks, as the finding at options[50].x shows. An invalid key that is repeated is
  // reported as invalid both times and not as a duplicate. With no options, a minimum of 1 also
  // fails, since no value fits the range.
  return {
      {"valid_text", with_prompt("Why?"), {}},
      {"missing_prompt", R"({"control":"text"})", {{"input_action_prompt_required", "prompt"}}},
      {"blank_prompt", with_prompt(" \\t\\n "), {{"input_action_prompt_required", "prompt"}}},
      {"prompt_2000_bytes", with_prompt(repeat("p", 2000)), {}},
      {"prompt_2001_bytes", with_prompt(repeat("p", 2001)), {{"input_action_prompt_too_long", "prompt"}}},
      {"prompt_700_three_byte_characters",
       with_prompt(repeat("\u20AC", 700)),
       {{"input_action_prompt_too_long", "prompt"}}},
      {"prompt_length_before_trimming",
       with_prompt(" " + repeat("p", 1999) + " "),
       {{"input_action_prompt_too_long", "prompt"}}},
      {"unsupported_control_stops",
       R"({"control":"dropdown","prompt":"","options":[{"key":" ","label":""}],"minimumSelections":0,"zeta":1})",
       {{"input_action_payload_unexpected", "zeta"},
        {"input_action_prompt_required", "prompt"},
        {"input_action_control_unsupported", "control"}}},
      {"text_with_empty_options",
       R"({"control":"text","prompt":"","options":[]})",
       {{"input_action_prompt_required", "prompt"}, {"input_action_options_unexpected", "options"}}},
      {"text_with_null_options", R"({"control":"text","prompt":"P","options":null})", {}},
      {"text_options_not_examined",
       R"({"control":"text","prompt":"P","options":[{"key":"","label":"","x":1}]})",
       {{"input_action_options_unexpected", "options"}}},
      {"text_with_minimum",
       R"({"control":"text","prompt":"P","minimumSelections":1})",
       {{"input_action_minimum_unexpected", "minimumSelections"}}},
      {"text_with_null_minimum", R"({"control":"text","prompt":"P","minimumSelections":null})", {}},
      {"select_50_options", select("single_select", options_of(50)), {}},
      {"select_51_options_checks_every_option",
       select("single_select", options_of(51, R"(,"x":1)")),
       {{"input_action_option_count", "options"}, {"input_action_payload_unexpected", "options[50].x"}}},
      {"select_empty_options", select("single_select", "[]"), {{"input_action_options_required", "options"}}},
      {"select_without_options",
       R"({"control":"multi_select","prompt":"P"})",
       {{"input_action_options_required", "options"}}},
      {"keys_differ_in_case", select("single_select", R"([{"key":"a","label":"A"},{"key":"A","label":"B"}])"), {}},
      {"repeated_key",
       select("single_select", R"([{"key":"a","label":"A"},{"key":"a","label":"B"},{"key":"a","label":"C"}])"),
       {{"input_action_option_key_duplicate", "options[1].key"},
        {"input_action_option_key_duplicate", "options[2].key"}}},
      {"repeated_invalid_key",
       select("single_select", R"([{"key":" a","label":"A"},{"key":" a","label":"B"}])"),
       {{"input_action_option_key_invalid", "options[0].key"}, {"input_action_option_key_invalid", "options[1].key"}}},
      {"key_128_and_129_bytes",
       select("single_select", R"([{"key":")" + repeat("k", 128) + R"(","label":"A"},{"key":")" + repeat("k", 129) +
                                   R"(","label":"B"}])"),
       {{"input_action_option_key_invalid", "options[1].key"}}},
      {"empty_nul_and_unicode_space_keys",
       select("single_select",
              R"([{"key":"","label":"A"},{"key":"a\u0000b","label":"B"},{"key":"c\u3000","label":"C"}])"),
       {{"input_action_option_key_invalid", "options[0].key"},
        {"input_action_option_key_invalid", "options[1].key"},
        {"input_action_option_key_invalid", "options[2].key"}}},
      {"labels",
       select("single_select", R"([{"key":"a","label":")" + repeat("l", 512) + R"("},{"key":"b","label":")" +
                                   repeat("l", 513) + R"("},{"key":"c","label":" \u00a0"}])"),
       {{"input_action_option_label_too_long", "options[1].label"},
        {"input_action_option_label_required", "options[2].label"}}},
      {"multi_minimum_1", select("multi_select", three, R"(,"minimumSelections":1)"), {}},
      {"multi_minimum_3", select("multi_select", three, R"(,"minimumSelections":3)"), {}},
      {"multi_minimum_absent", select("multi_select", three), {}},
      {"multi_minimum_0",
       select("multi_select", three, R"(,"minimumSelections":0)"),
       {{"input_action_minimum_invalid", "minimumSelections"}}},
      {"multi_minimum_4",
       select("multi_select", three, R"(,"minimumSelections":4)"),
       {{"input_action_minimum_invalid", "minimumSelections"}}},
      {"multi_minimum_fraction",
       select("multi_select", three, R"(,"minimumSelections":2.5)"),
       {{"input_action_minimum_invalid", "minimumSelections"}}},
      {"multi_minimum_negative",
       select("multi_select", three, R"(,"minimumSelections":-1)"),
       {{"input_action_minimum_invalid", "minimumSelections"}}},
      {"multi_minimum_without_options",
       select("multi_select", "[]", R"(,"minimumSelections":1)"),
       {{"input_action_options_required", "options"}, {"input_action_minimum_invalid", "minimumSelections"}}},
      {"single_with_minimum",
       select("single_select", three, R"(,"minimumSelections":1)"),
       {{"input_action_minimum_unexpected", "minimumSelections"}}},
      {"extra_members_in_byte_order",
       select("single_select", three, R"(,"zeta":1,"alpha":2,"Zulu":3)"),
       {{"input_action_payload_unexpected", "Zulu"},
        {"input_action_payload_unexpected", "alpha"},
        {"input_action_payload_unexpected", "zeta"}}},
      {"step_order",
       R"({"control":"multi_select","minimumSelections":0,"note":1,"prompt":"  ","options":[)"
       R"({"key":"a","label":"","hint":1,"color":2},{"key":"a","label":"B"}]})",
       {{"input_action_payload_unexpected", "note"},
        {"input_action_prompt_required", "prompt"},
        {"input_action_payload_unexpected", "options[0].color"},
        {"input_action_payload_unexpected", "options[0].hint"},
        {"input_action_option_label_required", "options[0].label"},
        {"input_action_option_key_duplicate", "options[1].key"},
        {"input_action_minimum_invalid", "minimumSelections"}}},
  };
}

class ValidateInputAction : public testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateInputAction, ReportsEveryFindingInOrder) {
  const InputAction question = read_question(GetParam().text);
  std::vector<ValidationIssue> expected;
  for (const auto& finding : GetParam().findings) {
    // Fills in the message from the code and path, so a change of wording needs an edit in
    // message_for only.
    expected.emplace_back(finding.code, finding.path, message_for(finding.code, finding.path));
  }
  std::vector<ValidationIssue> issues;
  validate_input_action(question, issues);
  // Compares whole vectors, so a missing, additional or reordered issue fails the case, as does a
  // changed message.
  EXPECT_EQ(issues, expected);
}

// The last argument replaces GoogleTest's numeric suffix with the case name, so a failure ends in,
// for example, /multi_minimum_4 instead of an index.
INSTANTIATE_TEST_SUITE_P(Cases, ValidateInputAction, testing::ValuesIn(validate_cases()),
                         [](const auto& info) { return info.param.name; });

// Checks that validation adds to the vector it is given without clearing it, so a caller can
// collect issues from several checks in one list. GoogleTest registers the table cases under
// Cases/ValidateInputAction, so this plain test forms a separate suite.
TEST(ValidateInputAction, AppendsToTheCallersFindings) {
  std::vector<ValidationIssue> issues = {{"earlier", "x", "Earlier."}};
  validate_input_action(read_question(R"({"control":"text"})"), issues);
  // Must be fatal, because the following lines index both elements.
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].code, "earlier");
  EXPECT_EQ(issues[1].code, "input_action_prompt_required");
}

// ---- Writing, equality, stored controls ------------------------------------------

TEST(InputActionWriting, KeepsMemberOrderAndOmissions) {
  struct Case {
    std::string_view read;
    std::string_view written;
  };
  // Output order is fixed whatever the input order: control, prompt, options, minimum, then extra
  // members sorted by name, so "b" precedes "z". Options do the same after key and label, and
  // nested objects are sorted too. A missing prompt is written as an empty string, while absent
  // options and minimum are left out. An unknown control such as "Radio" is written as
  // "unsupported", so its original spelling is lost.
  const Case cases[] = {
      {R"({"prompt":"P","control":"text"})", R"({"control":"text","prompt":"P"})"},
      {R"({"control":"text","options":[]})", R"({"control":"text","prompt":"","options":[]})"},
      {R"({"minimumSelections":2,"z":1,"options":[{"x":1,"label":"L","key":"k"}],"b":[],"control":"multi_select"})",
       R"({"control":"multi_select","prompt":"","options":[{"key":"k","label":"L","x":1}],"minimumSelections":2,"b":[],"z":1})"},
      {R"({"control":"Radio","prompt":"P"})", R"({"control":"unsupported","prompt":"P"})"},
      {R"({"control":"text","w":{"b":1.5,"a":"\u00e9"}})", R"({"control":"text","prompt":"","w":{"a":"é","b":1.5}})"},
  };
  for (const auto& c : cases) {
    const InputAction question = read_question(c.read);
    EXPECT_EQ(vostrek::json::write_text(question), c.written) << c.read;
  }
}

TEST(InputActionWriting, RoundTripsThroughTextAndValue) {
  // Places extra members both at the top level and inside an option, with a nested null, so a
  // round trip that dropped or flattened any of them would break the equality below.
  const InputAction question = read_question(
      R"({"control":"multi_select","prompt":"Pick","options":[{"key":"a","label":"A","c":[1,{"d":null}]},)"
      R"({"key":"b","label":"B"}],"minimumSelections":1,"hint":"h"})");
  const auto from_text = vostrek::json::read_text<InputAction>(vostrek::json::write_text(question));
  ASSERT_TRUE(from_text);
  EXPECT_EQ(*from_text, question);
  // Repeats the check through an in-memory JSON value, which has its own read and write functions
  // and does not pass through text.
  const auto from_value = vostrek::json::read_value<InputAction>(vostrek::json::to_value(question));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, question);
}

TEST(InputActionEquality, IsExact) {
  const std::string_view accepted =
      R"({"control":"single_select","prompt":"P","options":[{"key":"a","label":"A"},{"key":"b","label":"B"}]})";
  struct Case {
    std::string_view snapshot;
    bool equal;
  };
  // Each row is compared with the accepted question after both have been read, so differences in
  // JSON member order disappear, as does a null minimum, which equals an absent one. What remains
  // counts: the order of options, a trailing space in a label, letter case in the prompt, the
  // control, a set minimum, and extra members at either level.
  const Case cases[] = {
      {R"({"options":[{"label":"A","key":"a"},{"key":"b","label":"B"}],"prompt":"P","control":"single_select"})", true},
      {R"({"control":"single_select","prompt":"P","options":[{"key":"a","label":"A "},{"key":"b","label":"B"}]})",
       false},
      {R"({"control":"single_select","prompt":"P","options":[{"key":"b","label":"B"},{"key":"a","label":"A"}]})",
       false},
      {R"({"control":"single_select","prompt":"P","options":[{"key":"a","label":"A"},{"key":"b","label":"B"}],"x":1})",
       false},
      {R"({"control":"single_select","prompt":"P","options":[{"key":"a","label":"A","x":1},{"key":"b","label":"B"}]})",
       false},
      {R"({"control":"single_select","prompt":"P","options":[{"key":"a","label":"A"},{"key":"b","label":"B"}],)"
       R"("minimumSelections":null})",
       true},
      {R"({"control":"single_select","prompt":"P","options":[{"key":"a","label":"A"},{"key":"b","label":"B"}],)"
       R"("minimumSelections":2})",
       false},
      {R"({"control":"multi_select","prompt":"P","options":[{"key":"a","label":"A"},{"key":"b","label":"B"}]})", false},
      {R"({"control":"single_select","prompt":"p","options":[{"key":"a","label":"A"},{"key":"b","label":"B"}]})",
       false},
  };
  const InputAction question = read_question(accepted);
  for (const auto& c : cases) EXPECT_EQ(read_question(c.snapshot) == question, c.equal) << c.snapshot;
}

TEST(InputControlParse, AcceptsTheThreeStoredTextsOnly) {
  EXPECT_EQ(parse_input_control("text"), InputControl::text);
  EXPECT_EQ(parse_input_control("single_select"), InputControl::single_select);
  EXPECT_EQ(parse_input_control("multi_select"), InputControl::multi_select);
  // The name "unsupported" is refused here although the JSON reader accepts it as a control value,
  // so the two paths cannot be swapped. Matching is exact, which rules out "Text" and the
  // hyphenated form.
  for (const std::string_view text : {"unsupported", "Text", "", "multi-select"}) {
    const auto control = parse_input_control(text);
    ASSERT_FALSE(control) << text;
    // The rejected text is appended as it stands, so for the empty string the expected message
    // ends with a space.
    EXPECT_EQ(control.error().display(), "graph engine failed: unknown input control " + std::string(text));
  }
}

// ---- PresentingInputOccurrence -------------------------------------------------

TEST(PresentingInputOccurrence, ReadsAndWritesThreeIds) {
  // Lists the members in the reverse of their written order, so the test shows that they are
  // matched by name.
  const auto occurrence = vostrek::json::read_text<PresentingInputOccurrence>(
      R"({"actionId":3,"presentingLayerId":2,"presentingInteractionNodeId":1})");
  ASSERT_TRUE(occurrence) << occurrence.error().with_path();
  // The initializer is positional: node, layer, action. The distinct values 3, 2 and 1 in the JSON
  // would expose any mix-up between the ids.
  EXPECT_EQ(*occurrence,
            (PresentingInputOccurrence{NodeId::unchecked(1), LayerId::unchecked(2), ActionId::unchecked(3)}));
  EXPECT_EQ(vostrek::json::write_text(*occurrence),
            R"({"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":3})");
}

TEST(PresentingInputOccurrence, Refusals) {
  // Unlike a question, which keeps unknown members for validation, an occurrence refuses them
  // while reading. An id of 0 is refused as well, with the column pointing at the digit itself,
  // and a quoted number is not converted to an id.
  const RefusalCase cases[] = {
      {R"({"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":0})",
       "actionId: ActionId must be a positive integer at line 1 column 67"},
      {R"({"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":3,"x":4})",
       "unknown field `x`, expected one of `presentingInteractionNodeId`, `presentingLayerId`, `actionId` at line "
       "1 column 71"},
      {R"({"presentingInteractionNodeId":1,"presentingLayerId":2})", "missing field `actionId` at line 1 column 55"},
      {R"({"presentingInteractionNodeId":"1","presentingLayerId":2,"actionId":3})",
       "presentingInteractionNodeId: invalid type: string \"1\", expected i64 at line 1 column 34"},
  };
  for (const auto& c : cases) {
    const auto occurrence = vostrek::json::read_text<PresentingInputOccurrence>(c.text);
    ASSERT_FALSE(occurrence) << c.text;
    EXPECT_EQ(occurrence.error().with_path(), c.message);
  }
}

}  // namespace model_input_action_test
}  // namespace vostrek::graph
