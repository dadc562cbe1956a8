/*
 * Checks what happens to an authored detail package before it leaves in an export: it is kept
 * whole or dropped whole for a named reason. One table runs each package through a regular
 * redactor and through one in share mode, because the two modes disagree on most rows. A second
 * test pins the two text walks, one over a JSON value's strings and one over the text a package's
 * html would show.
 */
#include "app_server/conversation_export/builder/json_redaction.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/conversation_export/builder/project_path_redactor.h"

namespace json_redaction_test {

using namespace vostrek::app_server::conversation_export_service;

// Share mode is switched on after construction, so this helper lets the loop below build such a
// redactor inside one expression.
ProjectPathRedactor share_redactor(std::string_view path) {
  ProjectPathRedactor redactor(path);
  redactor.set_share_mode();
  return redactor;
}

TEST(JsonRedaction, AuthoredDetailIsExportedWholeOrLeftOutWhole) {
  struct Case {
    const char* name;
    std::string path;
    const char* package;
    std::optional<std::string_view> regular;
    std::optional<std::string_view> share;
  };
  // An empty optional means the package may be exported. Keys are not searched, as the first row
  // shows. In share mode neighbouring values count as one text: "/srv/work/" followed by "app"
  // gives /srv/work/app and the package is dropped, while the regular export looks for the plain
  // path only.
  const std::vector<Case> cases = {
      {"a key naming the path", "/srv/work/app", R"({"/srv/work/app":"x"})", std::nullopt, std::nullopt},
      {"a path split over two values", "/srv/work/app", R"({"a":"/srv/work/","b":"app"})", std::nullopt,
       "private-path"},
      {"a path split by markup in the html", "/srv/work/app",
       R"({"components":[{"html":"<p>/srv/work/<b>app</b></p>"}]})", std::nullopt, "private-path"},
      {"a plain path", "/srv/work/app", R"({"components":[{"html":"in /srv/work/app/x"}]})", "private-path",
       "private-path"},
      {"a home path, share only", "/srv/work/app", R"({"mounts":[{"note":"/home/bob/x"}]})", std::nullopt,
       "private-path"},
      {"a credential, share only", "/srv/work/app", R"({"components":[{"html":"key sk-abcdefghijklmnop"}]})",
       std::nullopt, "sensitive-data"},
      {"a credential split by markup", "/srv/work/app", R"({"components":[{"html":"<i>sk-abc</i>defghijklmnop"}]})",
       std::nullopt, "sensitive-data"},
      {"nothing to hide", "/srv/work/app", R"({"components":[{"html":"<p>hello</p>"}],"version":1})", std::nullopt,
       std::nullopt},
      {"no project path in the regular export", "", R"({"components":[{"html":"/home/bob/x"}]})", std::nullopt,
       "private-path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto package = nlohmann::json::parse(c.package);
    EXPECT_EQ(authored_detail_omission(ProjectPathRedactor(c.path), package), c.regular);
    EXPECT_EQ(authored_detail_omission(share_redactor(c.path), package), c.share);
  }
}

TEST(JsonRedaction, JsonWalks) {
  const auto value = nlohmann::json::parse(R"({"b":["x",{"d":"y","c":"z"}],"a":"w","n":1})");
  std::string joined;
  collect_json_strings(value, joined);
  EXPECT_EQ(joined, "wxzy");  // members in key order, depth first
  // Tags go and references are decoded repeatedly: &amp;amp;lt; becomes &amp;lt;, then &lt;, then
  // <. Components without html are skipped, and the pieces are joined with no separator, hence
  // "bc>d".
  EXPECT_EQ(authored_detail_rendered_text(nlohmann::json::parse(
                R"({"components":[{"html":"<p>a &amp;amp;lt; b</p>"},{"html":""},{"x":1},{"html":"c>d"}]})")),
            "a < bc>d");
}

}  // namespace json_redaction_test
