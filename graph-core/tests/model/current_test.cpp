/*
 * Pins the JSON and text forms of completion lifecycles, current transitions, feature
 * configurations and the state, receipt, event and page records, together with the validation of
 * the configuration. Most cases sit in tables that give a text and either the record it reads as
 * or the exact message and path of the refusal. Reading and validating are kept apart: the reader
 * checks types, ranges and required members, and validate() judges the version and the
 * dependencies between switches. The record tests share two configuration texts and build larger
 * expected texts from smaller ones.
 */
#include "graph/model/current.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <map>

#include "support/json/record.h"

namespace vostrek::graph {
namespace model_current_test {

namespace ct = current_transition;

// Builds an id without the range check. The JSON reader does check, and refuses 0 and negative
// numbers with "LayerId must be a positive integer".
LayerId layer(std::int64_t id) { return LayerId::unchecked(id); }

// Covers the parser for lifecycle texts that come from the database. Matching is by exact text, so
// a capital letter or a trailing space is enough for a refusal.
TEST(CompletionLifecycle, ParseIsExact) {
  // This table drives both directions, so parsing and to_string cannot drift apart for these
  // values.
  const std::pair<std::string_view, CompletionLifecycle> known[] = {{"active", CompletionLifecycle::active},
                                                                    {"succeeded", CompletionLifecycle::succeeded},
                                                                    {"stopped", CompletionLifecycle::stopped},
                                                                    {"failed", CompletionLifecycle::failed}};
  for (const auto& [text, lifecycle] : known) {
    EXPECT_EQ(parse_completion_lifecycle(text).value(), lifecycle);
    EXPECT_EQ(to_string(lifecycle), text);
  }

  struct Refused {
    std::string_view text;
    std::string_view display;
  };
  // The message quotes the offending text in escaped form: a quotation mark, backslash, line break
  // or tab appears as an escape sequence, which keeps the message on one line. An empty text still
  // shows up, as a pair of quotes.
  const Refused refused[] = {
      {"Active", R"(graph engine failed: database returned unknown completion lifecycle "Active")"},
      {"", R"(graph engine failed: database returned unknown completion lifecycle "")"},
      {"active ", R"(graph engine failed: database returned unknown completion lifecycle "active ")"},
      {"a\"b\\c", R"(graph engine failed: database returned unknown completion lifecycle "a\"b\\c")"},
      {"x\ny\t", R"(graph engine failed: database returned unknown completion lifecycle "x\ny\t")"},
  };
  for (const auto& c : refused) {
    auto parsed = parse_completion_lifecycle(c.text);
    ASSERT_FALSE(parsed) << c.text;
    // An unknown lifecycle in stored data counts as an engine failure, not as a mistake in a
    // request.
    EXPECT_EQ(parsed.error().kind(), GraphError::Kind::internal);
    EXPECT_EQ(parsed.error().display(), c.display);
  }
}

// The JSON path uses the same four texts but has its own refusal, which lists the accepted
// variants and does not mention the database.
TEST(CompletionLifecycle, JsonTextsAreExact) {
  EXPECT_EQ(json::write_text(CompletionLifecycle::succeeded), R"("succeeded")");
  EXPECT_EQ(json::read_text<CompletionLifecycle>(R"("failed")").value(), CompletionLifecycle::failed);
  auto refused = json::read_text<CompletionLifecycle>(R"("Failed")");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "unknown variant `Failed`, expected one of `active`, `succeeded`, `stopped`, `failed`");
}

// The kind member is written first and the payload second. An id or a reason sits directly beside
// the kind, not in a nested object.
TEST(CurrentTransition, WrittenTextIsFixed) {
  struct Case {
    CurrentTransition transition;
    std::string_view text;
  };
  // The largest 64-bit id has to come out digit for digit. Passing it through a double would round
  // 9223372036854775807 up to 9223372036854775808.
  const Case cases[] = {
      {ct::Advance{layer(7)}, R"({"kind":"advance","layerId":7})"},
      {ct::Return{layer(9)}, R"({"kind":"return","layerId":9})"},
      {ct::Stop{"r"}, R"({"kind":"stop","reason":"r"})"},
      {ct::Fail{"x"}, R"({"kind":"fail","reason":"x"})"},
      {ct::Stop{"cancelled_by_user"}, R"({"kind":"stop","reason":"cancelled_by_user"})"},
      {ct::Advance{layer(std::numeric_limits<std::int64_t>::max())},
       R"({"kind":"advance","layerId":9223372036854775807})"},
      // Quotation mark, backslash and line break escaped; solidus and
      // non-ASCII raw; other controls as lowercase \u.
      {ct::Fail{"a\"b\\c\n/\xC3\xA9\x01"}, R"({"kind":"fail","reason":"a\"b\\c\n/)"
                                           "\xC3\xA9"
                                           R"(\u0001"})"},
  };
  // Checks both directions against the same text. For the last case the bytes of the non-ASCII
  // letter stand in an ordinary literal between two raw ones, since a raw literal would keep \xC3
  // as four characters.
  for (const auto& c : cases) {
    EXPECT_EQ(json::write_text(c.transition), c.text);
    EXPECT_EQ(json::read_text<CurrentTransition>(c.text).value(), c.transition) << c.text;
  }
}

// The kind may come after the payload, and members that the chosen kind does not use are skipped,
// whatever their value: a stop with layerId 3 reads as a plain stop. Duplicates of kind or of the
// payload member are refused, even when both values agree.
TEST(CurrentTransition, Reading) {
  struct Case {
    std::string_view text;
    std::optional<CurrentTransition> expected;  // none: refused
    // Defaults to empty so that the accepted cases can leave it out; it is compared only for
    // refusals.
    std::string_view message = {};
  };
  // The kind decides which payload member is required. A stop that has layerId but no reason is
  // refused for the missing reason, and the unused layerId does not make up for it.
  const Case cases[] = {
      {R"({"layerId":5,"kind":"advance"})", ct::Advance{layer(5)}},
      {R"({"kind":"return","layerId":5})", ct::Return{layer(5)}},
      {R"({"kind":"stop","reason":"x","layerId":3})", ct::Stop{"x"}},
      {R"({"reason":"boom","note":[1,{"a":2}],"kind":"fail"})", ct::Fail{"boom"}},
      {R"({"kind":"advance"})", std::nullopt, "missing field `layerId`"},
      {R"({"kind":"stop","layerId":3})", std::nullopt, "missing field `reason`"},
      {R"({"kind":"advance","layerId":0})", std::nullopt, "LayerId must be a positive integer"},
      {R"({"kind":"return","layerId":-2})", std::nullopt, "LayerId must be a positive integer"},
      {R"({"kind":"Advance","layerId":5})", std::nullopt,
       "unknown variant `Advance`, expected one of `advance`, `return`, `stop`, `fail`"},
      {R"({"kind":1,"layerId":5})", std::nullopt, "invalid type: integer `1`, expected variant identifier"},
      {R"({"layerId":5})", std::nullopt, "missing field `kind`"},
      {R"({"kind":"advance","kind":"advance","layerId":5})", std::nullopt, "duplicate field `kind`"},
      {R"({"kind":"advance","layerId":5,"layerId":6})", std::nullopt, "duplicate field `layerId`"},
      {R"({"kind":"stop","reason":7})", std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"(["advance",5])", std::nullopt, "invalid type: sequence, expected internally tagged enum CurrentTransition"},
  };
  for (const auto& c : cases) {
    auto read = json::read_text<CurrentTransition>(c.text);
    // An accepted case must produce exactly the expected alternative with its payload; a refused
    // one must give the exact message.
    if (c.expected) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().with_path();
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().message, c.message) << c.text;
    }
  }
}

using Switches = std::array<bool, 5>;  // schemaRead … providerRecursion, in dependency order

// Spreads the array over the members by position, so index 0 is schemaRead and index 4 is
// providerRecursion. The order must stay that of the struct, or the tests would switch on
// something other than their labels say.
TemporalFeatureConfig config_of(const Switches& on, std::uint32_t version = 1) {
  return {version, on[0], on[1], on[2], on[3], on[4]};
}

// The version is checked first, then the dependencies from the start of the chain, and only the
// first problem is reported. With version 2 and broken dependencies the answer is about the
// version.
TEST(TemporalFeatureConfig, ValidationRules) {
  struct Case {
    const char* label;
    TemporalFeatureConfig config;
    // Also selects the branch in the loop below: the remaining two columns are read only when this
    // one is filled.
    std::string_view code;  // empty: valid
    std::string_view path;
    std::string_view message;
  };
  constexpr std::string_view dependency = "invalid_temporal_feature_dependency";
  // Where several rules are broken, the earliest switch in the chain is named. With
  // rootCurrentWrite and projectionUi on but schemaRead off, the refusal is about
  // rootCurrentWrite.
  const Case cases[] = {
      {"store defaults", TemporalFeatureConfig{}, {}, {}, {}},
      {"all on", config_of({true, true, true, true, true}), {}, {}, {}},
      {"version 0", config_of({}, 0), "unsupported_temporal_config_version", "configVersion",
       "Temporal feature config version must be 1."},
      {"version 2 wins over broken dependencies", config_of({false, true, true, true, true}, 2),
       "unsupported_temporal_config_version", "configVersion", "Temporal feature config version must be 1."},
      {"root current write alone", config_of({false, true, false, false, false}), dependency, "rootCurrentWrite",
       "Root current writes require schema reads."},
      {"root current write reported before projection UI", config_of({false, true, true, false, false}), dependency,
       "rootCurrentWrite", "Root current writes require schema reads."},
      {"projection UI without root current write", config_of({true, false, true, false, false}), dependency,
       "projectionUi", "Projection UI requires schema reads and root current writes."},
      {"projection UI alone", config_of({false, false, true, false, false}), dependency, "projectionUi",
       "Projection UI requires schema reads and root current writes."},
      {"invoke resolution without projection UI", config_of({true, true, false, true, false}), dependency,
       "invokeResolution", "Invoke resolution requires projection UI."},
      {"provider recursion without invoke resolution", config_of({true, true, true, false, true}), dependency,
       "providerRecursion", "Provider recursion requires invoke resolution."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto checked = c.config.validate();
    if (c.code.empty()) {
      EXPECT_TRUE(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    // get_if gives a null pointer when the error is of another kind, so the fatal check below has
    // to come before the members are used.
    const auto* v = checked.error().get_if<GraphError::Validation>();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->code, c.code);
    EXPECT_EQ(v->path, c.path);
    EXPECT_EQ(v->message, c.message);
  }
}

// Every switch depends on all before it in the chain, so a set is valid
// exactly when it is a prefix of the chain, and the refusal names the
// first switch that is on while the one before it is off.
TEST(TemporalFeatureConfig, EverySwitchCombination) {
  // Indexes match those of Switches, so paths[i] names the switch on[i].
  const std::array<std::string_view, 5> paths = {"schemaRead", "rootCurrentWrite", "projectionUi", "invokeResolution",
                                                 "providerRecursion"};
  // schemaRead has no entry because it depends on nothing and so cannot be the broken switch. The
  // search below starts at index 1 for the same reason, which keeps at() from being asked for it.
  const std::map<std::string_view, std::string_view> messages = {
      {"rootCurrentWrite", "Root current writes require schema reads."},
      {"projectionUi", "Projection UI requires schema reads and root current writes."},
      {"invokeResolution", "Invoke resolution requires projection UI."},
      {"providerRecursion", "Provider recursion requires invoke resolution."}};
  int valid = 0;
  // Bit i of the counter stands for switch i, so 0 to 31 covers all 32 combinations of five
  // switches.
  for (unsigned bits = 0; bits < 32; ++bits) {
    Switches on{};
    for (std::size_t i = 0; i < on.size(); ++i) on[i] = (bits >> i) & 1u;
    std::string_view broken;
    // Stops at the first break. For bits 13, binary 01101, switches 0, 2 and 3 are on: index 1 is
    // off, index 2 is on after an off switch, so broken becomes projectionUi and invokeResolution
    // is not looked at.
    for (std::size_t i = 1; i < on.size() && broken.empty(); ++i) {
      if (on[i] && !on[i - 1]) broken = paths[i];
    }
    SCOPED_TRACE(bits);
    // The expected outcome above is worked out from the chain rule alone, independently of the
    // validator it is compared with.
    auto checked = config_of(on).validate();
    if (broken.empty()) {
      EXPECT_TRUE(checked);
      ++valid;
      continue;
    }
    ASSERT_FALSE(checked);
    const auto* v = checked.error().get_if<GraphError::Validation>();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->code, "invalid_temporal_feature_dependency");
    EXPECT_EQ(v->path, broken);
    EXPECT_EQ(v->message, messages.at(broken));
  }
  // The prefixes of a chain of five, the empty one included: bits 0, 1, 3, 7, 15 and 31. The count
  // shows that the valid branch was really taken.
  EXPECT_EQ(valid, 6);
}

// The leading 1 is the configuration version, followed by the five switches. kAllOnText is the
// written form of this value and has to change along with it.
const TemporalFeatureConfig kAllOn{1, true, true, true, true, true};
constexpr std::string_view kAllOnText =
    R"({"configVersion":1,"schemaRead":true,"rootCurrentWrite":true,"projectionUi":true,)"
    R"("invokeResolution":true,"providerRecursion":true})";
// Written form of a default-constructed configuration: version 1 with the switches off. It serves
// as the feature block of expected texts and of texts to be read.
constexpr std::string_view kDefaultsText =
    R"({"configVersion":1,"schemaRead":false,"rootCurrentWrite":false,"projectionUi":false,)"
    R"("invokeResolution":false,"providerRecursion":false})";

// Writing keeps table order with absent values as null; reading the text
// back gives the same record.
TEST(CurrentRecords, WrittenForms) {
  // The four empty braces stand for the current layer, the final layer, the reason and the
  // features. The first three are written as null, while the last becomes a complete default
  // configuration.
  const CompletionState initial{NodeId::unchecked(4), CompletionLifecycle::active, 0, {}, {}, {}, {}};
  // Starts from a std::string because string literals cannot be added to each other or to a
  // string_view; the shared text is converted for the same reason.
  const std::string initial_text = std::string(R"({"completionId":4,"lifecycle":"active","headRevision":0,)") +
                                   R"("currentLayerId":null,"finalLayerId":null,"safeReason":null,)" +
                                   R"("temporalFeatures":)" + std::string(kDefaultsText) + "}";
  EXPECT_EQ(json::write_text(initial), initial_text);
  EXPECT_EQ(json::read_text<CompletionState>(initial_text).value(), initial);

  // Current and final layer are separate members and are both written, even when they hold the
  // same layer.
  const CompletionState returned{
      NodeId::unchecked(4), CompletionLifecycle::succeeded, 3, layer(8), layer(8), {}, kAllOn};
  const std::string returned_text =
      std::string(R"({"completionId":4,"lifecycle":"succeeded","headRevision":3,"currentLayerId":8,)") +
      R"("finalLayerId":8,"safeReason":null,"temporalFeatures":)" + std::string(kAllOnText) + "}";
  EXPECT_EQ(json::write_text(returned), returned_text);
  EXPECT_EQ(json::read_text<CompletionState>(returned_text).value(), returned);

  // The digests here are short placeholder texts: these members are carried as plain strings, and
  // neither writing nor reading asks for the shape of a digest.
  const CurrentTransitionReceipt receipt{
      NodeId::unchecked(4), 2, CompletionLifecycle::stopped, layer(8), {}, "op-1", "sha256:aa", "sha256:bb", 17};
  const std::string_view receipt_text =
      R"({"completionId":4,"revision":2,"lifecycle":"stopped","currentLayerId":8,"finalLayerId":null,)"
      R"("operationKey":"op-1","requestDigest":"sha256:aa","snapshotDigest":"sha256:bb","projectionSequence":17})";
  EXPECT_EQ(json::write_text(receipt), receipt_text);
  EXPECT_EQ(json::read_text<CurrentTransitionReceipt>(receipt_text).value(), receipt);

  // The first event has no revision before it, so previousRevision is absent and written as null.
  const CurrentProjectionEvent first{5, NodeId::unchecked(4), 0, {}, CompletionLifecycle::active, {}, {}, {}};
  const std::string_view first_text =
      R"({"sequence":5,"completionId":4,"revision":0,"previousRevision":null,"lifecycle":"active",)"
      R"("currentLayerId":null,"finalLayerId":null,"safeReason":null})";
  EXPECT_EQ(json::write_text(first), first_text);
  EXPECT_EQ(json::read_text<CurrentProjectionEvent>(first_text).value(), first);

  // Here the previous revision is 0 and must be written as 0. Treating zero as absent would make
  // this event look like a first one.
  const CurrentProjectionEvent failed{6,  NodeId::unchecked(4),         1, 0, CompletionLifecycle::failed, {},
                                      {}, std::string("harness_failed")};
  const std::string_view failed_text =
      R"({"sequence":6,"completionId":4,"revision":1,"previousRevision":0,"lifecycle":"failed",)"
      R"("currentLayerId":null,"finalLayerId":null,"safeReason":"harness_failed"})";
  EXPECT_EQ(json::write_text(failed), failed_text);
  EXPECT_EQ(json::read_text<CurrentProjectionEvent>(failed_text).value(), failed);

  // Lists without entries are written as [], not as null or left out. The reader requires these
  // members, as the case without events further down shows.
  const CurrentProjectionPage empty{41, false, {}, {}};
  EXPECT_EQ(json::write_text(empty), R"({"cursor":41,"hasMore":false,"states":[],"events":[]})");

  // Assembled from the texts checked above, so a record inside a page must look exactly as it does
  // on its own.
  const CurrentProjectionPage page{6, true, {returned}, {first, failed}};
  const std::string page_text = std::string(R"({"cursor":6,"hasMore":true,"states":[)") + returned_text +
                                R"(],"events":[)" + std::string(first_text) + "," + std::string(failed_text) + "]}";
  EXPECT_EQ(json::write_text(page), page_text);
  EXPECT_EQ(json::read_text<CurrentProjectionPage>(page_text).value(), page);
}

// The layer ids and the reason may be missing or null, while ids, lifecycle, revision and the
// feature block are required. Unknown members are skipped, unlike in a completion contract, but a
// repeated member is refused.
TEST(CurrentRecords, ReadingCompletionState) {
  const std::string features(kDefaultsText);
  // Inserts members between the fixed start and the feature block. The argument must end with a
  // comma, because the next member follows directly after it.
  const auto state_text = [&](std::string_view members) {
    return std::string(R"({"completionId":4,"lifecycle":"stopped","headRevision":2,)") + std::string(members) +
           R"("temporalFeatures":)" + features + "}";
  };
  struct Case {
    std::string text;
    std::string_view message;  // empty: read
    std::string_view path = {};
  };
  // An optional id that is present is still checked: 0 and -1 are refused rather than taken as
  // absent. Errors inside the feature block carry the nested path, such as
  // temporalFeatures.schemaRead, whereas a missing switch is reported at temporalFeatures.
  const Case cases[] = {
      {state_text(R"("currentLayerId":3,)"), {}},
      {state_text(R"("currentLayerId":3,"finalLayerId":null,"safeReason":null,)"), {}},
      {state_text(R"("currentLayerId":3,"unknownMember":{"x":[1]},)"), {}},
      {R"({"completionId":4,"lifecycle":"active","headRevision":0})", "missing field `temporalFeatures`"},
      {R"({"lifecycle":"active","headRevision":0,"temporalFeatures":)" + features + "}",
       "missing field `completionId`"},
      {state_text(R"("currentLayerId":0,)"), "LayerId must be a positive integer", "currentLayerId"},
      {state_text(R"("finalLayerId":-1,)"), "LayerId must be a positive integer", "finalLayerId"},
      {R"({"completionId":0,"lifecycle":"active","headRevision":0,"temporalFeatures":)" + features + "}",
       "NodeId must be a positive integer", "completionId"},
      {R"({"completionId":4,"lifecycle":"active","headRevision":-1,"temporalFeatures":)" + features + "}",
       "invalid value: integer `-1`, expected u64", "headRevision"},
      {R"({"completionId":4,"lifecycle":"Active","headRevision":0,"temporalFeatures":)" + features + "}",
       "unknown variant `Active`, expected one of `active`, `succeeded`, `stopped`, `failed`", "lifecycle"},
      {state_text(R"("safeReason":"a","safeReason":"b",)"), "duplicate field `safeReason`"},
      {R"({"completionId":4,"lifecycle":"active","headRevision":0,"temporalFeatures":)"
       R"({"configVersion":1,"schemaRead":1,"rootCurrentWrite":false,"projectionUi":false,)"
       R"("invokeResolution":false,"providerRecursion":false}})",
       "invalid type: integer `1`, expected a boolean", "temporalFeatures.schemaRead"},
      {R"({"completionId":4,"lifecycle":"active","headRevision":0,"temporalFeatures":)"
       R"({"configVersion":1,"schemaRead":"true","rootCurrentWrite":false,"projectionUi":false,)"
       R"("invokeResolution":false,"providerRecursion":false}})",
       R"(invalid type: string "true", expected a boolean)", "temporalFeatures.schemaRead"},
      {R"({"completionId":4,"lifecycle":"active","headRevision":0,"temporalFeatures":)"
       R"({"configVersion":1,"schemaRead":false,"rootCurrentWrite":false,"projectionUi":false,)"
       R"("invokeResolution":false}})",
       "missing field `providerRecursion`", "temporalFeatures"},
  };
  for (const auto& c : cases) {
    auto read = json::read_text<CompletionState>(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().with_path();
      // These four checks fit each accepted case because those cases all set currentLayerId to 3
      // and take lifecycle and revision from state_text. A new accepted case has to do the same.
      EXPECT_EQ(read->current_layer_id, layer(3));
      // A member left out and one written as null both end up as an empty optional.
      EXPECT_FALSE(read->final_layer_id);
      EXPECT_FALSE(read->safe_reason);
      EXPECT_EQ(read->head_revision, 2u);
      continue;
    }
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
    // Stays empty for missing and duplicate members of the outermost object.
    EXPECT_EQ(read.error().path, c.path) << c.text;
  }
}

// Revisions, sequences and the cursor are non-negative; the configuration
// switches stay strict booleans; optional members may be left out.
TEST(CurrentRecords, ReadingOtherRecords) {
  // Leaves out the four optional members: previousRevision, both layer ids and safeReason.
  auto event =
      json::read_text<CurrentProjectionEvent>(R"({"sequence":9,"completionId":2,"revision":0,"lifecycle":"active"})");
  ASSERT_TRUE(event) << event.error().with_path();
  EXPECT_FALSE(event->previous_revision);
  EXPECT_FALSE(event->current_layer_id);

  struct Refused {
    std::string_view label;
    // Holds the outcome without the record, so reads of different record types fit into one table.
    std::expected<void, json::ReadError> outcome;
    std::string_view message;
    std::string_view path;
  };
  // Discards the record that was read and keeps only success or the error. A text that is accepted
  // by mistake then appears as a success and fails the check in the loop.
  const auto drop = [](const auto& read) -> std::expected<void, json::ReadError> {
    if (read) return {};
    return std::unexpected(read.error());
  };
  // Numbers are refused rather than converted: 1.5 is not cut to 1. The version 4294967297 is 2^32
  // + 1, which would become a valid 1 if it were squeezed into 32 bits. The event inside a page
  // shows how list positions enter the path.
  const Refused cases[] = {
      {"negative cursor",
       drop(json::read_text<CurrentProjectionPage>(R"({"cursor":-1,"hasMore":false,"states":[],"events":[]})")),
       "invalid value: integer `-1`, expected u64", "cursor"},
      {"page without events",
       drop(json::read_text<CurrentProjectionPage>(R"({"cursor":1,"hasMore":false,"states":[]})")),
       "missing field `events`", ""},
      {"hasMore as text",
       drop(json::read_text<CurrentProjectionPage>(R"({"cursor":1,"hasMore":"no","states":[],"events":[]})")),
       R"(invalid type: string "no", expected a boolean)", "hasMore"},
      {"event sequence fractional",
       drop(json::read_text<CurrentProjectionEvent>(
           R"({"sequence":1.5,"completionId":2,"revision":0,"lifecycle":"active"})")),
       "invalid type: floating point `1.5`, expected u64", "sequence"},
      {"event in page with bad completion id",
       drop(json::read_text<CurrentProjectionPage>(
           R"({"cursor":1,"hasMore":false,"states":[],"events":[{"sequence":1,"completionId":0,)"
           R"("revision":0,"lifecycle":"active"}]})")),
       "NodeId must be a positive integer", "events[0].completionId"},
      {"receipt without request digest",
       drop(json::read_text<CurrentTransitionReceipt>(
           R"({"completionId":1,"revision":1,"lifecycle":"active","operationKey":"k",)"
           R"("snapshotDigest":"s","projectionSequence":1})")),
       "missing field `requestDigest`", ""},
      {"receipt with negative projection sequence",
       drop(json::read_text<CurrentTransitionReceipt>(
           R"({"completionId":1,"revision":1,"lifecycle":"active","operationKey":"k","requestDigest":"r",)"
           R"("snapshotDigest":"s","projectionSequence":-3})")),
       "invalid value: integer `-3`, expected u64", "projectionSequence"},
      {"config version above 32 bits",
       drop(json::read_text<TemporalFeatureConfig>(
           R"({"configVersion":4294967297,"schemaRead":false,"rootCurrentWrite":false,"projectionUi":false,)"
           R"("invokeResolution":false,"providerRecursion":false})")),
       "invalid value: integer `4294967297`, expected u32", "configVersion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Fatal, because the error may be looked at only when there is one.
    ASSERT_FALSE(c.outcome);
    EXPECT_EQ(c.outcome.error().message, c.message);
    EXPECT_EQ(c.outcome.error().path, c.path);
  }

  // A version other than 1 reads; refusing it is the validator's work.
  auto version_two = json::read_text<TemporalFeatureConfig>(
      R"({"configVersion":2,"schemaRead":false,"rootCurrentWrite":false,"projectionUi":false,)"
      R"("invokeResolution":false,"providerRecursion":false})");
  // Reading has to succeed before validate() can be called on the result.
  ASSERT_TRUE(version_two);
  // The switches are off and so break no dependency, which leaves the version as the only reason
  // for the refusal.
  EXPECT_FALSE(version_two->validate());
}

}  // namespace model_current_test
}  // namespace vostrek::graph
