/*
 * Runs the checkout inspection against real Git repositories built in a temporary folder and
 * compares what it returns or refuses. The fixture drives each coroutine to its end on a private
 * io_context, and small wrappers turn the result into a value or into the refusal text that the
 * case tables compare. Where Git has to misbehave, the program in GitOptions is replaced by a
 * shell script that can answer one subcommand itself and hand the others to the real Git. Tests
 * outside the fixture cover the reading of expected checkouts, the error texts, the command's
 * environment and the search for a ".git" entry.
 */
#include "app_server/environment/work_context.h"

#include <boost/asio/awaitable.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/async/blocking_pool.h"
#include "support/json/record.h"
#include "testing/coroutines.h"
#include "testing/temp_dir.h"
#include "fixtures/git.h"

namespace environment_work_context_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = vostrek::json;
namespace process = vostrek::process;
using namespace std::chrono_literals;
using vostrek::app_server::environment::EnvironmentError;
using vostrek::app_server::environment::GitIdentity;
using vostrek::app_server::environment::GitOptions;
using vostrek::app_server::product::CheckoutContext;
using vostrek::app_server::product::ExpectedCheckout;
using vostrek::testing::TempDir;

namespace environment = vostrek::app_server::environment;
namespace product = vostrek::app_server::product;

// Git's output without its last line break.
std::string git(const fs::path& folder, std::vector<std::string> arguments) {
  // The fixture function has the same name, so the qualified call is what keeps this from calling
  // itself.
  std::string out = vostrek::app_server::testing::git(folder, std::move(arguments));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The branch is named explicitly, so the result does not depend on the user's default branch
// setting. Without a commit "main" exists in name only and HEAD resolves to nothing. The path
// returned is canonical because the inspection reports canonical paths, and the temporary folder
// may itself lie behind a symbolic link.
fs::path make_repository(const fs::path& folder, bool with_commit = true) {
  fs::create_directories(folder);
  git(folder, {"init", "-q", "-b", "main"});
  if (with_commit) git(folder, {"commit", "-q", "--allow-empty", "-m", "first"});
  return fs::canonical(folder);
}

void write_script(const fs::path& path, const std::string& body) {
  // The stream is a temporary that closes at the end of this statement. The script must be closed
  // before it is run, since a file still open for writing can be refused for execution.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  // The owner's execute bit is needed to start the file as a program.
  fs::permissions(path, fs::perms::owner_all);
}

// Gives the bare text of an invalid input, where display would put "invalid input: " in front.
// Other errors have no such text and are shown through display.
std::string message(const EnvironmentError& error) {
  if (const auto* invalid = error.get_if<EnvironmentError::InvalidInput>()) return invalid->text;
  return error.display();
}

class WorkContext : public ::testing::Test {
 protected:
  // Runs one operation to completion and hands back its result. The optional lets T be a type
  // without a default constructor. The coroutine refers to locals of this call, which works
  // because run returns when no work is left, before they go out of scope.
  template <class T>
  T wait(asio::awaitable<T> operation) {
    asio::io_context io;
    std::optional<T> result;
    vostrek::testing::spawn(io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(operation)); });
    io.run();
    return std::move(*result);
  }

  // An empty result means that the folder has no checkout. A failed inspection is empty too, but
  // it has then already been recorded as a test failure, so a test expecting nullopt cannot pass
  // on an error.
  std::optional<GitIdentity> identity(const fs::path& folder, GitOptions options = {}) {
    auto found = wait(environment::git_identity(pool, folder, std::move(options)));
    if (!found) {
      ADD_FAILURE() << "git_identity failed: " << found.error().display();
      return std::nullopt;
    }
    return *found;
  }
  // The refusal's text; "ok" when there is none.
  std::string identity_refusal(const fs::path& folder, GitOptions options = {}) {
    // A folder without a checkout also counts as "ok" here: the result then holds a value, an
    // empty optional, and not an error.
    const auto found = wait(environment::git_identity(pool, folder, std::move(options)));
    return found ? "ok" : message(found.error());
  }

  // Follows the same rule as identity: an error is recorded as a failure before the empty value is
  // returned.
  std::optional<CheckoutContext> context(const fs::path& folder, GitOptions options = {}) {
    auto found = wait(environment::checkout_context(pool, folder, std::move(options)));
    if (!found) {
      ADD_FAILURE() << "checkout_context failed: " << found.error().display();
      return std::nullopt;
    }
    return *found;
  }
  std::string context_refusal(const fs::path& folder, GitOptions options = {}) {
    // As with identity_refusal, "ok" says that no error came back, not that a checkout was found.
    const auto found = wait(environment::checkout_context(pool, folder, std::move(options)));
    return found ? "ok" : message(found.error());
  }

  // The result is returned whole because the callers look at the kind of error and at what it
  // carries.
  environment::EnvironmentResult<void> verify(const fs::path& folder, ExpectedCheckout expected) {
    return wait(environment::verify_checkout(pool, folder, std::move(expected)));
  }

  // Copies the four members as they stand, so verifying an unchanged checkout against this must
  // succeed. Tests then alter single members to provoke a difference.
  static ExpectedCheckout expected_from(const CheckoutContext& context) {
    return ExpectedCheckout{.repository_identity = context.repository_identity,
                            .checkout_root = context.checkout_root,
                            .branch = context.branch,
                            .commit = context.commit};
  }

  // Members are destroyed in reverse order, so the folder outlives the pool declared after it.
  TempDir dir{"work-context"};
  vostrek::async::BlockingPool pool{2};
};

TEST_F(WorkContext, APlainFolderHasNoCheckoutWithOrWithoutGit) {
  const auto plain = dir / "plain";
  fs::create_directories(plain / "inner");
  // The path lies in the fresh temporary folder, where nothing has this name, so starting it must
  // fail.
  const GitOptions without_git{.program = (dir / "no-git-here").string()};
  // With Git present the answer comes from Git. With the program missing it has to come from the
  // absence of any ".git" above the folder, and that must give no checkout instead of an error.
  for (const auto& options : {GitOptions{}, without_git}) {
    EXPECT_EQ(identity(plain / "inner", options), std::nullopt) << options.program;
    EXPECT_EQ(context(plain, options), std::nullopt) << options.program;
  }
}

TEST_F(WorkContext, ARepositoryWithACommitGivesItsIdentityBranchAndCommit) {
  const auto repository = make_repository(dir / "alpha");
  const std::string commit = git(repository, {"rev-parse", "HEAD"});

  const auto found = identity(repository);
  ASSERT_TRUE(found);
  // The identity is the repository's Git directory, not its working folder. For a main checkout
  // the checkout root and the repository root are the same.
  EXPECT_EQ(found->repository_identity, repository / ".git");
  EXPECT_EQ(found->checkout_root, repository);
  EXPECT_EQ(found->repository_root, repository);
  EXPECT_EQ(found->repository_name, "alpha");

  const auto current = context(repository);
  ASSERT_TRUE(current);
  // Members sorted by name: the text a thread keeps.
  EXPECT_EQ(json::write_text(*current), R"({"branch":"main","checkoutRoot":")" + repository.string() +
                                            R"(","commit":")" + commit + R"(","repositoryIdentity":")" +
                                            (repository / ".git").string() + R"("})");
}

TEST_F(WorkContext, ARepositoryWithoutCommitsHasABranchAndNoCommit) {
  const auto repository = make_repository(dir / "empty", false);
  const auto current = context(repository);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->branch, "main");
  EXPECT_EQ(current->commit, std::nullopt);
  // A missing commit is written as null, so the stored text keeps all its members.
  EXPECT_EQ(json::write_text(*current).find(R"("commit":null)") != std::string::npos, true);
}

TEST_F(WorkContext, ASubfolderBelongsToItsCheckoutsTopLevel) {
  const auto repository = make_repository(dir / "alpha");
  fs::create_directories(repository / "src" / "deep");
  // The folder asked about is two levels below the top, and the answer must name the top.
  const auto found = identity(repository / "src" / "deep");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->checkout_root, repository);
  EXPECT_EQ(found->repository_identity, repository / ".git");
}

TEST_F(WorkContext, ALinkedWorktreeSharesItsRepositorysIdentity) {
  const auto repository = make_repository(dir / "alpha");
  // The worktree gets a branch of its own because Git refuses to check out "main" in two worktrees
  // at once.
  git(repository, {"worktree", "add", "-q", "-b", "feature", (dir / "alpha-feature").string()});
  // The path can be made canonical only after Git has created the folder.
  const auto worktree = fs::canonical(dir / "alpha-feature");

  const auto found = identity(worktree);
  ASSERT_TRUE(found);
  // A linked worktree has a private Git directory below ".git/worktrees". The identity is the
  // common directory instead, so both checkouts count as one repository. The checkout root differs
  // between them, while the repository root and name stay those of the main checkout.
  EXPECT_EQ(found->repository_identity, repository / ".git");
  EXPECT_EQ(found->checkout_root, worktree);
  EXPECT_EQ(found->repository_root, repository);
  EXPECT_EQ(found->repository_name, "alpha");
  const auto current = context(worktree);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->branch, "feature");
  EXPECT_EQ(current->checkout_root, worktree.string());
}

TEST_F(WorkContext, ADetachedHeadHasACommitAndNoBranch) {
  const auto repository = make_repository(dir / "alpha");
  // Detaching leaves HEAD on the same commit and takes away just the branch name.
  git(repository, {"checkout", "-q", "--detach"});
  const auto current = context(repository);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->branch, std::nullopt);
  EXPECT_EQ(current->commit, git(repository, {"rev-parse", "HEAD"}));
}

TEST_F(WorkContext, InheritedGitVariablesDoNotRedirectTheInspection) {
  const auto repository = make_repository(dir / "alpha");
  const auto other = make_repository(dir / "other");
  // Git prefers these two variables to the folder it is run in. If they reached the child process,
  // both inspections below would answer for "other".
  ASSERT_EQ(::setenv("GIT_DIR", (other / ".git").c_str(), 1), 0);
  ASSERT_EQ(::setenv("GIT_WORK_TREE", other.c_str(), 1), 0);
  const auto found = identity(repository);
  // The temporary folder holds two repositories but is not inside one, so an answer here would
  // have to come from the variables.
  const auto plain = identity(dir.path);
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
  // The checks wait until the variables are unset: a failed ASSERT leaves the test at once and
  // would otherwise pass them on to later tests in this process.
  ASSERT_TRUE(found);
  EXPECT_EQ(found->checkout_root, repository);
  EXPECT_EQ(plain, std::nullopt);
}

TEST_F(WorkContext, RefusesWhatIsNotAUsableCheckout) {
  const auto bare = dir / "bare.git";
  // A bare repository has Git data but no working tree, so there is no checkout root to report.
  fs::create_directories(bare);
  git(bare, {"init", "-q", "--bare"});

  // A worktree whose registration is gone: its ".git" file points nowhere.
  const auto repository = make_repository(dir / "alpha");
  git(repository, {"worktree", "add", "-q", "-b", "gone", (dir / "gone").string()});
  // The folder "gone" keeps its ".git" file, which now names a directory that no longer exists.
  fs::remove_all(repository / ".git" / "worktrees" / "gone");

  // A worktree the repository now lists under another path.
  git(repository, {"worktree", "add", "-q", "-b", "moved", (dir / "moved").string()});
  // Git lists a worktree under the path in this file. The folder "moved" still resolves through
  // its own ".git" file, so the repository is found and it is the comparison with the list that
  // refuses it.
  std::ofstream(repository / ".git" / "worktrees" / "moved" / "gitdir")
      << (dir / "elsewhere" / ".git").string() << "\n";

  struct Case {
    std::string name;
    fs::path folder;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"bare repository", bare, "Git repository inspection failed"},
      {"folder that disappeared", dir / "vanished", "Git repository inspection failed"},
      {"worktree without registration", dir / "gone", "Git repository inspection failed"},
      {"worktree listed elsewhere", dir / "moved", "The checkout is no longer registered with Git"},
  };
  for (const auto& c : cases) {
    // Both entry points must refuse with the same text, so a caller sees no difference between
    // asking for the identity and asking for the whole context.
    EXPECT_EQ(identity_refusal(c.folder), c.refusal) << c.name;
    EXPECT_EQ(context_refusal(c.folder), c.refusal) << c.name;
  }
}

TEST_F(WorkContext, WithoutGitAFolderUnderACheckoutCannotBeInspected) {
  const auto repository = make_repository(dir / "alpha");
  fs::create_directories(repository / "src");
  // The link sits directly in the temporary folder, outside the repository, while its target is
  // inside.
  fs::create_directory_symlink(repository / "src", dir / "link");
  const GitOptions without_git{.program = (dir / "no-git-here").string()};
  // Through the link the path as given has no ".git" above it; the
  // canonical path does.
  EXPECT_EQ(identity_refusal(dir / "link", without_git), "Git inspection unavailable: No such file or directory");
  // Here the ".git" entry is in the folder itself. With such a mark present a missing Git is an
  // error and must not pass for a plain folder, unlike in the test without any checkout.
  EXPECT_EQ(identity_refusal(repository, without_git), "Git inspection unavailable: No such file or directory");
}

TEST_F(WorkContext, ARepositoryOfAnotherOwnerIsRefusedByGit) {
  // Changing the owner of a file needs root privileges, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a repository to another user";
  const auto repository = make_repository(dir / "theirs");
  // An owner other than the effective user is what matters here; no account with this id has to
  // exist.
  constexpr uid_t nobody = 65534;
  // The iterator yields what lies below the repository but not the repository folder itself, which
  // is why that one is changed separately afterwards. lchown acts on a symbolic link and not on
  // its target.
  for (const auto& entry : fs::recursive_directory_iterator(repository)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
  }
  ASSERT_EQ(::lchown(repository.c_str(), nobody, nobody), 0);
  // Git refuses to work in a repository owned by someone else, and that refusal must surface as an
  // error even though the folder is a real checkout.
  EXPECT_EQ(identity_refusal(repository), "Git repository inspection failed");
}

TEST_F(WorkContext, AGitCommandThatDoesNotEndInTimeIsKilled) {
  const auto repository = make_repository(dir / "alpha");
  struct Case {
    std::string hanging;  // the Git subcommand that hangs
    bool whole_context;   // checkout_context rather than git_identity
  };
  // The first two subcommands are reached by git_identity. The third belongs to reading the
  // branch, so that case has to ask for the whole context.
  for (const Case& c : {Case{"rev-parse", false}, Case{"worktree", false}, Case{"symbolic-ref", true}}) {
    const auto wrapper = dir / ("git-hanging-" + c.hanging);
    // The command starts with "-C" and the folder, so the subcommand is the script's third
    // argument. The sleep runs as a child of the shell, so ending the shell alone would leave a
    // process behind. Other subcommands replace the script with the real Git.
    write_script(wrapper, "if [ \"$3\" = " + c.hanging + " ]; then sleep 60; fi\nexec git \"$@\"\n");
    const GitOptions hanging{.program = wrapper.string(), .timeout = 300ms};
    const auto started = std::chrono::steady_clock::now();
    const std::string refusal =
        c.whole_context ? context_refusal(repository, hanging) : identity_refusal(repository, hanging);
    EXPECT_EQ(refusal, "Git inspection unavailable: timed out") << c.hanging;
    // The bound lies far above the 300 ms limit, which leaves room for a slow machine, and far
    // below the 60 s sleep, so waiting for the child to end by itself would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.hanging;
  }
}

TEST_F(WorkContext, ReadsGitsAnswerStrictly) {
  const auto repository = make_repository(dir / "alpha");
  const std::string common = (repository / ".git").string();
  const std::string top = repository.string();
  struct Case {
    std::string name;
    std::string rev_parse;  // the script's answer to rev-parse
    std::string refusal;
  };
  // The answer is two lines, first the common Git directory and then the top of the checkout, so
  // no lines and one line give different refusals. The octal escape \377 is a byte that cannot
  // occur in UTF-8. A carriage return before the line end is tolerated. The text "not a git
  // repository" is not believed here, because the folder does have a ".git".
  const std::vector<Case> cases{
      {"no lines", "exit 0", "Git common directory missing"},
      {"one line", "printf '%s\\n' '" + common + "'", "Git checkout missing"},
      {"not UTF-8", "printf '\\377\\n\\377\\n'", "Git paths must be UTF-8"},
      {"a path that does not resolve", "printf '/vanished/.git\\n/vanished\\n'", "No such file or directory"},
      {"carriage returns before line ends", "printf '%s\\r\\n%s\\r\\n' '" + common + "' '" + top + "'", "ok"},
      {"a failure without the marker", "echo 'fatal: something else' >&2; exit 128",
       "Git repository inspection failed"},
      {"the marker inside a checkout", "echo 'fatal: not a git repository' >&2; exit 128",
       "Git repository inspection failed"},
  };
  for (const auto& c : cases) {
    const auto script = dir / "scripted-git";
    // Each case overwrites the same script. The "exit 0" after the answer makes fragments without
    // an exit of their own succeed, and keeps rev-parse from running on into the real Git.
    write_script(script, "if [ \"$3\" = rev-parse ]; then\n" + c.rev_parse + "\nexit 0\nfi\nexec git \"$@\"\n");
    EXPECT_EQ(identity_refusal(repository, GitOptions{.program = script.string()}), c.refusal) << c.name;
  }

  const auto unlisted = dir / "unlisted-git";
  // rev-parse still reaches the real Git, so the paths are good and the failure is that of the
  // worktree list alone.
  write_script(unlisted, "if [ \"$3\" = worktree ]; then exit 1; fi\nexec git \"$@\"\n");
  EXPECT_EQ(identity_refusal(repository, GitOptions{.program = unlisted.string()}),
            "Git worktree inventory unavailable");
}

TEST_F(WorkContext, TheMarkerOutsideAnyCheckoutMeansAPlainFolder) {
  const auto plain = dir / "plain";
  fs::create_directories(plain);
  const auto script = dir / "scripted-git";
  // This script gives the same answer to every subcommand. No ".git" lies above the folder to
  // contradict it, so the failure is taken as "no checkout" where the same kind of message inside
  // a repository is refused.
  write_script(script, "echo 'fatal: not a git repository (or any parent)' >&2; exit 128\n");
  EXPECT_EQ(identity(plain, GitOptions{.program = script.string()}), std::nullopt);
}

TEST_F(WorkContext, VerifiesAFolderAgainstTheCheckoutTheUserConfirmed) {
  const auto repository = make_repository(dir / "alpha");
  const auto current = context(repository);
  ASSERT_TRUE(current);
  const auto other = make_repository(dir / "beta");
  const auto plain = dir / "plain";
  fs::create_directories(plain);
  fs::create_directory_symlink(repository, dir / "alpha-link");

  // Starts from a fresh copy of the matching expectation each time, so a case differs from the
  // real checkout only in what its change sets.
  auto with = [&](auto change) {
    ExpectedCheckout expected = expected_from(*current);
    change(expected);
    return expected;
  };
  struct Case {
    std::string name;
    fs::path folder;
    ExpectedCheckout expected;
    std::string outcome;  // "ok", "changed", "changed, no current" or the refusal
  };
  const std::vector<Case> cases{
      {"the same checkout", repository, expected_from(*current), "ok"},
      {"paths through a link and with a trailing separator", repository, with([&](ExpectedCheckout& e) {
         // Both paths reach the same directories by way of the link, and the root also ends in a
         // slash. They must be resolved before they are compared, since as text they differ from
         // the current ones.
         e.repository_identity = (dir / "alpha-link" / ".git").string();
         e.checkout_root = (dir / "alpha-link").string() + "/";
       }),
       "ok"},
      {"another branch", repository, with([](ExpectedCheckout& e) { e.branch = "develop"; }), "changed"},
      {"no branch expected", repository, with([](ExpectedCheckout& e) { e.branch.reset(); }), "changed"},
      {"another commit", repository, with([](ExpectedCheckout& e) { e.commit = std::string(40, 'a'); }), "changed"},
      {"another repository", other, expected_from(*current), "changed"},
      {"paths that no longer exist", repository, with([&](ExpectedCheckout& e) {
         // Paths that cannot be resolved are a difference, not an error: the outcome is still a
         // changed checkout with the current one attached.
         e.repository_identity = (dir / "gone" / ".git").string();
         e.checkout_root = (dir / "gone").string();
       }),
       "changed"},
      // Read up to the NUL they would name the checkout; they name nothing.
      {"paths holding a NUL", repository, with([&](ExpectedCheckout& e) {
         // The NUL is appended as a character, because a string literal passed as a C string would
         // end at it and the case would test nothing.
         e.repository_identity = (repository / ".git").string() + '\0' + "x";
         e.checkout_root = repository.string() + '\0';
       }),
       "changed"},
      {"a plain folder", plain, expected_from(*current), "changed, no current"},
      {"a folder that disappeared", dir / "vanished", expected_from(*current), "Git repository inspection failed"},
      {"no repository identity", repository, with([](ExpectedCheckout& e) { e.repository_identity.clear(); }),
       "expectedCheckout requires repositoryIdentity and checkoutRoot"},
      {"no checkout root", repository, with([](ExpectedCheckout& e) { e.checkout_root.clear(); }),
       "expectedCheckout requires repositoryIdentity and checkoutRoot"},
  };
  for (const auto& c : cases) {
    // Reduces a result to one word for the table: a changed checkout is told apart by whether the
    // folder has any checkout now, and other errors appear as their text.
    const auto verified = verify(c.folder, c.expected);
    std::string outcome = "ok";
    if (!verified) {
      const auto* changed = verified.error().get_if<EnvironmentError::CheckoutChanged>();
      if (changed == nullptr) {
        outcome = message(verified.error());
      } else {
        outcome = changed->current ? "changed" : "changed, no current";
        EXPECT_EQ(verified.error().display(), "selected checkout changed before sending") << c.name;
        // The error names the folder as the caller gave it.
        EXPECT_EQ(changed->path, c.folder.string()) << c.name;
      }
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

TEST_F(WorkContext, AChangedCheckoutCarriesBothSides) {
  const auto repository = make_repository(dir / "alpha");
  const auto current = context(repository);
  ASSERT_TRUE(current);
  fs::create_directory_symlink(repository, dir / "alpha-link");
  ExpectedCheckout expected = expected_from(*current);
  // The root is given through the link and the branch is wrong. The wrong branch causes the
  // refusal, and the link shows whether the expected side is normalized.
  expected.checkout_root = (dir / "alpha-link").string();
  expected.branch = "develop";

  const auto verified = verify(repository, expected);
  ASSERT_FALSE(verified);
  const auto* changed = verified.error().get_if<EnvironmentError::CheckoutChanged>();
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->current, current);
  // The expected side normalized: its root canonical, the rest as given.
  CheckoutContext normalized = *current;
  // After resolving, the expected root equals the current one, so the branch is the one member
  // that still differs.
  normalized.branch = "develop";
  EXPECT_EQ(changed->expected, normalized);

  // Called directly, the normalization must give the same value that the error carried.
  const auto direct = wait(environment::normalized_expected_checkout(pool, expected));
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, normalized);

  // Paths that do not resolve stay exactly as given.
  const ExpectedCheckout gone{.repository_identity = (dir / "gone" / ".git").string(),
                              .checkout_root = (dir / "gone").string() + "/",
                              .branch = std::nullopt,
                              .commit = "abc"};
  // The trailing slash of the root survives, which shows that the text is not tidied when
  // resolving fails.
  const auto kept = wait(environment::normalized_expected_checkout(pool, gone));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (CheckoutContext{.branch = std::nullopt,
                                    .checkout_root = gone.checkout_root,
                                    .commit = "abc",
                                    .repository_identity = gone.repository_identity}));
}

// Reading is strict: an unknown or repeated member is refused, as is an array. Just the branch and
// the commit may be absent, and both are then written back as null. Writing follows a fixed member
// order, not the order of the input.
TEST(ExpectedCheckouts, ReadAnObjectOfTheirFourMembersOnly) {
  struct Case {
    std::string name;
    std::string text;
    std::string outcome;  // the record written back, or the reader's message
  };
  const std::vector<Case> cases{
      {"all members", R"({"repositoryIdentity":"/r/.git","checkoutRoot":"/r","branch":"main","commit":"abc"})",
       R"({"repositoryIdentity":"/r/.git","checkoutRoot":"/r","branch":"main","commit":"abc"})"},
      {"absent and null are none", R"({"checkoutRoot":"/r","repositoryIdentity":"/r/.git","commit":null})",
       R"({"repositoryIdentity":"/r/.git","checkoutRoot":"/r","branch":null,"commit":null})"},
      {"unknown member", R"({"repositoryIdentity":"/r/.git","checkoutRoot":"/r","extra":1})",
       "unknown field `extra`, expected one of `repositoryIdentity`, `checkoutRoot`, `branch`, `commit`"},
      {"duplicate member", R"({"repositoryIdentity":"/r/.git","checkoutRoot":"/r","checkoutRoot":"/s"})",
       "duplicate field `checkoutRoot`"},
      {"missing root", R"({"repositoryIdentity":"/r/.git"})", "missing field `checkoutRoot`"},
      {"an array", R"(["/r/.git","/r",null,null])", "invalid type: sequence, expected struct ExpectedCheckout"},
  };
  for (const auto& c : cases) {
    const auto read = json::read_text<ExpectedCheckout>(c.text);
    // A good record is compared as rewritten text and a refused one by its message, so one column
    // serves both.
    EXPECT_EQ(read ? json::write_text(*read) : read.error().message, c.outcome) << c.name;
  }
}

TEST_F(WorkContext, RootGroupsAssignCheckoutTopsByRepositoryUnderTheLowestId) {
  // "zeta" sorts after "alpha": groups come in the order of their common
  // Git directory, whatever the order of the projects.
  const auto zeta = make_repository(dir / "zeta");
  const auto alpha = make_repository(dir / "alpha");
  // The worktree and the main checkout share one common Git directory and so must end up in the
  // same group.
  git(alpha, {"worktree", "add", "-q", "-b", "feature", (dir / "alpha-feature").string()});
  const auto feature = fs::canonical(dir / "alpha-feature");
  fs::create_directories(alpha / "docs");
  fs::create_directories(dir / "plain");
  fs::create_directory_symlink(zeta, dir / "zeta-link");

  const auto project = [](product::ProjectId id, const fs::path& path) {
    return product::Project{.id = id, .name = "p" + std::to_string(id), .path = path.string()};
  };
  // The identifiers are deliberately out of order. Project 2 does not exist, 5 is in no repository
  // and 4 points below the top of its checkout, so these three get no assignment. Project 9
  // reaches "zeta" through a link and still counts as its top.
  const std::vector<product::Project> projects = {
      project(1, zeta),  project(2, dir / "missing"), project(4, alpha / "docs"),    project(5, dir / "plain"),
      project(7, alpha), project(3, feature),         project(9, dir / "zeta-link"),
  };
  // Each row is a project, the lowest id of its group and the repository name. In "alpha" the ids
  // are 3 and 7, so both rows carry 3; in "zeta" they are 1 and 9, so both carry 1. Within a group
  // the rows go by id.
  const auto assignments = wait(environment::root_groups(pool, projects));
  EXPECT_EQ(assignments, (std::vector<product::ProjectAssignment>{
                             {3, 3, "alpha"}, {7, 3, "alpha"}, {1, 1, "zeta"}, {9, 1, "zeta"}}));
}

TEST(EnvironmentErrors, ShowTheirFixedTexts) {
  EXPECT_EQ(EnvironmentError::invalid_input("Git checkout missing").display(), "invalid input: Git checkout missing");
  // The text is the same whatever the path and the two sides are; here both sides are empty.
  EXPECT_EQ(EnvironmentError::checkout_changed("/r", CheckoutContext{}, std::nullopt).display(),
            "selected checkout changed before sending");
}

TEST(GitCommands, RunGitInTheFolderWithAScrubbedEnvironment) {
  ASSERT_EQ(::setenv("GIT_INDEX_FILE", "/elsewhere/index", 1), 0);
  ASSERT_EQ(::setenv("LC_ALL", "fr_FR.UTF-8", 1), 0);
  ASSERT_EQ(::setenv("GIT_OPTIONAL_LOCKS", "1", 1), 0);
  // The environment is copied when the command is built, so the variables can be removed again
  // before the result is checked.
  const auto command = environment::git_command("-folder with spaces");
  ::unsetenv("GIT_INDEX_FILE");
  ::unsetenv("LC_ALL");
  ::unsetenv("GIT_OPTIONAL_LOCKS");
  EXPECT_EQ(command.program, "git");
  // The folder follows "-C" as an argument of its own. A leading dash is then not read as an
  // option, and spaces need no quoting.
  EXPECT_EQ(command.arguments, (std::vector<std::string>{"-C", "-folder with spaces"}));
  std::vector<std::string> git_variables;
  int locales = 0;
  for (const auto& entry : command.environment) {
    if (entry.starts_with("GIT_")) git_variables.push_back(entry);
    if (entry.starts_with("LC_ALL=")) ++locales;
  }
  // The inherited index path is gone, and the inherited lock setting of 1 has been replaced by 0
  // and not merely joined by it.
  EXPECT_EQ(git_variables, (std::vector<std::string>{"GIT_OPTIONAL_LOCKS=0"}));
  // A count is needed because a second LC_ALL entry beside the new one would leave it open which
  // of them applies.
  EXPECT_EQ(locales, 1);
  EXPECT_NE(std::find(command.environment.begin(), command.environment.end(), "LC_ALL=C"), command.environment.end());
}

TEST(PlainFolders, AreFoldersWithoutAGitEntryAnywhereAbove) {
  TempDir dir("plain-folders");
  fs::create_directories(dir / "plain" / "inner");
  fs::create_directories(dir / "marked" / "inner");
  // The target does not exist, yet the file alone is enough to mark the folder.
  std::ofstream(dir / "marked" / ".git") << "gitdir: /nowhere\n";
  fs::create_directories(dir / "dangling" / "inner");
  // A check that follows links would report this entry as missing. The link itself has to count,
  // or a damaged checkout would pass for a plain folder.
  fs::create_symlink(dir / "nowhere", dir / "dangling" / ".git");
  std::ofstream(dir / "file") << "not a folder";

  struct Case {
    std::string name;
    fs::path path;
    std::string outcome;
  };
  const std::vector<Case> cases{
      {"plain folder", dir / "plain" / "inner", "true"},
      {"below a .git file", dir / "marked" / "inner", "false"},
      {"below a dangling .git link", dir / "dangling" / "inner", "false"},
      {"a file", dir / "file", "false"},
      {"missing", dir / "missing", "No such file or directory"},
  };
  for (const auto& c : cases) {
    // There are three outcomes: true, false and an error. A file that exists is simply not a plain
    // folder, whereas a missing path is an error carrying the system's text.
    const auto plain = environment::unmarked_plain_folder(c.path);
    EXPECT_EQ(plain ? (*plain ? "true" : "false") : plain.error().message(), c.outcome) << c.name;
  }
}

}  // namespace environment_work_context_test
