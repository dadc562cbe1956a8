// Reading Git's numstat output and the submodule mode.
#include "app_server/environment/change_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vostrek::app_server::environment {
namespace change_summary_test {

using namespace std::string_literals;

TEST(ChangeSummary, NumstatCountsAreUnsignedDecimalsOrTheUncountedMark) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> count;
  };
  // A lone dash reads as 0, but a dash before anything else is refused. One leading plus is
  // allowed. The largest value is 2^64 - 1, and one more is no count at all instead of wrapping to
  // 0. Blanks are not trimmed.
  const std::vector<Case> cases{
      {"-", 0},
      {"0", 0},
      {"12", 12},
      {"+7", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-3", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"++3", std::nullopt},
      {"--", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_numstat_count(c.text), c.count) << "'" << c.text << "'";
}

TEST(ChangeSummary, PathsCountOnceOverBothDiffsWhileTheirLinesAddUp) {
  struct Case {
    std::string name;
    std::string staged;
    std::string unstaged;
    std::optional<EnvironmentChanges> changes;
  };
  // The s suffix keeps the NUL bytes, at which a plain literal would end. In the "two files" case
  // the literal is split after \0, since \02 would be read as one octal escape. A rename has an
  // empty path field, then the source and the destination: 3 and 1 added to new make 4 lines on
  // one path. The overflow arises only in the sum over both diffs.
  const std::vector<Case> cases{
      {"both empty", "", "", EnvironmentChanges{}},
      {"one file in both", "1\t0\ta.txt\0"s, "2\t1\ta.txt\0"s, EnvironmentChanges{1, 3, 1, 0}},
      {"binary", "-\t-\timage.png\0"s, "", EnvironmentChanges{1, 0, 0, 0}},
      {"rename counts its destination", "3\t1\t\0old\0new\0"s, "1\t1\tnew\0"s, EnvironmentChanges{1, 4, 2, 0}},
      {"two files",
       "1\t1\ta\0"s
       "2\t2\tb\0"s,
       "", EnvironmentChanges{2, 3, 3, 0}},
      {"not NUL-terminated", "1\t0\ta", "", std::nullopt},
      {"missing tab", "10 a\0"s, "", std::nullopt},
      {"bad count", "x\t0\ta\0"s, "", std::nullopt},
      {"empty record", "\0"s, "", std::nullopt},
      {"rename without source", "1\t1\t\0\0new\0"s, "", std::nullopt},
      {"rename without destination", "1\t1\t\0old\0"s, "", std::nullopt},
      {"overflow", "18446744073709551615\t0\ta\0"s, "1\t0\tb\0"s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_numstat_changes(c.staged, c.unstaged), c.changes) << c.name;
}

// With no setting the mode is none. Key and value are both matched without regard to case, and a
// later entry replaces an earlier one: all followed by dirty no longer ignores all submodules.
// Other keys are passed over.
TEST(ChangeSummary, TheSubmoduleModeIsTheLastSettingInAnyLetterCase) {
  EXPECT_EQ(effective_ignore_submodules({}), "none");
  EXPECT_FALSE(ignores_all_submodules({}));
  EXPECT_TRUE(ignores_all_submodules({{"diff.ignoresubmodules", "ALL"}}));
  EXPECT_FALSE(ignores_all_submodules({{"diff.ignoreSubmodules", "all"}, {"DIFF.IGNORESUBMODULES", "dirty"}}));
  EXPECT_EQ(effective_ignore_submodules({{"core.eol", "lf"}, {"diff.ignoreSubmodules", "untracked"}}), "untracked");
}

}  // namespace change_summary_test
}  // namespace vostrek::app_server::environment
