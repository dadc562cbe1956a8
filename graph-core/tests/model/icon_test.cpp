/*
 * Pins how icon text travels from a member of a JSON body to its stored form and back. Names are
 * normalized and looked up in the symbol and alias tables; canonical_icon takes either such a name
 * or the JSON text of an ImageIcon, and answers with canonical text or one of two failure codes.
 * Two small holder records then exercise the member codecs, which read without validating and
 * choose between object and string only when writing. The last test joins the steps in the order
 * they depend on: read, canonicalize, write.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "graph/model/icon.h"
#include "graph/model/image_icon.h"
#include "support/json/record.h"

namespace vostrek::graph {
namespace model_icon_test {

struct NormalizeCase {
  std::string_view input;
  std::string_view normalized;
};

class NormalizeIconName : public testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeIconName, Gives) { EXPECT_EQ(normalize_icon_name(GetParam().input), GetParam().normalized); }

// A run of separators of mixed kinds counts once: "FILE -- pen" is lower-cased and its " -- "
// becomes a single hyphen. Separators at either end vanish, so "-" gives the empty name. A capital
// letter does not separate, which is why "MessagesSquare" stays one word, and dots and slashes are
// kept as they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeIconName,
    testing::Values(NormalizeCase{"  Arrow_Right ", "arrow-right"}, NormalizeCase{"FILE -- pen", "file-pen"},
                    NormalizeCase{"bar chart 3", "bar-chart-3"}, NormalizeCase{"MessagesSquare", "messagessquare"},
                    NormalizeCase{"MessageCircle", "messagecircle"}, NormalizeCase{"", ""}, NormalizeCase{"   ", ""},
                    NormalizeCase{"-", ""}, NormalizeCase{"_", ""}, NormalizeCase{"---bell---", "bell"},
                    NormalizeCase{"bell.svg", "bell.svg"}, NormalizeCase{"a/b", "a/b"},
                    // Every White_Space character separates, not only ASCII ones.
                    NormalizeCase{"\u00A0map\u3000pin\u2029", "map-pin"}, NormalizeCase{"a\u0085\u200A_-b", "a-b"},
                    // Full lower-case mapping: one character may become two.
                    NormalizeCase{"\u0130stanbul", "i\u0307stanbul"}, NormalizeCase{"\u00C9T\u00C9", "\u00E9t\u00E9"},
                    NormalizeCase{"\u0394\u0395\u039B\u03A4\u0391", "\u03B4\u03B5\u03BB\u03C4\u03B1"},
                    // A zero-width space is not White_Space and passes through.
                    NormalizeCase{"a\u200Bb", "a\u200Bb"}));

struct ResolveCase {
  std::string_view input;
  // Empty means that no table knows the name; it is not the same as an empty canonical text.
  std::optional<std::string_view> canonical;
};

class ResolveIconName : public testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveIconName, Gives) { EXPECT_EQ(resolve_icon_name(GetParam().input), GetParam().canonical); }

// An alias key may also be a table entry, and the alias then decides: "Circle Alert" becomes
// "circle-alert" and resolves to "alert-circle". Matching is on the whole name, so "zoom-ou" and
// "zoom-outt" both fail beside "zoom-out".
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveIconName,
    testing::Values(ResolveCase{"compass", "compass"}, ResolveCase{" Compass ", "compass"},
                    ResolveCase{"COMPASS", "compass"}, ResolveCase{"compass\n", "compass"},
                    // Alias keys win over their own table entries.
                    ResolveCase{"circle-alert", "alert-circle"}, ResolveCase{"Circle Alert", "alert-circle"},
                    ResolveCase{"circle_help", "help-circle"}, ResolveCase{"file-pen", "file-edit"},
                    ResolveCase{"MessagesSquare", "messages-square"},
                    ResolveCase{"MessageCircleQuestion", "message-circle-question"},
                    ResolveCase{"MessageCircle", std::nullopt}, ResolveCase{"", std::nullopt},
                    ResolveCase{"   ", std::nullopt}, ResolveCase{"-", std::nullopt}, ResolveCase{"_", std::nullopt},
                    ResolveCase{"---bell---", "bell"}, ResolveCase{"bell.svg", std::nullopt},
                    // Entries after the legacy names, aliases of one another upstream.
                    ResolveCase{"Square Activity", "square-activity"},
                    ResolveCase{"activity_square", "activity-square"}, ResolveCase{"arrow-down01", "arrow-down01"},
                    ResolveCase{"zoom-out", "zoom-out"}, ResolveCase{"zoom-ou", std::nullopt},
                    ResolveCase{"zoom-outt", std::nullopt}));

// Compares addresses, not characters. The result is a view, so it has to point into table storage
// that outlives the call; a view into a normalized temporary could hold equal text and would still
// dangle.
TEST(ResolveIconTable, ReturnsTheTablesOwnText) {
  const auto table = symbol_name_table();
  const auto compass = resolve_icon_name("  COMPASS");
  ASSERT_TRUE(compass);
  EXPECT_TRUE(std::ranges::any_of(table, [&](std::string_view e) { return e.data() == compass->data(); }));

  const auto aliases = icon_alias_table();
  const auto alert = resolve_icon_name("circle-alert");
  ASSERT_TRUE(alert);
  // Names row 0 of the alias table, so moving another alias to the front breaks this check even
  // when resolution still works.
  EXPECT_EQ(alert->data(), aliases[0].canonical.data());
}

TEST(ResolveIconTable, EveryTableEntryResolvesToItself) {
  for (std::string_view name : symbol_name_table()) {
    const auto resolved = resolve_icon_name(name);
    bool aliased = false;
    for (const IconAlias& alias : icon_alias_table()) aliased |= alias.name == name;
    // An alias key resolves to another name by design, as "circle-alert" does, so such entries are
    // left out of the identity check.
    if (aliased) continue;
    // An empty optional compares unequal to a name, so an entry that does not resolve fails here
    // without being dereferenced.
    ASSERT_EQ(resolved, name);
  }
}

// ---- canonical_icon -------------------------------------------------------

constexpr std::string_view unsupported = "unsupported_icon";
// The two codes split on shape against value: text that reads as an ImageIcon but holds a refused
// value gives this one, while text that is neither an ImageIcon nor a known symbol gives the
// other.
constexpr std::string_view invalid = "invalid_image_icon";

struct CanonicalCase {
  std::string_view icon;
  std::string_view result;  // canonical text, or the failure code
  // Decides how result is read; rows that succeed leave it out.
  bool fails = false;
};

class CanonicalIcon : public testing::TestWithParam<CanonicalCase> {};

// The streamed operands are evaluated only when an assertion fails, so error() is touched only on
// a failed result and *result only on a successful one.
TEST_P(CanonicalIcon, Gives) {
  const CanonicalCase& c = GetParam();
  const auto result = canonical_icon(c.icon);
  if (!c.fails) {
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, c.result);
    return;
  }
  ASSERT_FALSE(result) << *result;
  // Gives a null pointer when the error is of another kind, hence the check before its fields are
  // used.
  const auto* issue = result.error().get_if<GraphError::Validation>();
  ASSERT_NE(issue, nullptr);
  EXPECT_EQ(issue->code, c.result);
  EXPECT_EQ(issue->path, "icon");
  // The message depends on the code alone and does not name the offending value, so callers see
  // the same text for a bad fit as for a blank asset id.
  EXPECT_EQ(issue->message,
            c.result == unsupported
                ? "Use a supported symbol such as compass or box, a registered image icon, or discover icons "
                  "through graph.icons.discover."
                : "Use a registered image asset with contain/cover fit and none/circle/rounded framing.");
}

// "File Pen" passes through both steps: normalized to "file-pen", then mapped by the alias to
// "file-edit". Empty and separator-only input has no name left to look up and is refused as an
// unsupported symbol.
INSTANTIATE_TEST_SUITE_P(Symbols, CanonicalIcon,
                         testing::Values(CanonicalCase{"compass", "compass"}, CanonicalCase{" Compass ", "compass"},
                                         CanonicalCase{"circle-alert", "alert-circle"},
                                         CanonicalCase{"File Pen", "file-edit"}, CanonicalCase{"", unsupported, true},
                                         CanonicalCase{"   ", unsupported, true}, CanonicalCase{"-", unsupported, true},
                                         CanonicalCase{"bell.svg", unsupported, true},
                                         CanonicalCase{"MessageCircle", unsupported, true},
                                         // An array is no image reference, and no symbol either.
                                         CanonicalCase{R"(["image","a1"])", unsupported, true}));

// Accepted objects come out compact, in the order kind, assetId, fit, framing, digestSha256,
// mediaType, with null members dropped, so equal references give equal text. The asset id must not
// be blank, yet its outer spaces are kept. On the failing side, "fit":"fill" is a string of a
// refused value and gives the image code, whereas "fit":3 has the wrong type, is no ImageIcon at
// all, and gives the symbol code.
INSTANTIATE_TEST_SUITE_P(
    Images, CanonicalIcon,
    testing::Values(
        CanonicalCase{R"({"kind": "image", "assetId": "a1"})", R"({"kind":"image","assetId":"a1"})"},
        CanonicalCase{R"({"framing":"circle","fit":"cover","assetId":"a1","kind":"image"})",
                      R"({"kind":"image","assetId":"a1","fit":"cover","framing":"circle"})"},
        CanonicalCase{R"({"fit":null,"kind":"image","framing":null,"assetId":"a1"})",
                      R"({"kind":"image","assetId":"a1"})"},
        CanonicalCase{" \n{\"kind\":\"image\",\"assetId\":\"a1\",\"fit\":\"contain\",\"framing\":\"none\"}\t",
                      R"({"kind":"image","assetId":"a1","fit":"contain","framing":"none"})"},
        // Values other than the checked ones are kept exactly as submitted.
        CanonicalCase{
            R"({"mediaType":"image/png","digestSha256":"XYZ","framing":"rounded","assetId":" a\u00e9/\"q\" ","kind":"image"})",
            "{\"kind\":\"image\",\"assetId\":\" a\u00e9/\\\"q\\\" \",\"framing\":\"rounded\",\"digestSha256\":"
            "\"XYZ\",\"mediaType\":\"image/png\"}"},
        CanonicalCase{R"({"kind":"image","assetId":"   "})", invalid, true},
        CanonicalCase{R"({"kind":"image","assetId":""})", invalid, true},
        CanonicalCase{R"({"kind":"Image","assetId":"a1"})", invalid, true},
        CanonicalCase{R"({"kind":"symbol","assetId":"a1"})", invalid, true},
        CanonicalCase{R"({"kind":"image","assetId":"a1","fit":"fill"})", invalid, true},
        CanonicalCase{R"({"kind":"image","assetId":"a1","fit":"COVER"})", invalid, true},
        CanonicalCase{R"({"kind":"image","assetId":"a1","framing":"square"})", invalid, true},
        // Shapes that do not read as ImageIcon fall through to symbol resolution.
        CanonicalCase{R"({"kind":"image","assetID":"a1"})", unsupported, true},
        CanonicalCase{R"({"kind":"image","assetId":"a1","extra":1})", unsupported, true},
        CanonicalCase{R"({"assetId":"a1"})", unsupported, true},
        CanonicalCase{R"({"kind":"image","assetId":17})", unsupported, true},
        CanonicalCase{R"({"kind":"image","assetId":"a1","fit":3})", unsupported, true},
        CanonicalCase{R"({"kind":"image","assetId":"a1",)", unsupported, true}));

TEST(ImageIconJson, ReadsOnlyExactObjects) {
  const auto full = image_icon(
      R"({"kind":"image","assetId":"a","fit":"cover","framing":"circle","digestSha256":"d","mediaType":"m"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (ImageIcon{"image", "a", "cover", "circle", "d", "m"}));
  // The shape is read, the values are not checked.
  EXPECT_TRUE(image_icon(R"({"kind":"Image","assetId":"  "})"));

  // Each text misses the exact shape in its own way: a misspelt, missing or null required member,
  // an array, a JSON string, a bare word, and a valid object with text after it.
  for (std::string_view text : {R"({"kind":"image","assetID":"a"})", R"({"kind":"image"})", R"({"assetId":"a"})",
                                R"({"kind":null,"assetId":"a"})", R"(["image","a"])", R"("compass")", "compass",
                                R"({"kind":"image","assetId":"a"} x)"}) {
    EXPECT_FALSE(image_icon(text)) << text;
  }
  // Member names are matched by case, so "Fit" counts as unknown instead of setting fit.
  EXPECT_NE(image_icon(R"({"kind":"image","assetId":"a","Fit":"cover"})").error().message.find("unknown field `Fit`"),
            std::string::npos);
}

TEST(ImageIconJson, WritesCanonicalOrderWithoutAbsentMembers) {
  // Absent members leave no null behind, and those present keep their fixed order, which
  // canonical_icon's output relies on.
  EXPECT_EQ(image_icon_text(ImageIcon{"image", "a-17", std::nullopt, "circle", std::nullopt, "image/png"}),
            R"({"kind":"image","assetId":"a-17","framing":"circle","mediaType":"image/png"})");
}

// ---- the icon member codecs ------------------------------------------------

struct IconHolder {
  // Holds a symbol name or the JSON text of an object; the codec tells them apart again by trying
  // to read the text as an ImageIcon.
  std::string icon;
};
struct OptionalIconHolder {
  std::optional<std::string> icon;
};

}  // namespace model_icon_test
}  // namespace vostrek::graph

// The specialization has to stand outside the test namespace, in a scope that encloses
// vostrek::json, and before the first read or write of the holder, which would otherwise
// instantiate the primary template. That is why the namespace is closed above and reopened below.
template <>
struct vostrek::json::Shape<vostrek::graph::model_icon_test::IconHolder> {
  static constexpr std::string_view name = "IconHolder";
  static constexpr auto members = json::members(
      json::required("icon", &vostrek::graph::model_icon_test::IconHolder::icon, vostrek::graph::icon::wire));
};
template <>
struct vostrek::json::Shape<vostrek::graph::model_icon_test::OptionalIconHolder> {
  static constexpr std::string_view name = "OptionalIconHolder";
  static constexpr auto members = json::members(json::optional(
      "icon", &vostrek::graph::model_icon_test::OptionalIconHolder::icon, vostrek::graph::icon::optional_wire));
};

namespace vostrek::graph {
namespace model_icon_test {

struct WireCase {
  // The left-out form is used only by the optional codec's cases; the required codec's test checks
  // a missing member separately.
  std::string_view member;               // JSON text of the member's value; empty: member left out
  std::optional<std::string_view> icon;  // the icon text read
  std::string_view error = {};           // or the reader's custom error
};

// Strings are taken unchanged, spaces included. Objects are held as compact text with names sorted
// at each level, so the image reference is kept as assetId, fit, kind and not yet in the canonical
// order.
TEST(IconWire, Reads) {
  const WireCase cases[] = {
      {R"("compass")", "compass"},
      {R"(" Compass ")", " Compass "},
      {R"("{\"kind\":\"image\",\"assetId\":\"a1\"}")", R"({"kind":"image","assetId":"a1"})"},
      {R"({"kind":"image","fit":"cover","assetId":"a-17"})", R"({"assetId":"a-17","fit":"cover","kind":"image"})"},
      // Not validated here; a repeated name keeps its last value.
      {R"({"z":[1,{"b":null,"a":true}],"x":"\u00e9"})", R"({"x":"é","z":[1,{"a":true,"b":null}]})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"5", std::nullopt, "icon must be a symbol string or typed image reference"},
      {"true", std::nullopt, "icon must be a symbol string or typed image reference"},
      {"[\"compass\"]", std::nullopt, "icon must be a symbol string or typed image reference"},
      {"null", std::nullopt, "icon must be a symbol string or typed image reference"},
      {"1.5", std::nullopt, "icon must be a symbol string or typed image reference"},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.member);
    const auto read = json::read_text<IconHolder>("{\"icon\":" + std::string(c.member) + "}");
    if (c.icon) {
      ASSERT_TRUE(read) << read.error().with_path();
      EXPECT_EQ(read->icon, *c.icon);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
      EXPECT_EQ(read.error().path, "icon");
      EXPECT_EQ(read.error().kind, json::ReadError::Kind::data);
    }
  }
  EXPECT_FALSE(json::read_text<IconHolder>("{}"));
}

TEST(IconOptionalWire, Reads) {
  const WireCase cases[] = {
      {"", std::nullopt},
      {"null", std::nullopt},
      {R"("compass")", "compass"},
      {R"({"kind":"image","assetId":"a1"})", R"({"assetId":"a1","kind":"image"})"},
      {"0", std::nullopt, "invalid icon"},
      {"false", std::nullopt, "invalid icon"},
      {"[]", std::nullopt, "invalid icon"},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.member);
    const std::string text = c.member.empty() ? "{}" : "{\"icon\":" + std::string(c.member) + "}";
    const auto read = json::read_text<OptionalIconHolder>(text);
    // Branches on the error and not on the icon, because here an empty icon is also a valid
    // outcome, for an absent member and for null.
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().with_path();
      EXPECT_EQ(read->icon, c.icon);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
      EXPECT_EQ(read.error().path, "icon");
    }
  }
}

// The object form is chosen by whether the text reads as an ImageIcon, not by a leading brace:
// {"kind":"image"} lacks its asset id and is written as an escaped string.
TEST(IconWire, Writes) {
  const struct {
    std::string_view icon;
    std::string_view written;
  } cases[] = {
      {"compass", R"({"icon":"compass"})"},
      {R"({"kind":"image","assetId":"a1","fit":"cover"})", R"({"icon":{"kind":"image","assetId":"a1","fit":"cover"}})"},
      {R"({"mediaType":"m","fit":null,"assetId":"a1","kind":"image"})",
       R"({"icon":{"kind":"image","assetId":"a1","mediaType":"m"}})"},
      // Texts that do not read as ImageIcon are symbol strings, whatever they hold.
      {R"({"kind":"image"})", R"({"icon":"{\"kind\":\"image\"}"})"},
      {R"(["image","a1"])", R"({"icon":"[\"image\",\"a1\"]"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write_text(IconHolder{std::string(c.icon)}), c.written);
    EXPECT_EQ(json::write_text(OptionalIconHolder{std::string(c.icon)}), c.written);
  }
  // An empty optional is written as an explicit null; the member is not dropped.
  EXPECT_EQ(json::write_text(OptionalIconHolder{}), R"({"icon":null})");
}

TEST(IconWire, FullCycleFromDraftToStoredAndBack) {
  // The draft holds sorted text, assetId before framing before kind; canonical_icon then puts kind
  // first, and writing turns that text back into a nested object.
  const auto draft = json::read_text<IconHolder>(R"({"icon":{"framing":"circle","assetId":"a1","kind":"image"}})");
  ASSERT_TRUE(draft);
  const auto stored = canonical_icon(draft->icon);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, R"({"kind":"image","assetId":"a1","framing":"circle"})");
  EXPECT_EQ(json::write_text(IconHolder{*stored}), R"({"icon":{"kind":"image","assetId":"a1","framing":"circle"}})");

  // A string that holds the reference's JSON text is an image icon too.
  const auto quoted = json::read_text<IconHolder>(R"({"icon":"{\"assetId\":\"a1\",\"kind\":\"image\"}"})");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(canonical_icon(quoted->icon), R"({"kind":"image","assetId":"a1"})");

  // Trimmed, lower-cased and hyphenated to "circle-help", which is an alias key, so "help-circle"
  // is what gets stored and written.
  const auto symbol = json::read_text<IconHolder>(R"({"icon":"  Circle Help "})");
  ASSERT_TRUE(symbol);
  const auto stored_symbol = canonical_icon(symbol->icon);
  ASSERT_TRUE(stored_symbol);
  EXPECT_EQ(json::write_text(IconHolder{*stored_symbol}), R"({"icon":"help-circle"})");
}

}  // namespace model_icon_test
}  // namespace vostrek::graph
