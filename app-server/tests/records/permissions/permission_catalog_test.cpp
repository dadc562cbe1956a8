// The permission catalog's rules, in the order they are checked, and its
// lookups and availability list.
#include "app_server/records/permissions/permission_catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vostrek::app_server::permissions {
namespace permission_catalog_test {

// Goes through the JSON library so that a tab in a label is escaped; the text then parses and the
// case reaches the catalog's own rule.
std::string profile(std::string_view id, std::string_view label, std::string_view authority,
                    std::string_view reviewer) {
  return nlohmann::json{{"id", id}, {"label", label}, {"authority", authority}, {"reviewer", reviewer}}.dump();
}

// These three carry the authority and reviewer the catalog demands for their ids; a case that
// wants a mismatch builds its profile by hand.
std::string ask() { return profile("ask", "Ask", "bounded", "user"); }
std::string auto_() { return profile("auto", "Auto", "bounded", "automatic"); }
std::string full() { return profile("full", "Full", "unrestricted", "none"); }

// Joins the text by hand. `enabled` is raw JSON and goes in as written, while `default_profile` is
// only put between quotes, so it must not hold a quote or a backslash. schemaVersion has to stay
// first, because a test below replaces its digit by position.
std::string catalog(const std::vector<std::string>& profiles, std::string_view enabled = R"(["ask","auto","full"])",
                    std::string_view default_profile = "ask", int schema = 1) {
  std::string list;
  // The comma goes before each entry but the first, so an empty vector gives an empty array.
  for (const auto& p : profiles) list += (list.empty() ? "" : ",") + p;
  return "{\"schemaVersion\":" + std::to_string(schema) + ",\"profiles\":[" + list +
         "],\"enabledProfiles\":" + std::string(enabled) + ",\"defaultProfile\":\"" + std::string(default_profile) +
         "\"}";
}

// Several texts break more than one rule, and the message shows which is checked first. Schema 2
// wins over no profiles, nothing enabled and an undefined default; two copies of ask are a
// duplicate before they are a wrong count.
TEST(PermissionCatalog, RefusalsNameTheFirstRuleThatFails) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // "Ask" is a well-formed ID and the count of three is met, so that row gets as far as the search
  // for the exact id ask. In the last row full is defined but not enabled, which is refused
  // separately from an undefined name.
  const std::vector<Case> cases = {
      {"schema 2 whatever else", catalog({}, "[]", "x", 2), "unsupported permission catalog schema 2"},
      {"ids compare exactly", catalog({profile("Ask", "A", "bounded", "user"), auto_(), full()}),
       "the base permission catalog is missing ask"},
      {"an id with a space", catalog({profile("a sk", "A", "bounded", "user")}), "invalid permission profile ID: a sk"},
      {"an empty id", catalog({profile("", "A", "bounded", "user")}), "invalid permission profile ID: "},
      {"a non-ASCII id", catalog({profile("äsk", "A", "bounded", "user")}), "invalid permission profile ID: äsk"},
      {"a blank label", catalog({profile("ask", " \t\u3000", "bounded", "user")}),
       "permission profile ask has an empty label"},
      {"a duplicate before the count", catalog({ask(), ask()}), "duplicate permission profile ask"},
      {"two profiles", catalog({ask(), auto_()}),
       "the base permission catalog must define exactly ask, auto, and full"},
      {"four profiles", catalog({ask(), auto_(), full(), profile("more", "M", "bounded", "user")}),
       "the base permission catalog must define exactly ask, auto, and full"},
      {"auto unrestricted", catalog({ask(), profile("auto", "Auto", "unrestricted", "automatic"), full()}),
       "permission profile auto must use authority bounded and reviewer automatic"},
      {"nothing enabled", catalog({ask(), auto_(), full()}, "[]", "ask"),
       "enabledProfiles must contain only defined permission profiles"},
      {"an unknown profile enabled", catalog({ask(), auto_(), full()}, R"(["ask","other"])", "ask"),
       "enabledProfiles must contain only defined permission profiles"},
      {"the default disabled", catalog({ask(), auto_(), full()}, R"(["ask","auto"])", "full"),
       "defaultProfile must be enabled by desktop policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = PermissionCatalog::parse_text(c.text);
    // error() may be read only when there is no value, hence ASSERT; it ends the whole test, so
    // the rows after a wrongly accepted text are not run.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().to_string(), "permission configuration error: " + c.error);
    // The kind is checked besides the text because callers can branch on it: a broken rule is
    // Configuration, unreadable input is Json or Io.
    EXPECT_TRUE(std::holds_alternative<PermissionError::Configuration>(parsed.error().variant()));
  }
}

TEST(PermissionCatalog, DecodingFailuresAreTheReadersMessages) {
  // Only the beginning of the message is compared, which leaves what the reader adds after it
  // open.
  const auto missing_label = PermissionCatalog::parse_text(
      catalog({R"({"id":"ask","authority":"bounded","reviewer":"user"})", auto_(), full()}));
  ASSERT_FALSE(missing_label.has_value());
  EXPECT_TRUE(std::holds_alternative<PermissionError::Json>(missing_label.error().variant()));
  EXPECT_TRUE(missing_label.error().to_string().starts_with("missing field `label`"))
      << missing_label.error().to_string();

  // The other required fields are absent as well, yet the repeat is what gets reported. A plain
  // nlohmann parse would accept a repeated key without a word.
  const auto repeated = PermissionCatalog::parse_text(R"({"schemaVersion":1,"schemaVersion":1})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_TRUE(repeated.error().to_string().starts_with("duplicate field `schemaVersion`"))
      << repeated.error().to_string();

  // The digit is at index 17, right after the 17 characters of {"schemaVersion": at the start.
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds, so decoding fails and the
  // schema rule is not reached.
  const auto too_large = PermissionCatalog::parse_text(catalog({ask(), auto_(), full()}).replace(17, 1, "4294967296"));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_TRUE(std::holds_alternative<PermissionError::Json>(too_large.error().variant()));

  const auto missing_file = PermissionCatalog::load_file("/nonexistent/permissions.json");
  ASSERT_FALSE(missing_file.has_value());
  EXPECT_TRUE(std::holds_alternative<PermissionError::Io>(missing_file.error().variant()));
}

TEST(PermissionCatalog, TheFileFormAllowsArraysRepeatsAndUnknownMembers) {
  // Arrays give the fields by position: schemaVersion, profiles, enabledProfiles, defaultProfile,
  // and within a profile id, label, authority, reviewer. The auto profile is an object among
  // arrays, so the two forms can be mixed.
  const auto parsed = PermissionCatalog::parse_text(
      R"([1,[["ask"," Ask ","bounded","user"],{"id":"auto","label":"Auto","authority":"bounded",)"
      R"("reviewer":"automatic","extra":[1]},["full","Full","unrestricted","none"]],["ask","ask"],"ask"])");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  EXPECT_EQ(parsed->default_profile(), "ask");
  const auto list = parsed->availability(nullptr);
  ASSERT_EQ(list.size(), 3u);
  // The label keeps its outer spaces; white space counts only in deciding whether a label is
  // blank.
  EXPECT_EQ(list[0].label, " Ask ");
  EXPECT_TRUE(list[0].enabled);
  EXPECT_FALSE(list[1].enabled);
}

TEST(PermissionCatalog, LookupsReportUnknownDisabledAndUnsupportedProfiles) {
  const auto parsed = PermissionCatalog::parse_text(catalog({ask(), auto_(), full()}, R"(["ask","auto"])", "ask"));
  ASSERT_TRUE(parsed.has_value());
  // From here on `catalog` is the parsed value and hides the helper function of that name.
  const auto& catalog = *parsed;
  // Reads the code through selection() without testing it, so it fits only errors of the selection
  // kind.
  auto code_of = [](const auto& result) { return result ? std::string("ok") : result.error().selection()->code; };

  EXPECT_EQ(code_of(catalog.profile("ask")), "ok");
  const auto unknown = catalog.profile("nope");
  EXPECT_EQ(code_of(unknown), "permission_profile_unknown");
  EXPECT_EQ(unknown.error().to_string(), "Unknown permission profile: nope");
  EXPECT_EQ(unknown.error().selection()->profile_id, "nope");
  const auto disabled = catalog.profile("full");
  EXPECT_EQ(code_of(disabled), "permission_profile_disabled");
  EXPECT_EQ(disabled.error().to_string(), "Permission profile full is disabled by desktop policy");

  struct Case {
    const char* name;
    nlohmann::json bindings;
    std::string id;
    std::string code;
  };
  // Only an object binds a profile, and an empty one is enough. The last row binds full, which is
  // disabled, and the policy's refusal comes first.
  const std::vector<Case> cases = {
      {"an empty object binds", {{"ask", nlohmann::json::object()}}, "ask", "ok"},
      {"true does not", {{"ask", true}}, "ask", "permission_profile_unsupported"},
      {"null does not", {{"ask", nullptr}}, "ask", "permission_profile_unsupported"},
      {"a text does not", {{"ask", "yes"}}, "ask", "permission_profile_unsupported"},
      {"a missing key does not", nlohmann::json::object(), "ask", "permission_profile_unsupported"},
      {"disabled before bindings", {{"full", nlohmann::json::object()}}, "full", "permission_profile_disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(catalog.resolve(c.bindings, c.id)), c.code);
  }
  EXPECT_EQ(catalog.resolve(nlohmann::json{{"auto", 1}}, "auto").error().to_string(),
            "The selected harness does not support permission profile auto");
}

TEST(PermissionCatalog, AvailabilityFollowsTheBaseOrder) {
  // The profiles are written full, auto, ask, but the list must come back ask, auto, full.
  const auto parsed = PermissionCatalog::parse_text(catalog({full(), auto_(), ask()}, R"(["ask","auto"])", "auto"));
  ASSERT_TRUE(parsed.has_value());
  // ask is left out on purpose: it is enabled without a binding, while full has a binding without
  // being enabled.
  const nlohmann::json bindings{{"auto", nlohmann::json::object()}, {"full", nlohmann::json::object()}};
  const auto list = parsed->availability(&bindings);
  ASSERT_EQ(list.size(), 3u);
  // The first flag follows the desktop policy alone; the second needs the policy and a binding
  // both. So ask is true then false, and auto is true twice.
  EXPECT_EQ(list[0],
            (PermissionProfileAvailability{"ask", "Ask", "bounded", "user", true, false, "unsupported_by_harness"}));
  EXPECT_EQ(list[1], (PermissionProfileAvailability{"auto", "Auto", "bounded", "automatic", true, true, std::nullopt}));
  // With full bound, the policy is the only thing left to report.
  EXPECT_EQ(list[2], (PermissionProfileAvailability{"full", "Full", "unrestricted", "none", false, false,
                                                    "disabled_by_desktop_policy"}));
}

}  // namespace permission_catalog_test
}  // namespace vostrek::app_server::permissions
