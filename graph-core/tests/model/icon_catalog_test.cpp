/*
 * Checks the icon catalog embedded in the program against its digest, its expected counts and the
 * tables built beside it. The raw JSON is parsed once here and compared with the name and alias
 * tables, while the records from the program's own parser are checked against rules that derive
 * their texts from the icon name and tags. Position matters throughout: entry i of the document,
 * of the name table and of the parsed records must be the same icon. The last tests cover sharing
 * one catalog between threads and ending the process on a malformed document.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "graph/model/icon.h"
#include "graph/model/icon_catalog/catalog.h"
#include "support/text/digest.h"

namespace vostrek::graph {
namespace model_icon_catalog_test {

// Lucide 0.562.0 gives 1666 icons; with the kebab forms of their export names
// that makes 2003 names, of which 126 are legacy names; the two other legacy
// names (bar-chart-3, file-code-2) are metadata aliases only.
constexpr std::size_t expected_icon_count = 2005;
// Also the index where the sorted part of the name table starts: entries 0 to 127 are legacy
// names. It is the 126 names counted above plus the two that are metadata aliases only.
constexpr std::size_t legacy_count = 128;
// The whole document as generated; the drawings alone make most of it.
constexpr std::size_t expected_document_bytes = 1'865'931;

// The local static is parsed on the first call and lives until the program ends, so callers may
// keep references into it. A parse failure throws and fails the test that asked first.
const nlohmann::json& catalog_document() {
  static const nlohmann::json document = nlohmann::json::parse(embedded_icon_catalog_text());
  return document;
}

// Ties the embedded bytes to the recorded digest, so changing one without the other fails here.
TEST(IconCatalog, EmbeddedTextIsTheGeneratedFile) {
  EXPECT_EQ(text::sha256_hex(embedded_icon_catalog_text()), embedded_icon_catalog_sha256());
}

TEST(IconCatalog, DocumentHeader) {
  const auto& doc = catalog_document();
  EXPECT_EQ(doc.at("version"), 1);
  const auto& upstream = doc.at("upstream");
  EXPECT_EQ(upstream.at("package"), "lucide");
  EXPECT_EQ(upstream.at("version"), "0.562.0");
  EXPECT_TRUE(upstream.at("metadataSource").is_string());
  for (const char* member : {"npmArchiveSha256", "metadataArchiveSha256"}) {
    EXPECT_TRUE(text::is_digest_text(upstream.at(member).get<std::string>(), "")) << member;
  }
  EXPECT_EQ(doc.at("legacyNames").size(), legacy_count);
  EXPECT_EQ(embedded_icon_catalog_text().size(), expected_document_bytes);
}

TEST(IconCatalog, NameTableIsTheCatalogsIconNamesInOrder) {
  const auto& icons = catalog_document().at("icons");
  const auto table = symbol_name_table();
  ASSERT_EQ(icons.size(), expected_icon_count);
  // Must stop the test on a mismatch, because the loop below indexes both sequences with the same
  // i.
  ASSERT_EQ(table.size(), icons.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    ASSERT_EQ(table[i], icons[i].at("name").get<std::string>()) << "entry " << i;
  }
}

TEST(IconCatalog, LegacyNamesFirstThenTheRestInByteOrder) {
  const auto table = symbol_name_table();
  const auto& legacy = catalog_document().at("legacyNames");
  for (std::size_t i = 0; i < legacy_count; ++i) EXPECT_EQ(table[i], legacy[i].get<std::string>());
  EXPECT_EQ(table.front(), "alert-circle");
  EXPECT_EQ(table[legacy_count - 1], "shopping-cart");

  const auto rest = table.subspan(legacy_count);
  // Sorting alone would accept equal neighbours, and it says nothing about the legacy part, so the
  // set below checks for repeats across the whole table.
  EXPECT_TRUE(std::ranges::is_sorted(rest));
  std::set<std::string_view> seen(table.begin(), table.end());
  EXPECT_EQ(seen.size(), table.size()) << "names repeat";
  // Names that are aliases of one another upstream are entries of their own.
  for (std::string_view name : {"square-activity", "activity-square", "arrow-down-0-1", "arrow-down01"}) {
    EXPECT_TRUE(seen.contains(name)) << name;
  }
}

TEST(IconCatalog, NamesAreHyphenatedLowerCaseWords) {
  for (std::string_view name : symbol_name_table()) {
    // Has to come first and be fatal, since front() and back() are undefined on an empty name.
    ASSERT_GE(name.size(), 1u);
    ASSERT_LE(name.size(), 34u) << name;
    ASSERT_NE(name.front(), '-') << name;
    ASSERT_NE(name.back(), '-') << name;
    ASSERT_EQ(name.find("--"), std::string_view::npos) << name;
    ASSERT_TRUE(std::ranges::all_of(name, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    })) << name;
  }
}

TEST(IconCatalog, AliasTableIsTheFiveFixedPairs) {
  const std::vector<std::pair<std::string_view, std::string_view>> expected{
      {"circle-alert", "alert-circle"},
      {"circle-help", "help-circle"},
      {"file-pen", "file-edit"},
      {"messagecirclequestion", "message-circle-question"},
      {"messagessquare", "messages-square"},
  };
  const auto aliases = icon_alias_table();
  ASSERT_EQ(aliases.size(), expected.size());
  const auto& document_aliases = catalog_document().at("aliases");
  ASSERT_EQ(document_aliases.size(), expected.size());
  const auto table = symbol_name_table();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(aliases[i].name, expected[i].first);
    EXPECT_EQ(aliases[i].canonical, expected[i].second);
    // The document keeps its aliases as an object, so they are looked up by key; only the compiled
    // table is checked for order.
    EXPECT_EQ(document_aliases.at(std::string(expected[i].first)), expected[i].second);
    // Every target is a legacy name.
    EXPECT_NE(std::find(table.begin(), table.begin() + legacy_count, expected[i].second), table.begin() + legacy_count);
  }
  // The first three keys are table names of their own; the last two are not.
  EXPECT_NE(std::ranges::find(table, "circle-alert"), table.end());
  EXPECT_NE(std::ranges::find(table, "file-pen"), table.end());
  EXPECT_EQ(std::ranges::find(table, "messagessquare"), table.end());
}

TEST(IconCatalog, RecordsFollowTheCatalogRules) {
  const SymbolCatalog& catalog = bundled_symbol_catalog();
  ASSERT_EQ(catalog.icons.size(), expected_icon_count);
  const auto table = symbol_name_table();
  for (std::size_t i = 0; i < catalog.icons.size(); ++i) {
    const CatalogSymbol& icon = catalog.icons[i];
    SCOPED_TRACE(icon.name);
    ASSERT_EQ(icon.name, table[i]);

    // Rebuilds the export name by dropping hyphens and raising the first letter of each word. A
    // digit at the start of a word stays as it is, so "arrow-down-0-1" gives "ArrowDown01", the
    // same result as "arrow-down01".
    std::string pascal;
    bool word_start = true;
    for (char c : icon.name) {
      if (c == '-') {
        word_start = true;
        continue;
      }
      pascal.push_back(word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      word_start = false;
    }
    EXPECT_EQ(icon.export_name, pascal);

    // Only the first letter is raised, unlike the export name: "alert-circle" becomes "Alert
    // circle symbol."
    std::string description(icon.name);
    std::ranges::replace(description, '-', ' ');
    if (description[0] >= 'a' && description[0] <= 'z') description[0] = static_cast<char>(description[0] - 'a' + 'A');
    EXPECT_EQ(icon.description, description + " symbol.");

    ASSERT_GE(icon.tags.size(), 1u);
    ASSERT_LE(icon.tags.size(), 64u);
    EXPECT_GE(icon.categories.size(), 1u);
    EXPECT_LE(icon.categories.size(), 7u);
    // Joins at most the first eight tags in their given order. An icon with ten tags leaves the
    // last two out, and one with a single tag gets no comma.
    std::string use_case("Represent ");
    for (std::size_t t = 0; t < std::min<std::size_t>(8, icon.tags.size()); ++t) {
      if (t > 0) use_case += ", ";
      use_case += icon.tags[t];
    }
    use_case += ".";
    ASSERT_EQ(icon.use_cases.size(), 1u);
    EXPECT_EQ(icon.use_cases[0], use_case);
    // An icon must not list its own name among its aliases.
    EXPECT_EQ(std::ranges::find(icon.aliases, icon.name), icon.aliases.end());

    for (std::string_view attribute :
         {"width=\"24\"", "height=\"24\"", "viewBox=\"0 0 24 24\"", "fill=\"none\"", "stroke=\"currentColor\"",
          "stroke-width=\"2\"", "stroke-linecap=\"round\"", "stroke-linejoin=\"round\"", "</svg>"}) {
      EXPECT_NE(icon.svg.find(attribute), std::string::npos) << attribute;
    }
    // The drawing alone: the upstream files' licence comment and their
    // class="lucide lucide-<name>" are packaging for a web page.
    EXPECT_TRUE(icon.svg.starts_with("<svg\n") || icon.svg.starts_with("<svg ")) << icon.svg.substr(0, 60);
    EXPECT_EQ(icon.svg.find("<!--"), std::string::npos);
    EXPECT_EQ(icon.svg.find("class="), std::string::npos);
  }
}

// A legacy entry shares drawing, tags and categories with the upstream icon and names that icon as
// its first alias. Its export name and description still follow its own name, as the record rules
// above require.
TEST(IconCatalog, LegacyNameThatIsOnlyAnAliasCopiesTheIconBearingIt) {
  const SymbolCatalog& catalog = bundled_symbol_catalog();
  const struct {
    std::string_view legacy;
    std::string_view upstream;
  } cases[] = {
      {"alert-circle", "circle-alert"},
      {"file-edit", "file-pen"},
      {"help-circle", "circle-question-mark"},
      {"bar-chart-3", "chart-column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legacy);
    const CatalogSymbol* legacy = catalog.find(c.legacy);
    const CatalogSymbol* upstream = catalog.find(c.upstream);
    ASSERT_NE(legacy, nullptr);
    ASSERT_NE(upstream, nullptr);
    // Guards the front() call below, which is undefined on an empty list.
    ASSERT_FALSE(legacy->aliases.empty());
    EXPECT_EQ(legacy->aliases.front(), c.upstream);
    EXPECT_EQ(legacy->svg, upstream->svg);
    EXPECT_EQ(legacy->tags, upstream->tags);
    EXPECT_EQ(legacy->categories, upstream->categories);
  }
  // Lookup takes the bare icon name; a file suffix makes it a miss, reported as null.
  EXPECT_EQ(catalog.find("bell.svg"), nullptr);
}

TEST(IconCatalog, ParsedOnceAndShared) {
  std::vector<const SymbolCatalog*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed. The
    // index is captured by value because the loop changes it while threads run.
    threads.emplace_back([&seen, i] { seen[i] = &bundled_symbol_catalog(); });
  }
  // Joining first makes the slots safe to read and ensures that no thread outlives the vector.
  for (auto& thread : threads) thread.join();
  for (const SymbolCatalog* catalog : seen) EXPECT_EQ(catalog, &bundled_symbol_catalog());
}

TEST(IconCatalogDeathTest, BrokenDocumentIsABuildFault) {
  // This style runs the test binary afresh for each death check instead of continuing in a bare
  // fork, which matters in a program that also starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each row gets one step further than the last: cut-off JSON, icons that are not an array, a
  // name that is not a string, and an entry with name and svg but no other metadata.
  const struct {
    std::string_view text;
    std::string_view expectation;
  } cases[] = {
      {R"({"icons": [)", "generated symbol catalog is valid"},
      {R"({"icons": {}})", "generated icons array"},
      {R"({"icons": [{"name": 5}]})", "symbol name"},
      {R"({"icons": [{"name": "bell", "svg": "<svg/>"}]})", "generated symbol metadata"},
  };
  for (const auto& c : cases) {
    // The parser must end the process, and the expected text is matched as a regular expression
    // against what it wrote to standard error.
    EXPECT_DEATH(parse_symbol_catalog(c.text), std::string(c.expectation)) << c.text;
  }
  // An empty array is valid to the parser; the required number of icons is checked only by the
  // tests above.
  const SymbolCatalog empty = parse_symbol_catalog(R"({"icons": []})");
  EXPECT_TRUE(empty.icons.empty());
}

}  // namespace model_icon_catalog_test
}  // namespace vostrek::graph
