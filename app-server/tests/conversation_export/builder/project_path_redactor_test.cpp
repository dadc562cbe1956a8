#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/conversation_export/builder/project_path_redactor.h"

namespace project_path_redactor_test {

using namespace vostrek::app_server::conversation_export_service;

std::string redactor_percent_encoded(std::string text, int levels) {
  std::string out = "%2F" + text;
  for (int level = 1; level < levels; ++level) out.insert(1, "25");
  return out;
}

ProjectPathRedactor share_redactor(std::string_view path) {
  ProjectPathRedactor redactor(path);
  redactor.set_share_mode();
  return redactor;
}

struct TextCase {
  const char* name;
  std::string path;
  bool share;
  std::string text;
  std::string redacted;
};

TEST(ProjectPathRedaction, Texts) {
  const std::string ana = "/Users/ana/app";
  const std::vector<TextCase> cases = {
      {"the /private form first", "/private/var/folders/ab/T/w", false, "/private/var/folders/ab/T/w/x",
       "[project-path]/x"},
      {"the /var alias", "/private/var/folders/ab/T/w", false, "/var/folders/ab/T/w/x", "[project-path]/x"},
      {"the /tmp alias the other way", "/tmp/w", false, "cd /private/tmp/w && ls /tmp/w",
       "cd [project-path] && ls [project-path]"},
      {"no boundary test", ana, false, "open /Users/ana/app2/main.rs", "open [project-path]2/main.rs"},
      {"an empty path changes nothing", "", false, "see %2FUsers%2Fana%2Fapp /Users/ana/**app**",
       "see %2FUsers%2Fana%2Fapp /Users/ana/**app**"},
      {"a percent-encoded path in one token", ana, false, "see %2FUsers%2Fana%2Fapp%2Fx now", "see [project-path] now"},
      {"a disguised path over two tokens", "/Users/ana/my app", false, "%2FUsers%2Fana%2Fmy app", "[project-path]"},
      {"a path broken by emphasis", ana, false, "/Users/ana/**app**/x", "[project-path]"},
      {"a zero-width space inside one token", ana, false, "open /Users/ana/a\u200Bpp/x please",
       "open [project-path] please"},
      {"character references", ana, false, "at &sol;Users&sol;ana&sol;app", "at [project-path]"},
      {"a path whose tilde the skeleton drops", "/Users/ana/~app", false, "in /Users/ana/app now", "[project-path]"},
      {"sixteen levels of encoding are private", ana, false, redactor_percent_encoded("x", 16), "[project-path]"},
      {"fifteen are not", ana, false, redactor_percent_encoded("x", 15), redactor_percent_encoded("x", 15)},
      {"a home path in a share runs to the line's end", ana, true, "notes in /home/bob/plan.txt for later\nnext",
       "notes in [home-path]\nnext"},
      {"a home path stays in the regular export", ana, false, "notes in /home/bob/plan.txt for later",
       "notes in /home/bob/plan.txt for later"},
      {"a home path inside a longer path", ana, true, "/Volumes/disk/Users/name/file", "/Volumes/disk[home-path]"},
      {"a Windows home path", ana, true, "C:\\Users\\bob\\x", "[home-path]"},
      {"a Windows home path in lower case", ana, true, "c:\\users\\bob\\x", "[home-path]"},
      {"a share's secret goes beside its redacted path", ana, true,
       "token ghp_abcdefghijklmnopqrst1234 in /Users/ana/app/x", "token [redacted-secret] in [project-path]/x"},
      {"a text replaced whole is final", "/srv/work/app", true, "/srv/work/**app** ghp_abcdefghijklmnopqrst1234",
       "[project-path]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectPathRedactor redactor(c.path);
    if (c.share) redactor.set_share_mode();
    EXPECT_EQ(redactor.text(c.text), c.redacted);
  }
}

TEST(ProjectPathRedaction, PrivatePathsAreLongestFirstWithOneAlias) {
  EXPECT_EQ(ProjectPathRedactor("/var/x").private_paths(), (std::vector<std::string>{"/private/var/x", "/var/x"}));
  EXPECT_EQ(ProjectPathRedactor("/private/tmp/x").private_paths(),
            (std::vector<std::string>{"/private/tmp/x", "/tmp/x"}));
  EXPECT_EQ(ProjectPathRedactor("/Var/x").private_paths(), (std::vector<std::string>{"/Var/x"}));
  EXPECT_TRUE(ProjectPathRedactor("").private_paths().empty());
}

TEST(ProjectPathRedaction, AuthoredDetailIsExportedWholeOrLeftOutWhole) {
  struct Case {
    const char* name;
    std::string path;
    const char* package;
    std::optional<std::string_view> regular;
    std::optional<std::string_view> share;
  };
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

TEST(ProjectPathRedaction, JsonWalks) {
  const auto value = nlohmann::json::parse(R"({"b":["x",{"d":"y","c":"z"}],"a":"w","n":1})");
  std::string joined;
  collect_json_strings(value, joined);
  EXPECT_EQ(joined, "wxzy");  // members in key order, depth first
  EXPECT_EQ(authored_detail_rendered_text(nlohmann::json::parse(
                R"({"components":[{"html":"<p>a &amp;amp;lt; b</p>"},{"html":""},{"x":1},{"html":"c>d"}]})")),
            "a < bc>d");
}

}  // namespace project_path_redactor_test
