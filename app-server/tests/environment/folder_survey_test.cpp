// The inspection sequence over real repositories built with real Git in
// temporary folders.
#include "app_server/environment/folder_survey.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/git.h"
#include "testing/temp_dir.h"

namespace vostrek::app_server::environment {
namespace inspection_test {

namespace fs = std::filesystem;
using app_server::testing::git;
using namespace std::chrono_literals;

// Creates the parent folders, then replaces the whole file. The stream is a temporary that closes
// at the end of the statement, so the bytes are written out before a following Git command reads
// them.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The snapshot's JSON without its time stamp.
std::string json_of(EnvironmentSnapshot snapshot) {
  // A fixed stamp lets the tests compare the whole JSON text. The snapshot was passed by value, so
  // the caller's copy keeps its real time.
  snapshot.observed_at = "T";
  return write_snapshot_json(snapshot);
}

// The branch and the changes go in as raw JSON, so a caller passes a branch with its quotes, while
// the label gets its quotes here and is not escaped. The detached flag follows from the branch:
// "null" gives "branch":null,"detached":true, and a quoted name gives false.
std::string git_json(std::string_view label, std::string_view branch, std::string_view changes) {
  return R"({"kind":"git","worktreeLabel":")" + std::string(label) + R"(","branch":)" + std::string(branch) +
         R"(,"detached":)" + (branch == "null" ? "true" : "false") + R"(,"changes":)" + std::string(changes) +
         R"(,"observedAt":"T"})";
}

class Inspection : public ::testing::Test {
 protected:
  // Twenty seconds leave room for a slow machine; the test of the large repository calls
  // inspect_folder itself to set a tighter deadline.
  EnvironmentSnapshot inspect(const fs::path& folder, std::string label = "Project") {
    return inspect_folder(folder.string(), label, Clock::now() + 20s);
  }

  // A repository "repo" on branch main with one commit of a.txt (two lines)
  // and a .gitignore for ignored.txt.
  fs::path make_repository() {
    const fs::path repo = root / "repo";
    fs::create_directories(repo);
    // Naming the branch keeps the expected JSON independent of the default branch configured on
    // the machine.
    git(repo, {"init", "-q", "-b", "main"});
    write(repo / "a.txt", "one\ntwo\n");
    // Committed with the rest, so the ignore file does not itself appear as an untracked file in
    // the counts.
    write(repo / ".gitignore", "ignored.txt\n");
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "start"});
    return repo;
  }

  // Must stay above root, whose initializer reads dir.path: members are initialized in the order
  // they are declared.
  vostrek::testing::TempDir dir{"inspection", vostrek::testing::TempDir::Medium::disk};
  // Resolves links in the temporary path, so a link met by an inspection is one that the test made
  // itself.
  fs::path root = fs::canonical(dir.path);
};

TEST_F(Inspection, APlainFolderIsAFolderSnapshotWithItsName) {
  fs::create_directories(root / "notes");
  EXPECT_EQ(json_of(inspect(root / "notes")),
            R"({"kind":"folder","worktreeLabel":"notes","branch":null,"detached":false,)"
            R"("changes":{"trackedFiles":0,"additions":0,"deletions":0,"untrackedFiles":0},"observedAt":"T"})");
}

TEST_F(Inspection, StagedUnstagedUntrackedAndIgnoredFilesAreCountedExactly) {
  const auto repo = make_repository();
  write(repo / "new.txt", "fresh\n");
  // Staged but not committed, so the file counts as a tracked change with one added line.
  git(repo, {"add", "new.txt"});
  write(repo / "a.txt", "one\nTWO\n");
  write(repo / "untracked.txt", "u\n");
  write(repo / "ignored.txt", "i\n");
  // The staged new.txt adds one line, and the unstaged edit of a.txt replaces "two" with "TWO",
  // one addition and one deletion. That makes 2 tracked files, +2 and -1. Only untracked.txt is
  // untracked, as ignored.txt matches .gitignore.
  const std::string counts = R"({"trackedFiles":2,"additions":2,"deletions":1,"untrackedFiles":1})";
  EXPECT_EQ(json_of(inspect(repo)), git_json("repo", R"("main")", counts));
  // A subfolder is labelled with its repository's root.
  fs::create_directories(repo / "sub");
  // The counts are the same as from the root, so they cover the whole repository. The empty
  // subfolder adds nothing, because Git does not track or list empty directories.
  EXPECT_EQ(json_of(inspect(repo / "sub")), git_json("repo", R"("main")", counts));
}

TEST_F(Inspection, AnEditInTheSecondOfTheLastIndexWriteIsCounted) {
  const auto repo = make_repository();
  // The index and the entry of a.txt share one modification time, so only
  // a content comparison still sees a same-size edit.
  const auto at = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(repo / "a.txt", at);
  // Adding the unchanged file again refreshes its index entry with the time just set.
  git(repo, {"add", "a.txt"});
  fs::last_write_time(repo / ".git/index", at);
  // The new text has the same eight bytes in length as the committed one, so size cannot give the
  // edit away.
  write(repo / "a.txt", "one\nTWO\n");
  // Has to follow the write, which gives the file a new modification time and with it a visible
  // difference from the index entry.
  fs::last_write_time(repo / "a.txt", at);
  EXPECT_EQ(json_of(inspect(repo)),
            git_json("repo", R"("main")", R"({"trackedFiles":1,"additions":1,"deletions":1,"untrackedFiles":0})"));
}

TEST_F(Inspection, ADetachedHeadHasNoBranch) {
  const auto repo = make_repository();
  // Detaches at the commit already checked out, so the branch is the one thing that changes and
  // the counts stay at zero.
  git(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(json_of(inspect(repo)),
            git_json("repo", "null", R"({"trackedFiles":0,"additions":0,"deletions":0,"untrackedFiles":0})"));
}

TEST_F(Inspection, AnUnbornBranchIsCountedAgainstTheEmptyTree) {
  // The empty tree has a different object id under each hash, so one id could not serve both
  // repositories.
  for (const char* format : {"sha1", "sha256"}) {
    const fs::path repo = root / format;
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "trunk", std::string("--object-format=") + format});
    write(repo / "first.txt", "a\nb\nc\n");
    git(repo, {"add", "first.txt"});
    // With no commit to compare to, all three lines of the staged file are additions. The label is
    // the name of the folder, here the object format.
    EXPECT_EQ(json_of(inspect(repo)),
              git_json(format, R"("trunk")", R"({"trackedFiles":1,"additions":3,"deletions":0,"untrackedFiles":0})"))
        << format;
  }
}

TEST_F(Inspection, AContentFilterThatAppliesMakesCountsUnavailable) {
  const auto repo = make_repository();
  write(repo / ".gitattributes", "*.txt filter=demo\n");
  // The command cat would pass the contents through unchanged; the inspection refuses because a
  // filter is configured for the files, whatever its effect.
  git(repo, {"config", "filter.demo.clean", "cat"});
  const auto snapshot = inspect(repo);
  ASSERT_TRUE(snapshot.unavailable_reason) << json_of(snapshot);
  EXPECT_EQ(snapshot.unavailable_reason->code, "unsupported_filter");
  // Even a refused inspection carries the repository's name here, not the "Project" passed in.
  EXPECT_EQ(snapshot.worktree_label, "repo");
  // A driver named but not configured changes nothing.
  git(repo, {"config", "--unset", "filter.demo.clean"});
  EXPECT_EQ(inspect(repo).kind, SnapshotKind::git);
}

TEST_F(Inspection, AnInitializedSubmoduleIsRefusedUnlessAllSubmodulesAreIgnored) {
  const auto inner = make_repository();
  const fs::path outer = root / "outer";
  fs::create_directories(outer);
  git(outer, {"init", "-q", "-b", "main"});
  // Git blocks the file transport for submodule clones by default, so it is allowed for this one
  // command. The add also clones and checks out lib, which makes the submodule an initialized one.
  git(outer, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.string(), "lib"});
  // With the submodule committed the outer repository has no changes, so the zero counts below are
  // exact.
  git(outer, {"commit", "-q", "-m", "with lib"});
  const auto refused = inspect(outer);
  ASSERT_TRUE(refused.unavailable_reason) << json_of(refused);
  EXPECT_EQ(refused.unavailable_reason->code, "unsupported_submodule");
  git(outer, {"config", "diff.ignoreSubmodules", "all"});
  EXPECT_EQ(json_of(inspect(outer)),
            git_json("outer", R"("main")", R"({"trackedFiles":0,"additions":0,"deletions":0,"untrackedFiles":0})"));
}

TEST_F(Inspection, AMissingFolderOrALinkInItsPlaceIsRefusedWithTheProjectsName) {
  const auto repo = make_repository();
  auto missing = inspect(root / "gone", "Site");
  ASSERT_TRUE(missing.unavailable_reason);
  EXPECT_EQ(missing.unavailable_reason->code, "path_unavailable");
  EXPECT_EQ(missing.worktree_label, "Site");
  // The link leads to a valid repository, so the refusal comes from the link itself and not from
  // what it points to.
  fs::create_symlink(repo, root / "link");
  auto linked = inspect(root / "link", "Site");
  ASSERT_TRUE(linked.unavailable_reason);
  EXPECT_EQ(linked.unavailable_reason->code, "path_retargeted");
  // An ordinary file in the folder's place gets the same code as a missing folder, not the code
  // for a link.
  write(root / "file", "x");
  EXPECT_EQ(inspect(root / "file", "Site").unavailable_reason->code, "path_unavailable");
}

TEST_F(Inspection, ARepositoryOfFiveThousandTrackedFilesIsInspected) {
  const fs::path repo = root / "large";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  // Spreads the files over 50 folders of 100 each by the remainder: file 0 lands in d0, file 51 in
  // d1.
  for (int i = 0; i < 5000; ++i) write(repo / ("d" + std::to_string(i % 50)) / ("file-" + std::to_string(i)), "x\n");
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "many"});
  write(repo / "d0" / "file-0", "y\n");
  // The two seconds are part of what is tested: a timeout would not give the counts expected
  // below.
  const auto snapshot = inspect_folder(repo.string(), "Project", Clock::now() + 2s);
  EXPECT_EQ(json_of(snapshot),
            git_json("large", R"("main")", R"({"trackedFiles":1,"additions":1,"deletions":1,"untrackedFiles":0})"));
}

}  // namespace inspection_test
}  // namespace vostrek::app_server::environment
