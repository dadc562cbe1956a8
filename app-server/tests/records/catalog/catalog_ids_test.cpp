/*
 * Fixes the outside behaviour of catalog ids, family kinds, catalog errors and model selections:
 * which values are taken, the exact code and message of a refusal, and the JSON written. The
 * stable-id cases pass through a helper that turns a check into one string, so acceptance and
 * refusal sit in the same table. Ids and kinds are tested both through their direct constructors
 * and through the JSON reader, because the two can differ in what they refuse and in the message
 * they give.
 */
#include "app_server/records/catalog/catalog_ids.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app_server/records/catalog/catalog_error.h"
#include "app_server/records/catalog/model_selection.h"
#include "support/json/record.h"

namespace product_catalog_ids_test {

using vostrek::app_server::product::CatalogError;
using vostrek::app_server::product::ModelFamilyId;
using vostrek::app_server::product::ModelFamilyKind;
using vostrek::app_server::product::ModelSelection;
using vostrek::app_server::product::ProviderId;
using vostrek::app_server::product::validate_stable_id;
namespace json = vostrek::json;

// Counts in units of text, not bytes: "é" is two bytes in UTF-8, so 200 of them make 400 bytes but
// 200 characters. That lets the table tell a limit on characters from a limit on bytes.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// "ok", or the refusal's code and message.
std::string verdict(std::string_view value, std::string_view field = "providerId") {
  // The field name does not affect whether a value passes; it ends up in the message that
  // display() returns.
  const auto checked = validate_stable_id(value, field);
  if (checked) return "ok";
  return std::string(checked.error().code()) + ": " + checked.error().display();
}

// Two messages share one code. An empty value or whitespace at either end gives the first, and the
// other refusals give the second. "openai\n" also holds a control character, yet expects the
// whitespace message, so that check has to come first.
TEST(StableId, RefusesWhatIsNotOneCleanLineOfAtMostTwoHundredCharacters) {
  const std::string surrounded =
      "stable_id_invalid: providerId: must be a non-empty string without surrounding whitespace";
  const std::string invalid = "stable_id_invalid: providerId is not a valid stable identifier";
  struct Case {
    std::string name;
    std::string value;
    std::string expected;
  };
  // Whitespace at the ends is judged by Unicode, so U+00A0 and U+3000 are refused there, while
  // U+00A0 between letters passes. The literals with \x1F, \x7F and \xFF are split before "b"
  // because a hex escape takes in as many hex digits as follow, and b is one.
  const std::vector<Case> cases{
      {"empty", "", surrounded},
      {"spaces only", "   ", surrounded},
      {"leading space", " openai", surrounded},
      {"trailing line feed", "openai\n", surrounded},
      {"trailing no-break space", "openai\u00A0", surrounded},
      {"leading ideographic space", "\u3000openai", surrounded},
      {"plain", "openai", "ok"},
      {"inner space and slash", "open ai/gpt", "ok"},
      {"punctuation and non-ASCII letters", "模型-v1.2_ß@x", "ok"},
      {"inner no-break space", "open\u00A0ai", "ok"},
      {"200 characters", repeat("a", 200), "ok"},
      {"201 characters", repeat("a", 201), invalid},
      {"200 two-byte characters", repeat("é", 200), "ok"},
      {"201 two-byte characters", repeat("é", 201), invalid},
      {"tab inside", "a\tb", invalid},
      {"unit separator inside",
       "a\x1F"
       "b",
       invalid},
      {"delete inside",
       "a\x7F"
       "b",
       invalid},
      {"next line inside", "a\u0085b", invalid},
      {"last C1 control inside", "a\u009Fb", invalid},
      {"line separator inside", "a\u2028b", invalid},
      {"paragraph separator inside", "a\u2029b", invalid},
      {"bytes that are not UTF-8",
       "a\xFF"
       "b",
       invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.value), c.expected) << c.name;
}

// Both messages carry the field name passed in, while the code stays stable_id_invalid.
TEST(StableId, NamesTheFieldItChecks) {
  EXPECT_EQ(verdict(" x", "modelIdExact"),
            "stable_id_invalid: modelIdExact: must be a non-empty string without surrounding whitespace");
  EXPECT_EQ(verdict("a\tb", "harnessId"), "stable_id_invalid: harnessId is not a valid stable identifier");
}

TEST(ModelFamilyIds, ArePositive) {
  const auto one = ModelFamilyId::try_from_value(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->value(), 1);
  // The list needs one element type to be deduced, hence the explicit std::int64_t around 0 and
  // -5. Zero is the nearest refused value to the accepted 1, and INT64_MIN is the far end of the
  // range.
  for (const std::int64_t refused : {std::int64_t{0}, std::int64_t{-5}, INT64_MIN}) {
    const auto id = ModelFamilyId::try_from_value(refused);
    ASSERT_FALSE(id) << refused;
    EXPECT_EQ(id.error().kind(), CatalogError::Kind::invalid);
    EXPECT_EQ(id.error().code(), "model_family_id_invalid");
    EXPECT_EQ(id.error().display(), "familyId must be a positive integer");
  }
}

TEST(ModelFamilyIds, AListConvertsWhollyOrNotAtAll) {
  const std::vector<std::int64_t> good{3, 1, 7};
  const auto converted = ModelFamilyId::try_from_values(good);
  ASSERT_TRUE(converted);
  // The order given is kept: 3, 1, 7 is not sorted. The extra parentheses stop the macro from
  // splitting its argument at the commas inside the braces.
  EXPECT_EQ(*converted,
            (std::vector{ModelFamilyId::unchecked(3), ModelFamilyId::unchecked(1), ModelFamilyId::unchecked(7)}));

  // The bad value stands between two good ones, so a reader that stopped early or skipped it would
  // be noticed. The message is the one a single id gives and does not say which position failed.
  const std::vector<std::int64_t> broken{3, 0, 7};
  const auto refused = ModelFamilyId::try_from_values(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "familyId must be a positive integer");
}

TEST(ModelFamilyKinds, ReadTheirStoredTextExactly) {
  ASSERT_TRUE(ModelFamilyKind::from_database("system"));
  EXPECT_EQ(*ModelFamilyKind::from_database("system"), ModelFamilyKind::system);
  EXPECT_EQ(*ModelFamilyKind::from_database("custom"), ModelFamilyKind::custom);
  // Matching is byte for byte: no case folding and no trimming. The refusal has the kind
  // stored_invariant, where a refused id above has invalid, so callers can tell the two apart.
  for (const std::string_view refused : {"System", "system ", "SYSTEM", "", "custom\n"}) {
    const auto kind = ModelFamilyKind::from_database(refused);
    ASSERT_FALSE(kind) << refused;
    EXPECT_EQ(kind.error().kind(), CatalogError::Kind::stored_invariant);
    EXPECT_EQ(kind.error().display(), "model family has an unknown kind");
    EXPECT_EQ(kind.error().code(), "catalog_invariant_failed");
  }
}

TEST(CatalogIdJson, IdsAreBareValuesAndKindsTheirText) {
  EXPECT_EQ(json::write_text(ProviderId("openai")), R"("openai")");
  // Any string reads; the stable-id rule belongs to the operations.
  const auto spaced = json::read_text<ProviderId>(R"(" open ")");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->text(), " open ");

  // unchecked() wraps the number without going through the fallible try_from_value. The JSON
  // reader does apply the positive rule, as the zero below shows, with the same message.
  EXPECT_EQ(json::write_text(ModelFamilyId::unchecked(42)), "42");
  const auto family = json::read_text<ModelFamilyId>("42");
  ASSERT_TRUE(family);
  EXPECT_EQ(*family, ModelFamilyId::unchecked(42));
  const auto zero = json::read_text<ModelFamilyId>("0");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "familyId must be a positive integer");

  EXPECT_EQ(json::write_text(ModelFamilyKind(ModelFamilyKind::custom)), R"("custom")");
  EXPECT_EQ(ModelFamilyKind(ModelFamilyKind::system).text(), "system");
  const auto kind = json::read_text<ModelFamilyKind>(R"("custom")");
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, ModelFamilyKind::custom);
  // The JSON reader has its own wording, which quotes the text and lists the choices;
  // from_database gives one fixed message for the same "System".
  const auto unknown = json::read_text<ModelFamilyKind>(R"("System")");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown variant `System`, expected `system` or `custom`");
}

TEST(CatalogErrors, ShowTheirMessageOnly) {
  const auto invalid = CatalogError::invalid("stable_id_invalid", "providerId is not a valid stable identifier");
  EXPECT_EQ(invalid.display(), "providerId is not a valid stable identifier");
  EXPECT_EQ(invalid.code(), "stable_id_invalid");
  // An error that was not built by selection() carries no failure, so the pointer has to be tested
  // before it is used.
  EXPECT_EQ(invalid.selection_failure(), nullptr);

  const ModelSelection refused{.harness_id = "codex",
                               .family_id = ModelFamilyId::unchecked(9),
                               .provider_id = ProviderId("openai"),
                               .model_id = "gpt-x"};
  // The refused selection travels with the error, and its four members must come back unchanged.
  const auto selection = CatalogError::selection("model_hidden", "The selected model is hidden.", refused);
  EXPECT_EQ(selection.kind(), CatalogError::Kind::selection);
  EXPECT_EQ(selection.display(), "The selected model is hidden.");
  EXPECT_EQ(selection.code(), "model_hidden");
  const auto* failure = selection.selection_failure();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->harness_id, "codex");
  EXPECT_EQ(failure->family_id, ModelFamilyId::unchecked(9));
  EXPECT_EQ(failure->provider_id, ProviderId("openai"));
  EXPECT_EQ(failure->model_id, "gpt-x");

  // A copy keeps the failure after the original is gone.
  std::optional<CatalogError> original = CatalogError::selection("model_unavailable", std::string("owned"), refused);
  // Resetting the optional destroys the original, so a copy that pointed into its storage would
  // show up in the display check.
  const CatalogError copy = *original;
  original.reset();
  EXPECT_EQ(copy.display(), "owned");

  EXPECT_EQ(CatalogError::stored_invariant("managed family policy identity is partially populated").display(),
            "managed family policy identity is partially populated");
}

// The order is harnessId, familyId, providerId, modelId, which is not alphabetical, so sorting the
// keys would break this text. The family id is written as a bare number.
TEST(ModelSelections, AreWrittenInTheirMemberOrder) {
  const ModelSelection selection{.harness_id = "codex",
                                 .family_id = ModelFamilyId::unchecked(3),
                                 .provider_id = ProviderId("openai"),
                                 .model_id = "gpt-x"};
  EXPECT_EQ(json::write_text(selection),
            R"({"harnessId":"codex","familyId":3,"providerId":"openai","modelId":"gpt-x"})");
}

}  // namespace product_catalog_ids_test
