/*
 * Pins how a project's path, and in share mode also home paths and secrets, are replaced in free
 * text. The main table gives each row its own redactor and compares the whole output, so it shows
 * both what is hidden and how much surrounding text goes with it. A second test fixes the list of
 * path spellings that are searched for, whose order matters to the replacement.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/conversation_export/builder/project_path_redactor.h"

namespace project_path_redactor_test {

using namespace vostrek::app_server::conversation_export_service;

// One level gives "%2F" plus the text. Each further level encodes the percent sign again by
// putting "25" behind it, so two levels give "%252F".
std::string redactor_percent_encoded(std::string text, int levels) {
  std::string out = "%2F" + text;
  for (int level = 1; level < levels; ++level) out.insert(1, "25");
  return out;
}

// A row where redacted equals text states that nothing may change.
struct TextCase {
  const char* name;
  std::string path;
  bool share;
  std::string text;
  std::string redacted;
};

TEST(ProjectPathRedaction, Texts) {
  const std::string ana = "/Users/ana/app";
  // How much is lost depends on the spelling. A plain path is replaced in place and its tail
  // stays. An encoded path inside one token costs that token. The path with a space, which lies
  // over two tokens, costs the whole text, as does the one with a tilde. The sixteen-level row
  // hides no known path: the depth of encoding alone is enough.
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
    // The mode must be set before text() is called; without it home paths and secrets pass through
    // unchanged.
    if (c.share) redactor.set_share_mode();
    EXPECT_EQ(redactor.text(c.text), c.redacted);
  }
}

TEST(ProjectPathRedaction, PrivatePathsAreLongestFirstWithOneAlias) {
  // The longer spelling contains the shorter one. Replacing /var/x first would turn /private/var/x
  // into "/private[project-path]", leaving a stray prefix.
  EXPECT_EQ(ProjectPathRedactor("/var/x").private_paths(), (std::vector<std::string>{"/private/var/x", "/var/x"}));
  EXPECT_EQ(ProjectPathRedactor("/private/tmp/x").private_paths(),
            (std::vector<std::string>{"/private/tmp/x", "/tmp/x"}));
  // The alias applies to the exact lower-case prefix, so /Var/x has just itself.
  EXPECT_EQ(ProjectPathRedactor("/Var/x").private_paths(), (std::vector<std::string>{"/Var/x"}));
  // An empty path must yield no entry, because an empty search text would match at every position.
  EXPECT_TRUE(ProjectPathRedactor("").private_paths().empty());
}

}  // namespace project_path_redactor_test
