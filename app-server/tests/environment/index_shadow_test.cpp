// The inspection's private copy of the index, over index files written by
// real Git: what the copy says of itself, and that listing it answers as
// Git's own expanding listing would.
#include "app_server/environment/change_summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/git.h"
#include "testing/temp_dir.h"

namespace vostrek::app_server::environment {
namespace index_shadow_test {

namespace fs = std::filesystem;
using app_server::testing::git;
using namespace std::chrono_literals;

// The names used here contain folders, so these are made first. The file is closed when the
// statement ends, before Git is run on it.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Reads the file unchanged, zero bytes included. A file that cannot be opened gives an empty
// string, which read_index_facts refuses.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Some names long enough to need their own padding, one file per directory.
fs::path committed_repository(const fs::path& repo, const std::vector<std::string>& init) {
  fs::create_directories(repo);
  std::vector<std::string> arguments{"init", "-q", "-b", "main"};
  // Extra options go to init because the object format has to be chosen when the repository is
  // created.
  arguments.insert(arguments.end(), init.begin(), init.end());
  git(repo, arguments);
  for (const char* name : {"kept/a.txt", "kept/deeper/b.txt", "away/c.txt", "away/far/d-with-a-longer-name.txt",
                           "also-away/e.txt", "top.txt"}) {
    // Each file holds its own name, so no two share a blob.
    write_file(repo / name, std::string(name) + "\n");
  }
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "start"});
  return repo;
}

TEST(IndexShadow, TheIndexNamesItsSharedIndexAndSaysWhenItIsSparse) {
  vostrek::testing::TempDir dir{"index-facts", vostrek::testing::TempDir::Medium::disk};
  const fs::path root = fs::canonical(dir.path);
  struct Case {
    std::string name;
    std::vector<std::string> init;
    // Git commands run in order after the commit, to bring the index into the form under test.
    std::vector<std::vector<std::string>> then;
    bool split;
    bool sparse;
  };
  // Covers index versions 2 to 4, split and sparse indexes, two of the combinations with version
  // 4, and the longer hash. A split index must report a shared index and a sparse one must set the
  // flag; no case has both.
  const std::vector<Case> cases{
      {"v2", {}, {}, false, false},
      // An intent-to-add entry carries the extended flags of version 3.
      {"v3", {}, {{"update-index", "--index-version", "3"}, {"add", "-N", "later.txt"}}, false, false},
      {"v4", {}, {{"update-index", "--index-version", "4"}}, false, false},
      {"split", {}, {{"update-index", "--split-index"}}, true, false},
      {"split-v4", {}, {{"update-index", "--index-version", "4"}, {"update-index", "--split-index"}}, true, false},
      {"sparse", {}, {{"sparse-checkout", "set", "--sparse-index", "kept"}}, false, true},
      {"sparse-v4",
       {},
       {{"sparse-checkout", "set", "--sparse-index", "kept"}, {"update-index", "--index-version", "4"}},
       false,
       true},
      {"sha256-split", {"--object-format=sha256"}, {{"update-index", "--split-index"}}, true, false},
  };
  for (const auto& c : cases) {
    // Adds the case's name to failure messages, since the assertions below are the same for each
    // case.
    SCOPED_TRACE(c.name);
    const fs::path repo = committed_repository(root / c.name, c.init);
    // Stays untracked except in the v3 case, whose add -N needs the file to exist.
    write_file(repo / "later.txt", "later\n");
    for (const auto& arguments : c.then) git(repo, arguments);
    // The size of an object id in bytes, taken from the start of the case's name: 32 for SHA-256
    // and 20 for SHA-1. The parser is told the size by its caller.
    const std::size_t hash_size = c.name.starts_with("sha256") ? 32 : 20;
    const auto facts = read_index_facts(bytes_of(repo / ".git/index"), hash_size);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->sparse, c.sparse);
    if (c.split) {
      const std::string path = git(repo, {"rev-parse", "--shared-index-path"});
      // Git prints a path and a line break, while the facts hold a bare file name, so the last
      // character and the folders are cut off before comparing.
      EXPECT_EQ(facts->shared_index_name, fs::path(path.substr(0, path.size() - 1)).filename().string());
    } else {
      EXPECT_EQ(facts->shared_index_name, "");
    }
  }
  // Bytes that are no index, or are cut short, are refused.
  const std::string whole = bytes_of(root / "split/.git/index");
  // Four kinds of damage: no bytes at all, a wrong signature in front of an intact rest, only the
  // first 40 bytes, and the last 30 bytes missing. Those 30 are more than the 20-byte checksum at
  // the end, so the cut reaches into the data before it.
  for (const std::string& bytes : {std::string(), std::string("DIRX") + whole.substr(4), whole.substr(0, 40),
                                   whole.substr(0, whole.size() - 30)}) {
    EXPECT_FALSE(read_index_facts(bytes, 20)) << bytes.size();
  }
}

TEST(IndexShadow, ASparseIndexIsListedWholeAndItsRepositoryIsNotTouched) {
  vostrek::testing::TempDir dir{"index-shadow", vostrek::testing::TempDir::Medium::disk};
  const fs::path root = fs::canonical(dir.path);
  const fs::path repo = committed_repository(root / "repo", {});
  git(repo, {"sparse-checkout", "set", "--sparse-index", "kept"});
  // The attributes are written and added before the times are recorded, so these changes to the
  // repository do not count against the inspection.
  write_file(repo / ".gitattributes", "*.txt filter=mark\n");
  git(repo, {"add", ".gitattributes"});
  // Marking the driver as required is enough for the filter to be reported; no clean command is
  // configured.
  git(repo, {"config", "filter.mark.required", "true"});
  // One line per path below .git with its modification time, so a file that is added, removed or
  // rewritten makes the lists differ. Sorting is needed because directory iteration has no fixed
  // order.
  const auto times_before = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(repo / ".git")) {
      out.push_back(entry.path().string() + " " +
                    std::to_string(fs::last_write_time(entry.path()).time_since_epoch().count()));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = times_before();

  GitSafetyOverrides overrides;
  // The shadow is built and queried between the two recordings of the times; both tracked_entries
  // and the filter check work on it.
  auto shadow = IndexShadow::create(repo.string(), overrides, Clock::now() + 20s);
  ASSERT_TRUE(shadow) << shadow.error().display();
  EXPECT_TRUE(shadow->sparse());
  auto entries = tracked_entries(*shadow, Clock::now() + 20s, gitlink_listing_texts);
  ASSERT_TRUE(entries) << entries.error().display();
  // The filter named at the root applies to files outside the cone too.
  auto filtered = has_applied_transform_filter(*shadow, Clock::now() + 20s);
  ASSERT_TRUE(filtered) << filtered.error().display();
  EXPECT_TRUE(*filtered);
  // Has to come before the plain ls-files below, which may write to the repository itself.
  EXPECT_EQ(times_before(), before);

  // Git's own listing expands the index (and may touch the repository).
  const std::string listed = git(repo, {"ls-files", "--stage", "-z"});
  std::string ours;
  for (const auto& entry : *entries) ours += entry.mode + " " + entry.path + '\0';
  std::string theirs;
  // A view into listed, which must stay alive while the loop moves through it.
  std::string_view rest = listed;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const auto record = rest.substr(0, end);
    // A record is the mode, the object id and the stage, then a tab and the path. Keeping what
    // precedes the first space and what follows the tab gives the same "mode path" form as ours.
    theirs += std::string(record.substr(0, record.find(' '))) + " " +
              std::string(record.substr(record.find('\t') + 1)) + '\0';
    // Skips the zero byte as well. With -z each record ends in one, so the search above finds it
    // until the view is empty.
    rest.remove_prefix(end + 1);
  }
  // Compares the order of the entries too, not just the set.
  EXPECT_EQ(ours, theirs);
  // Keeps two equally empty listings from passing. Seven files are tracked: six from
  // committed_repository and .gitattributes.
  EXPECT_GT(std::count(ours.begin(), ours.end(), '\0'), 4);
}

}  // namespace index_shadow_test
}  // namespace vostrek::app_server::environment
