// The snapshot record as the interface reads it.
#include "app_server/environment/snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vostrek::app_server::environment {
namespace snapshot_test {

// The JSON with "observedAt" replaced by "T".
std::string without_time(EnvironmentSnapshot snapshot) {
  // The snapshot arrives by value, so the caller's record keeps its own time. With a constant in
  // its place the whole JSON text can be compared exactly, although the factories are called at a
  // different moment in each run.
  snapshot.observed_at = "T";
  return write_snapshot_json(snapshot);
}

TEST(EnvironmentSnapshotRecord, EveryKindIsWrittenInItsFixedShape) {
  EXPECT_EQ(without_time(EnvironmentSnapshot::folder("notes")),
            R"({"kind":"folder","worktreeLabel":"notes","branch":null,"detached":false,)"
            R"("changes":{"trackedFiles":0,"additions":0,"deletions":0,"untrackedFiles":0},"observedAt":"T"})");
  // The four counts 2, 2, 1, 1 come out under "changes". For a folder all four are 0, and the
  // branch is null rather than left out.
  EXPECT_EQ(without_time(EnvironmentSnapshot::git("repo", "main", false, {2, 2, 1, 1})),
            R"({"kind":"git","worktreeLabel":"repo","branch":"main","detached":false,)"
            R"("changes":{"trackedFiles":2,"additions":2,"deletions":1,"untrackedFiles":1},"observedAt":"T"})");
  // The reason object closes the record of this kind. The folder and Git records above leave
  // "unavailableReason" out altogether instead of writing null.
  EXPECT_EQ(without_time(EnvironmentSnapshot::inspection_capacity("Site")),
            R"({"kind":"unavailable","worktreeLabel":"Site","branch":null,"detached":false,)"
            R"("changes":{"trackedFiles":0,"additions":0,"deletions":0,"untrackedFiles":0},"observedAt":"T",)"
            R"("unavailableReason":{"code":"inspection_capacity",)"
            R"("message":"Project context inspection is busy. Try again shortly."}})");
}

TEST(EnvironmentSnapshotRecord, GitErrorsMapToTheirReasonCodes) {
  struct Case {
    GitRunError error;
    std::string code;
    std::string message;
  };
  // The process detail is carried into the message where there is one: 1500 ms reads as "1.5s",
  // and a count of 3 stuck cleanups is named. A busy cleanup shares the code "inspection_capacity"
  // with the factory of that name but has a different message, so the code alone does not tell the
  // two apart.
  const std::vector<Case> cases{
      {GitRunError::spawn_failed("No such file or directory"), "git_unavailable",
       "Git is not installed or could not be started: No such file or directory"},
      {GitRunError::timed_out(std::chrono::milliseconds(1500)), "git_timeout",
       "Git inspection exceeded its 1.5s timeout"},
      {GitRunError::output_too_large(), "git_output_too_large",
       "Git inspection produced more output than Vostrek will accept"},
      {GitRunError::read_failed("Git returned malformed tracked paths"), "git_output_failed",
       "Git inspection failed while reading process output: Git returned malformed tracked paths"},
      {GitRunError::cleanup_busy(3), "inspection_capacity",
       "Git inspection cleanup capacity is busy (3 stuck cleanups)"},
      {GitRunError::unsupported_filter(), "unsupported_filter",
       "Exact Git change counts are unavailable because a content filter applies"},
      {GitRunError::unsupported_submodule(), "unsupported_submodule",
       "Exact Git change counts are unavailable for initialized submodules"},
  };
  for (const auto& c : cases) {
    const auto snapshot = EnvironmentSnapshot::unavailable_from_error("label", c.error);
    // The next two checks dereference the optional, so the test must stop here when it is empty.
    ASSERT_TRUE(snapshot.unavailable_reason);
    EXPECT_EQ(snapshot.unavailable_reason->code, c.code);
    EXPECT_EQ(snapshot.unavailable_reason->message, c.message);
  }
}

TEST(EnvironmentSnapshotRecord, ObservedAtIsUtcWithAFractionOnlyWhenThereIsOne) {
  // Seconds since 1970 come first, nanoseconds second. Trailing zeros of the fraction are dropped,
  // so 250000000 gives ".25", while 1 needs all nine digits. 253402300800 is the first second of
  // the year 10000, which no four-digit year can show, and it falls back to the epoch.
  EXPECT_EQ(format_observed_at(1741064767, 0), "2025-03-04T05:06:07Z");
  EXPECT_EQ(format_observed_at(1741064767, 250000000), "2025-03-04T05:06:07.25Z");
  EXPECT_EQ(format_observed_at(1741064767, 1), "2025-03-04T05:06:07.000000001Z");
  EXPECT_EQ(format_observed_at(253402300800, 0), "1970-01-01T00:00:00Z");
  // This one reads the real clock, so just the UTC suffix can be predicted.
  EXPECT_TRUE(observed_at().ends_with("Z"));
}

TEST(EnvironmentSnapshotRecord, TheLabelIsTheLastComponentOrTheFallback) {
  struct Case {
    std::string path;
    std::string label;
  };
  // A trailing "/" or "/." does not hide the name before it. The root, a path ending in ".." and
  // an empty path have no usable last name and take the fallback. The byte 0xff is not valid
  // UTF-8, so it becomes the replacement character EF BF BD, which keeps the label writable as
  // JSON.
  const std::vector<Case> cases{
      {"/work/site", "site"}, {"/work/site/", "site"},  {"/work/site/.", "site"}, {"site", "site"},
      {"/", "Fallback"},      {"/work/..", "Fallback"}, {"", "Fallback"},         {"/work/caf\xff", "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_label(c.path, "Fallback"), c.label) << c.path;
}

}  // namespace snapshot_test
}  // namespace vostrek::app_server::environment
