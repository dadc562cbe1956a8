// The content-filter attribute query hands Git every tracked path on its
// standard input in one call. Git's answers must be those of the form with
// the paths as arguments, in batches of at most 128 within the argument
// budget; a real repository with awkward paths and every kind of attribute
// source holds the two against each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/environment/change_summary.h"
#include "app_server/environment/git_environment.h"
#include "app_server/environment/git_runner.h"
#include "fixtures/git.h"
#include "testing/temp_dir.h"

namespace vostrek::app_server::environment {
namespace attribute_query_test {

namespace fs = std::filesystem;
using app_server::testing::git;
using namespace std::chrono_literals;

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> split_at_nul(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    const auto end = bytes.find('\0');
    out.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return out;
}

// The paths as arguments: batches of at most 128 paths whose weights (twice
// the length plus 3) stay within 27648 less twice the root's length.
std::string batched_answers(const std::string& root, const GitSafetyOverrides& overrides,
                            const std::vector<std::string>& paths) {
  const std::size_t budget = 27648 - 2 * root.size();
  std::string answers;
  std::size_t at = 0;
  while (at < paths.size()) {
    std::vector<std::string> arguments{"check-attr", "-z", "filter", "--"};
    std::size_t weight = 0;
    std::size_t count = 0;
    while (at < paths.size() && count < 128 && weight + 2 * paths[at].size() + 3 <= budget) {
      weight += 2 * paths[at].size() + 3;
      arguments.push_back(paths[at]);
      ++at;
      ++count;
    }
    EXPECT_GT(count, 0u) << "a path beyond the budget";
    if (count == 0) break;
    auto answered = run_prepared_command(attribute_query_command(root, overrides, arguments), 10s);
    EXPECT_TRUE(answered && answered->success) << (answered ? answered->stderr_bytes : answered.error().display());
    if (!answered) break;
    answers += answered->stdout_bytes;
  }
  return answers;
}

std::string streamed_answers(const std::string& root, const GitSafetyOverrides& overrides, std::string listing) {
  PreparedCommand query = attribute_query_command(root, overrides, {"check-attr", "--stdin", "-z", "filter"});
  query.input = std::move(listing);
  query.output_cap = listing_output_cap;
  auto answered = run_prepared_command(query, 10s);
  EXPECT_TRUE(answered && answered->success) << (answered ? answered->stderr_bytes : answered.error().display());
  return answered ? answered->stdout_bytes : std::string();
}

TEST(AttributeQuery, PathsOnStandardInputAnswerAsBatchesOfArguments) {
  vostrek::testing::TempDir dir{"attribute-query", vostrek::testing::TempDir::Medium::disk};
  const fs::path repo = fs::canonical(dir.path) / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  // Every source of attributes: the root file with a macro, a nested file,
  // the repository's own info/attributes and core.attributesFile.
  write(repo / ".gitattributes",
        "[attr]squeeze filter=viamacro\n"
        "*.txt filter=plain\n*.bin -filter\nodd* !filter\ndocs/** filter\n*.mac squeeze\n\"quoted name.q\" "
        "filter=quoted\n");
  write(repo / "sub/.gitattributes", "*.txt filter=nested\n");
  write(repo / ".git/info/attributes", "chosen.dat filter=info\n");
  write(repo / "global-attributes", "*.glob filter=global\n");
  git(repo, {"config", "core.attributesFile", (repo / "global-attributes").string()});
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("bulk/f" + std::to_string(i) + (i % 3 == 0 ? ".txt" : ".dat"));
  for (const char* name : {"with space.txt", "tab\tname.txt", "new\nline.txt", "\xc3\xbcnicode.txt", "-dash.txt",
                           "sub/a.txt", "sub/deeper/b.txt", "docs/x/y.md", "odd1", "a.bin", "b.mac", "chosen.dat",
                           "quote\"d.txt", "back\\slash.txt", "quoted name.q", "c.glob", "plain"}) {
    names.emplace_back(name);
  }
  // A few long paths, so that the budget and not the count closes a batch.
  for (int i = 0; i < 20; ++i) {
    const std::string segment(200, static_cast<char>('a' + i));
    names.push_back("long/" + segment + "/" + segment + "/" + segment + "/" + segment + ".txt");
  }
  for (const auto& name : names) write(repo / name, "x\n");
  git(repo, {"add", "-A"});

  GitSafetyOverrides overrides;
  overrides.config_overrides = {{"core.attributesFile", (repo / "global-attributes").string()}};
  const std::string root = repo.string();
  auto listed = run_git(root, {"ls-files", "-z"}, overrides, Clock::now() + 10s);
  ASSERT_TRUE(listed && listed->success);
  const auto paths = split_at_nul(std::string_view(listed->stdout_bytes).substr(0, listed->stdout_bytes.size() - 1));
  ASSERT_EQ(paths.size(), names.size() + 3);  // and the three attribute files

  const std::string streamed = streamed_answers(root, overrides, listed->stdout_bytes);
  EXPECT_EQ(streamed, batched_answers(root, overrides, paths));
  const auto fields = split_at_nul(std::string_view(streamed).substr(0, streamed.size() - 1));
  ASSERT_EQ(fields.size(), 3 * paths.size());
  std::vector<std::string> values;
  for (std::size_t at = 0; at < fields.size(); at += 3) {
    EXPECT_EQ(fields[at], paths[at / 3]);
    EXPECT_EQ(fields[at + 1], "filter");
    values.push_back(fields[at + 2]);
  }
  for (const char* value : {"viamacro", "plain", "unset", "unspecified", "set", "nested", "info", "global", "quoted"}) {
    EXPECT_NE(std::find(values.begin(), values.end(), value), values.end()) << value;
  }

  // A driver named only by the repository's info/attributes, for one path
  // among hundreds, is found once configured.
  auto shadow = IndexShadow::create(root, overrides, Clock::now() + 10s);
  ASSERT_TRUE(shadow) << shadow.error().display();
  auto none = has_applied_transform_filter(*shadow, Clock::now() + 10s);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);
  git(repo, {"config", "filter.info.clean", "cat"});
  auto found = has_applied_transform_filter(*shadow, Clock::now() + 10s);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_TRUE(*found);
}

}  // namespace attribute_query_test
}  // namespace vostrek::app_server::environment
