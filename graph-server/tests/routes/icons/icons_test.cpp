// POST "/api/graph/icons/discover" and "/api/graph/icons/inspect", and GET
// "/api/graph/visual-assets/scope", against the running server: requests
// checked before the token, scopes granted from the interaction, the catalog
// ranked by the engine, previews and the contact sheet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/authoring_server.h"
#include "fixtures/control_call.h"
#include "graph/model/icon_catalog/catalog.h"
#include "support/text/base64.h"

namespace vostrek::graph_server {
namespace routes_icons_icons_test {

using namespace std::chrono_literals;
using testing::refusal;

// Drives the three icon routes of a started server and compares whole answers, mostly through
// tables of cases. The fixture gives each test its own server with interaction 1 in thread 5 and
// the token "agent"; tests about projects add a second interaction and the token "project-agent".
// Expected previews and sheets are built from the bundled symbol catalog, so they follow the
// catalog's drawings and check the wrapping around them. No visual-assets service is registered,
// so requests that need images are expected to end in 503.
const std::string reader = "Failed to deserialize the JSON body into the target type: ";
const std::string discovery_refused = refusal(
    "invalid_request", "Icon discovery requires kind symbols/images/both, query at most 512 bytes, and limit 1..48");
const std::string not_granted =
    refusal("capability_not_granted", "This graph capability does not grant search access.");
const std::string unavailable = refusal("visual_assets_unavailable", "Visual assets are temporarily unavailable.");
const std::string not_an_icon =
    refusal("invalid_request", "Inspection requires symbol strings or image asset references");

// One request and its expected answer. A token without a value means that the request carries
// none, which differs from an unknown token such as "stranger".
struct Case {
  std::string name;
  std::optional<std::string> token;
  std::string body;
  int status;
  std::string answer;
};

// Posts the cases in turn to one route and compares status and body exactly. A request that gets
// no answer ends this helper at that case, but the calling test goes on, since a fatal assertion
// returns from the function it stands in.
void expect_answers(const testing::AuthoringServer& at, std::string_view target, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view points into the case's own token, which lives as long as the table.
    const auto answer =
        at.call("POST", target, c.token ? std::optional<std::string_view>(*c.token) : std::nullopt, c.body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
  }
}

// Returns the ids in the order of the answer, so comparing the result also checks the ranking. A
// missing member throws and fails the test.
std::vector<std::string> item_ids(const std::string& answer) {
  const auto parsed = nlohmann::json::parse(answer);
  std::vector<std::string> ids;
  for (const auto& item : parsed.at("items")) ids.push_back(item.at("id").get<std::string>());
  return ids;
}

// Looks a symbol up by its catalog name. An unknown name gives an empty string rather than a null
// dereference.
std::string symbol_svg(std::string_view name) {
  const auto* symbol = graph::bundled_symbol_catalog().find(name);
  return symbol == nullptr ? std::string() : symbol->svg;
}

// Builds a symbol's preview as the route writes it, with the members in this order and the file
// name made from the catalog name. Doubled braces are fmt's way of writing a single one.
std::string symbol_preview(std::string_view name) {
  return fmt::format(R"({{"contentBase64":"{}","mediaType":"image/svg+xml","name":"{}.svg"}})",
                     text::base64_encode(symbol_svg(name)), name);
}

// Joins the piece to itself without a separator, so the length is times x the piece's bytes; a
// count of zero or less gives an empty string.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own server and
// ids count from 1 again.
class IconRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests need not check the
    // server again.
    ASSERT_NE(at.server.port, 0) << at.server.process->read_stderr_to_end(1s);
    // The id is asserted because later steps write it out, such as minting for node 1 and revoking
    // {"node":1}.
    ASSERT_EQ(at.interaction(5), 1);
    at.mint(1, "agent");
  }

  // Constructed before SetUp runs, so the server has already been started when its port is
  // checked.
  testing::AuthoringServer at;
};

TEST_F(IconRoutes, DiscoveryChecksItsRequestBeforeTheTokenAndGrantsOnlyTheInteractionsScopes) {
  // A second interaction, in a project.
  const auto created = testing::control_call(at.server, "POST", "/api/control/interactions",
                                             R"({"projectId":3,"threadId":6,"text":"Draw it","mintCapability":false})");
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->status, 200) << created->body;
  // The id is taken from the answer rather than assumed, and the token is then minted for that
  // node.
  const auto project_interaction = nlohmann::json::parse(created->body)["node"]["id"].get<std::int64_t>();
  at.mint(project_interaction, "project-agent");

  const std::string euro = "\xE2\x82\xAC";  // three bytes, one character
  // The answer for a query that was accepted but matched nothing, which lets the limit and scope
  // cases below test acceptance without depending on the catalog's content.
  const std::string empty = R"({"candidateSource":"catalog-text-v1","items":[]})";
  // Bad requests are refused with 422 even without a token, while a sound one without a token gets
  // 401, so the body is judged first. The query limit counts bytes: 171 x 3 = 513 is refused and
  // 170 x 3 = 510 passes. Scopes are matched strictly: 5.0 and "5" are not thread 5, and an
  // additional member spoils the match. The refused projectId 5 equals the thread's id, so a
  // mix-up of the two would show.
  const std::vector<Case> cases = {
      {"a capitalised kind, without a token", std::nullopt, R"({"query":"x","kind":"Symbols"})", 422,
       discovery_refused},
      {"limit 0", "agent", R"({"query":"x","kind":"symbols","limit":0})", 422, discovery_refused},
      {"limit 49", "agent", R"({"query":"x","kind":"symbols","limit":49})", 422, discovery_refused},
      {"a query of 513 bytes", "agent", R"({"kind":"symbols","query":")" + std::string(513, 'q') + "\"}", 422,
       discovery_refused},
      {"171 three-byte characters", "agent", R"({"kind":"symbols","query":")" + repeated(euro, 171) + "\"}", 422,
       discovery_refused},
      {"170 three-byte characters", "agent", R"({"kind":"symbols","query":")" + repeated(euro, 170) + "\"}", 200,
       empty},
      {"a query of 512 bytes", "agent", R"({"kind":"symbols","query":")" + std::string(512, 'q') + "\"}", 200, empty},
      {"an unknown member", "agent", R"({"query":"x","extra":1})", 422,
       reader + "unknown field `extra`, expected one of `query`, `kind`, `limit`, `scope` at line 1 column 20"},
      {"a repeated member", "agent", R"({"query":"x","query":"y"})", 422,
       reader + "duplicate field `query` at line 1 column 20"},
      {"no query", "agent", R"({"kind":"symbols"})", 422, reader + "missing field `query` at line 1 column 18"},
      {"a sound request without a token", std::nullopt, R"({"query":"x","kind":"symbols"})", 401,
       refusal("unauthorized", "A graph capability token is required.")},
      {"an unknown token", "stranger", R"({"query":"x","kind":"symbols"})", 401,
       refusal("invalid_capability", "This graph capability is unknown or expired.")},
      {"the library", "agent", R"({"query":"zzzz","kind":"symbols","scope":{"kind":"library"}})", 200, empty},
      {"the interaction's thread", "agent",
       R"({"query":"zzzz","kind":"symbols","scope":{"threadId":5,"kind":"thread"}})", 200, empty},
      {"a null scope is the default", "agent", R"({"query":"zzzz","kind":"symbols","scope":null})", 200, empty},
      {"another thread", "agent", R"({"query":"zzzz","kind":"symbols","scope":{"kind":"thread","threadId":6}})", 403,
       not_granted},
      {"a thread id written as a float", "agent",
       R"({"query":"zzzz","kind":"symbols","scope":{"kind":"thread","threadId":5.0}})", 403, not_granted},
      {"a thread id written as a text", "agent",
       R"({"query":"zzzz","kind":"symbols","scope":{"kind":"thread","threadId":"5"}})", 403, not_granted},
      {"a thread scope with another member", "agent",
       R"({"query":"zzzz","kind":"symbols","scope":{"kind":"thread","threadId":5,"extra":1}})", 403, not_granted},
      {"a project scope for an interaction without a project", "agent",
       R"({"query":"zzzz","kind":"symbols","scope":{"kind":"project","projectId":5}})", 403, not_granted},
      {"the project of a project interaction", "project-agent",
       R"({"query":"zzzz","kind":"symbols","scope":{"kind":"project","projectId":3}})", 200, empty},
      {"and its thread", "project-agent", R"({"query":"zzzz","kind":"symbols","scope":{"kind":"thread","threadId":6}})",
       200, empty},
      {"but not another project", "project-agent",
       R"({"query":"zzzz","kind":"symbols","scope":{"kind":"project","projectId":4}})", 403, not_granted},
      {"images need the visual-assets service", "agent", R"({"query":"x","kind":"images"})", 503, unavailable},
      {"only a query asks for both kinds", "agent", R"({"query":"x"})", 503, unavailable},
  };
  expect_answers(at, "/api/graph/icons/discover", cases);
}

TEST_F(IconRoutes, DiscoveryRanksTheCatalogsSymbols) {
  struct Ranking {
    std::string body;
    std::vector<std::string> ids;
  };
  // The ids are listed in ranking order and come from the bundled catalog, so adding or renaming
  // symbols there can change them. "File  TEXT" has capitals and a double space, to show that
  // neither affects how the words are matched.
  const Ranking rankings[] = {
      // 1100 for the whole name and the word, then 50 each in id order.
      {R"({"query":"folder","kind":"symbols","limit":5})",
       {"symbol:folder", "symbol:folder-archive", "symbol:folder-check", "symbol:folder-clock",
        "symbol:folder-closed"}},
      // Two parts of one name (100) before parts and tag matches (60).
      {R"({"query":"File  TEXT","kind":"symbols","limit":3})",
       {"symbol:file-text", "symbol:file-type", "symbol:file-type-corner"}},
      // No words, no filter: names without aliases (1000) in id order.
      {R"({"query":"","kind":"symbols","limit":3})",
       {"symbol:a-arrow-down", "symbol:a-arrow-up", "symbol:a-large-small"}},
      {R"({"query":"zzzz","kind":"symbols"})", {}},
  };
  for (const auto& r : rankings) {
    SCOPED_TRACE(r.body);
    const auto answer = at.call("POST", "/api/graph/icons/discover", "agent", r.body);
    ASSERT_TRUE(answer.has_value());
    // Fatal, because an error answer has no items for item_ids to read.
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(item_ids(answer->body), r.ids);
  }

  // The default limit is 12, and every item carries all nine members.
  const auto answer = at.call("POST", "/api/graph/icons/discover", "agent", R"({"query":"folder","kind":"symbols"})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(item_ids(answer->body).size(), 12u);
  const auto* folder = graph::bundled_symbol_catalog().find("folder");
  ASSERT_NE(folder, nullptr);
  // Expected values are read from the catalog entry, so this checks that the fields are carried
  // over, not what they say. Compared as parsed JSON, it does not see the order of members.
  const nlohmann::json first = {{"id", "symbol:folder"},
                                {"name", "folder"},
                                {"description", folder->description},
                                {"aliases", folder->aliases},
                                {"categories", folder->categories},
                                {"tags", folder->tags},
                                {"useCases", folder->use_cases},
                                {"kind", "symbol"},
                                {"icon", "folder"}};
  // This textual check covers what the parsed comparison cannot: candidateSource comes before
  // items, and an item begins with its id and name.
  const std::string prefix = R"({"candidateSource":"catalog-text-v1","items":[{"id":"symbol:folder","name":"folder",)";
  EXPECT_EQ(answer->body.substr(0, prefix.size()), prefix);
  EXPECT_EQ(nlohmann::json::parse(answer->body)["items"][0], first);
}

TEST_F(IconRoutes, InspectionPreviewsSymbolsAndRefusesWhatIsNoIcon) {
  // The two lists sit on either side of the upper limit of eight. The same symbol is repeated on
  // purpose, as the answer must hold one preview per entry and not merge duplicates.
  const std::string eight = R"(["box","box","box","box","box","box","box","box"])";
  const std::string nine = R"(["box","box","box","box","box","box","box","box","box"])";
  // Previews carry the catalog's name, not the requested one: "circle-help" comes back as
  // help-circle and "File Pen" as file-edit. One bad entry refuses the whole request, even next to
  // a valid "box". Eight previews are written as one plus seven with a leading comma. Member names
  // are case-sensitive, so "contactsheet" is unknown; its closing quote is at column 31.
  const std::vector<Case> cases = {
      {"no icon, without a token", std::nullopt, R"({"icons":[]})", 422,
       refusal("invalid_request", "Icon inspection accepts 1..8 icons")},
      {"nine icons", "agent", R"({"icons":)" + nine + "}", 422,
       refusal("invalid_request", "Icon inspection accepts 1..8 icons")},
      {"an alias", "agent", R"({"icons":["circle-help"]})", 200,
       R"({"contactSheet":null,"previews":[)" + symbol_preview("help-circle") + "]}"},
      {"capitals and a space", "agent", R"({"icons":["File Pen"],"contactSheet":false})", 200,
       R"({"contactSheet":null,"previews":[)" + symbol_preview("file-edit") + "]}"},
      {"eight icons", "agent", R"({"icons":)" + eight + "}", 200,
       R"({"contactSheet":null,"previews":[)" + symbol_preview("box") + repeated("," + symbol_preview("box"), 7) +
           "]}"},
      {"an unknown symbol", "agent", R"({"icons":["box","no-such-symbol"]})", 422,
       refusal("invalid_request", "Unsupported symbol icon")},
      {"a number", "agent", R"({"icons":[5]})", 422, not_an_icon},
      {"an object of another kind", "agent", R"({"icons":[{"kind":"symbol"}]})", 422, not_an_icon},
      {"an image without an asset id", "agent", R"({"icons":[{"kind":"image"}]})", 422, not_an_icon},
      {"an asset id that is no text", "agent", R"({"icons":[{"kind":"image","assetId":7}]})", 422, not_an_icon},
      {"an image needs the visual-assets service", "agent", R"({"icons":["box",{"kind":"image","assetId":"a"}]})", 503,
       unavailable},
      {"an unknown member", "agent", R"({"icons":["box"],"contactsheet":true})", 422,
       reader + "unknown field `contactsheet`, expected one of `icons`, `scope`, `contactSheet` at line 1 column 31"},
      {"a scope of another thread", "agent", R"({"icons":["box"],"scope":{"kind":"thread","threadId":6}})", 403,
       not_granted},
  };
  expect_answers(at, "/api/graph/icons/inspect", cases);
}

TEST_F(IconRoutes, TheContactSheetLaysOutUpToFourColumnsAndNumbersEachIcon) {
  // Requests a sheet for a JSON list of icons and returns the decoded SVG text. It uses EXPECT
  // throughout because GoogleTest's fatal assertions work only in functions that return void, and
  // this one returns the text.
  const auto sheet_of = [&](const std::string& icons) {
    const auto answer =
        at.call("POST", "/api/graph/icons/inspect", "agent", R"({"contactSheet":true,"icons":)" + icons + "}");
    EXPECT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200) << answer->body;
    const auto sheet = nlohmann::json::parse(answer->body).at("contactSheet");
    EXPECT_EQ(sheet.at("name"), "icon-contact-sheet.svg");
    EXPECT_EQ(sheet.at("mediaType"), "image/svg+xml");
    auto svg = text::base64_decode(sheet.at("contentBase64").get<std::string>());
    EXPECT_TRUE(svg.has_value());
    return svg.value_or("");
  };
  // Expected markup of one icon. A cell is 128 wide and 144 high, with the 112-pixel image set 8
  // in from the left and top. The label is centred at x + 56, half the image's width, and its
  // baseline is at y + 128. In the first cell that gives 64 and 136, below the image, which ends
  // at 120.
  const auto cell = [](std::string_view name, int x, int y, int label) {
    return fmt::format(
        R"(<image x="{}" y="{}" width="112" height="112" preserveAspectRatio="xMidYMid meet" )"
        R"(href="data:image/svg+xml;base64,{}"/><text x="{}" y="{}" text-anchor="middle" font-family="sans-serif" )"
        R"(font-size="12" fill="black">{}</text>)",
        x, y, text::base64_encode(symbol_svg(name)), x + 56, y + 128, label);
  };
  // Width and height each appear twice, hence the numbered placeholders. The string is not a
  // compile-time constant, so it must go through fmt::runtime when it is formatted.
  const std::string start = R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{1}" viewBox="0 0 {0} {1}">)"
                            R"(<rect width="100%" height="100%" fill="white"/>)";

  // One icon shrinks the sheet to a single cell, 128 x 144, instead of keeping four columns.
  EXPECT_EQ(sheet_of(R"(["box"])"), fmt::format(fmt::runtime(start), 128, 144) + cell("box", 8, 8, 1) + "</svg>");
  // Five icons fill four columns and start a second row: 4 x 128 = 512 wide and 2 x 144 = 288
  // high. Columns start 128 apart, at 8, 136, 264 and 392, and the fifth icon returns to x = 8
  // with y = 144 + 8 = 152. Labels count from 1 and run on across rows.
  EXPECT_EQ(sheet_of(R"(["box","zap","bell","mail","File Pen"])"),
            fmt::format(fmt::runtime(start), 512, 288) + cell("box", 8, 8, 1) + cell("zap", 136, 8, 2) +
                cell("bell", 264, 8, 3) + cell("mail", 392, 8, 4) + cell("file-edit", 8, 152, 5) + "</svg>");
}

// The second interaction has both project 3 and thread 6, and its default scope is the project, so
// a project takes precedence over the thread. The first one has no project and gets its thread.
TEST_F(IconRoutes, TheScopeRouteAnswersTheInteractionsDefaultScope) {
  const auto created = testing::control_call(at.server, "POST", "/api/control/interactions",
                                             R"({"projectId":3,"threadId":6,"text":"Draw it","mintCapability":false})");
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->status, 200) << created->body;
  // Minted for the id the server returned, so that "project-agent" stands for the project
  // interaction.
  at.mint(nlohmann::json::parse(created->body)["node"]["id"].get<std::int64_t>(), "project-agent");

  struct ScopeCase {
    std::string name;
    std::optional<std::string> token;
    int status;
    std::string answer;
  };
  const std::vector<ScopeCase> cases = {
      {"a thread interaction", "agent", 200, R"({"scope":{"kind":"thread","threadId":5}})"},
      {"a project interaction", "project-agent", 200, R"({"scope":{"kind":"project","projectId":3}})"},
      {"no token", std::nullopt, 401, refusal("unauthorized", "A graph capability token is required.")},
      {"an unknown token", "stranger", 401,
       refusal("invalid_capability", "This graph capability is unknown or expired.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A GET request, so the body is left empty; the answer depends on the token alone.
    const auto answer = at.call("GET", "/api/graph/visual-assets/scope",
                                c.token ? std::optional<std::string_view>(*c.token) : std::nullopt, "");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
  }
}

// Revocation goes by interaction node, not by token: removing the capability of node 1 ends
// "agent". The request itself is sound, so the token is the one thing left to refuse, and the
// answer is the same as for a token that was never issued.
TEST_F(IconRoutes, ARevokedTokenNoLongerDiscovers) {
  const auto revoked = testing::control_call(at.server, "DELETE", "/api/control/capabilities", R"({"node":1})");
  ASSERT_TRUE(revoked.has_value());
  // Checked first, since a failed revocation would make the refusal below meaningless.
  ASSERT_EQ(revoked->status, 200);
  const auto answer = at.call("POST", "/api/graph/icons/discover", "agent", R"({"query":"x","kind":"symbols"})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, refusal("invalid_capability", "This graph capability is unknown or expired."));
}

}  // namespace routes_icons_icons_test
}  // namespace vostrek::graph_server
