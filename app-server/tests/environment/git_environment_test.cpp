// What a Git child sees: the scrub, the two profiles and the command forms.
#include "app_server/environment/git_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vostrek::app_server::environment {
namespace git_environment_test {

// Matches the whole entry, name and value together.
bool has(const std::vector<std::string>& entries, std::string_view entry) {
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// Compares the text before the first equals sign, or the whole entry if it has none. The match is
// exact and case-sensitive, so an entry GIT_TRACE=1 does not count as GIT_TRAC.
bool has_name(const std::vector<std::string>& entries, std::string_view name) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const std::string& entry) { return entry.substr(0, entry.find('=')) == name; });
}

TEST(GitEnvironment, TheScrubRemovesRedirectingConfiguringAndTracingVariablesOnly) {
  struct Case {
    std::string name;
    // Whether the scrub must drop the variable; false means that it must survive.
    bool removed;
  };
  // The table marks the borders of the rule. Configuration keys, values and tracing names are
  // dropped in lower or mixed case as well, while git_dir in lower case stays. GIT_TRAC is one
  // letter short of the tracing names, and GIT_CONFIG_KEYS lacks the underscore and number of a
  // key entry, so both stay.
  const std::vector<Case> cases{
      {"GIT_DIR", true},
      {"GIT_INDEX_FILE", true},
      {"GIT_CONFIG_COUNT", true},
      {"GIT_CONFIG_KEY_0", true},
      {"GIT_CONFIG_VALUE_0", true},
      {"git_config_Value_12", true},
      {"git_trace_packet", true},
      {"GIT_TRACE2_EVENT", true},
      {"GIT_REDIRECT_STDERR", true},
      {"GIT_EXEC_PATH", true},
      {"GIT_TRAC", false},
      {"GIT_CONFIG_KEYS", false},
      {"GIT_AUTHOR_NAME", false},
      {"git_dir", false},
      {"PATH", false},
      {"HOME", false},
      {"TMPDIR", false},
  };
  std::vector<std::string> entries;
  // The same value everywhere, so the name alone can decide what is removed.
  for (const auto& c : cases) entries.push_back(c.name + "=value");
  ChildEnvironment environment(entries);
  sanitize_git_environment(environment);
  // Checks both directions: a removed name must be gone and a kept one still present.
  for (const auto& c : cases) EXPECT_EQ(has_name(environment.entries(), c.name), !c.removed) << c.name;
  // The scrub also adds settings of its own; neither of these two was in the input.
  EXPECT_TRUE(has(environment.entries(), "GIT_ATTR_NOSYSTEM=1"));
  EXPECT_TRUE(has(environment.entries(), "GIT_NO_LAZY_FETCH=1"));
  // A kept variable must keep its value too, which the check by name does not show.
  EXPECT_TRUE(has(environment.entries(), "PATH=value"));
}

TEST(GitEnvironment, OnlyTheIsolatedProfileHidesSystemAndGlobalConfiguration) {
  const auto isolated = isolated_environment().take();
  const auto reading = configuration_reading_environment().take();
  for (const auto* entry : {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_SYSTEM=/dev/null", "GIT_CONFIG_GLOBAL=/dev/null"}) {
    EXPECT_TRUE(has(isolated, entry)) << entry;
    // The reading profile must lack these entries, as they would hide the very system and global
    // files it is there to read.
    EXPECT_FALSE(has(reading, entry)) << entry;
  }
  // What the profiles share: the scrub's two additions, no optional locks, and the C locale, which
  // keeps Git's messages untranslated.
  for (const auto& profile : {isolated, reading}) {
    for (const auto* entry : {"GIT_OPTIONAL_LOCKS=0", "LC_ALL=C", "GIT_ATTR_NOSYSTEM=1", "GIT_NO_LAZY_FETCH=1"}) {
      EXPECT_TRUE(has(profile, entry)) << entry;
    }
  }
}

TEST(GitEnvironment, TheStandardFormPutsEachSettingInOneArgumentBeforeTheFolder) {
  // The setting's value contains a space, an equals sign and a line break, which must reach Git
  // inside one argument without quoting.
  GitSafetyOverrides overrides{.safe_directories = {"/srv/repo", ""},
                               .config_overrides = {{"core.excludesFile", "/a b=c\nd"}},
                               .neutralized_filters = {"filter.lfs"}};
  const auto command = standard_command("/work/folder", overrides, {"rev-parse", "--show-toplevel"});
  // The order is safe directories, configuration overrides, three settings for each neutralized
  // filter, the two fixed settings, then the folder and the subcommand. Git takes -c and -C only
  // ahead of the subcommand.
  const std::vector<std::string> expected{
      "-c",        "safe.directory=/srv/repo", "-c", "safe.directory=",           "-c", "core.excludesFile=/a b=c\nd",
      "-c",        "filter.lfs.clean=",        "-c", "filter.lfs.process=",       "-c", "filter.lfs.required=false",
      "-c",        "core.fsmonitor=false",     "-c", "core.untrackedCache=false", "-C", "/work/folder",
      "rev-parse", "--show-toplevel"};
  EXPECT_EQ(command.program, "git");
  EXPECT_EQ(command.arguments, expected);
  EXPECT_FALSE(command.input);
  // The folder travels as the -C argument, so the child needs no working directory of its own.
  EXPECT_FALSE(command.working_directory);
  EXPECT_EQ(command.output_cap, standard_output_cap);
  // The cap follows from the subcommand: ls-files gets the larger one for listings, where
  // rev-parse above got the standard one.
  EXPECT_EQ(standard_command("/f", {}, {"ls-files", "-z"}).output_cap, listing_output_cap);
  // Without overrides the two fixed settings remain.
  EXPECT_EQ(standard_command("/f", {}, {"status"}).arguments,
            (std::vector<std::string>{"-c", "core.fsmonitor=false", "-c", "core.untrackedCache=false", "-C", "/f",
                                      "status"}));
}

TEST(GitEnvironment, TheOtherFormsCarryOnlyTheirOwnLeadingArguments) {
  GitSafetyOverrides overrides{.safe_directories = {"*"}, .config_overrides = {{"core.eol", "lf"}}};
  // Unlike the standard form, this one does not set core.untrackedCache.
  EXPECT_EQ(attribute_query_command("/r", overrides, {"check-attr"}).arguments,
            (std::vector<std::string>{"-c", "safe.directory=*", "-c", "core.eol=lf", "-c", "core.fsmonitor=false", "-C",
                                      "/r", "check-attr"}));
  // Carries the safe directories alone. The forced settings are left out, since a -c value would
  // show up in the configuration being read.
  EXPECT_EQ(configuration_read_command("/r", {"*"}, {"config"}).arguments,
            (std::vector<std::string>{"-c", "safe.directory=*", "-C", "/r", "config"}));
  const auto protected_read = protected_configuration_read_command("/f", {"config", "--system"});
  EXPECT_EQ(protected_read.arguments, (std::vector<std::string>{"config", "--system"}));
  // With no -c or -C arguments at all, the folder is passed as the working directory instead.
  EXPECT_EQ(protected_read.working_directory, "/f");
  EXPECT_FALSE(has(protected_read.environment, "GIT_CONFIG_GLOBAL=/dev/null"));

  // The repository is described by environment variables rather than by -C: the Git directory and
  // its index are the shadow's, while the work tree and the objects are the real ones. The global
  // configuration is hidden, as in the isolated profile.
  const auto diff = shadow_diff_form("/r", "/tmp/shadow", "/r/.git/objects", overrides, {"diff"});
  EXPECT_EQ(diff.arguments, (std::vector<std::string>{"-c", "safe.directory=*", "-c", "core.eol=lf", "diff"}));
  EXPECT_EQ(diff.working_directory, "/r");
  for (const auto* entry : {"GIT_DIR=/tmp/shadow", "GIT_WORK_TREE=/r", "GIT_INDEX_FILE=/tmp/shadow/index",
                            "GIT_OBJECT_DIRECTORY=/r/.git/objects", "GIT_CONFIG_GLOBAL=/dev/null"}) {
    EXPECT_TRUE(has(diff.environment, entry)) << entry;
  }
}

}  // namespace git_environment_test
}  // namespace vostrek::app_server::environment
