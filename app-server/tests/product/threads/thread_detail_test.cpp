/*
 * Tests how stored threads are read back, how the folder a thread works in is resolved and how a
 * thread list is marked with the selected one. The service tests use SQLite rows, folders on disk
 * and Git repositories, drive the product coroutines to their end through `run`, and compare
 * values or the error's display text. Lookups by id read rows that the test inserted first, while
 * the folder tests pass hand-built `Thread` values. The service under test reaches Git through a
 * script that leaves a trace file, so a test can also prove that Git did not run.
 */
#include "app_server/product/threads/thread_detail.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app_server/product/service.h"
#include "storage/sqlite/product_rows.h"
#include "support/json/shared_value.h"
#include "support/process/run.h"
#include "support/sqlite/connection.h"
#include "fixtures/git.h"

namespace product_thread_detail_test {

namespace fs = std::filesystem;
namespace process = vostrek::process;
namespace product = vostrek::app_server::product;
using namespace std::chrono_literals;
using product::ProductError;
using product::ProductResult;
using product::ProductService;
using product::Thread;
using product::ThreadView;

namespace {

// Drives one coroutine to its end on an event loop of its own, so a test body can stay ordinary
// synchronous code. An exception inside the coroutine travels through the future and is thrown
// again by `get()`, which fails the calling test.
template <class T>
T run(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
  // Has to come before `get()`: the coroutine advances only inside `run()`, on this same thread,
  // so waiting on the future first would block forever.
  io.run();
  return done.get();
}

// "ok: <value>" or the error's display text.
std::string outcome(const ProductResult<std::string>& result) {
  return result ? "ok: " + *result : result.error().display();
}

using vostrek::app_server::testing::git;

// Returns the path with symbolic links resolved, because the tests compare repository paths as
// exact text. The first commit gives the repository a HEAD that a new worktree branch can start
// from.
fs::path make_repository(const fs::path& folder) {
  fs::create_directories(folder);
  git(folder, {"init", "-q", "-b", "main"});
  git(folder, {"commit", "-q", "--allow-empty", "-m", "first"});
  return fs::canonical(folder);
}

// The checkout context a thread keeps, from its two members.
vostrek::json::SharedValue saved_context(nlohmann::json repository_identity, nlohmann::json checkout_root) {
  return vostrek::json::SharedValue(nlohmann::json{{"branch", "main"},
                                                   {"checkoutRoot", std::move(checkout_root)},
                                                   {"commit", "0000000000000000000000000000000000000000"},
                                                   {"repositoryIdentity", std::move(repository_identity)}});
}

}  // namespace

// Builds a service on the base fixture's store for each test, with the spy script in place of the
// Git program. The script passes its arguments on to the real `git`, so the service still gets
// genuine answers.
class ThreadDetailServiceTest : public app_server_product_rows::ProductRowsTest {
 protected:
  void SetUp() override {
    ProductRowsTest::SetUp();
    // Git through a script that notes every run.
    std::ofstream(spy) << "#!/bin/sh\necho run >> '" << (dir / "git-runs").string() << "'\nexec git \"$@\"\n";
    // The stream above is a temporary that closes at the end of its statement, so the script is
    // completely written before it is made executable and can be started.
    fs::permissions(spy, fs::perms::owner_all);
    service.emplace(*store, false, vostrek::app_server::environment::GitOptions{.program = spy.string()});
  }
  void TearDown() override {
    // The service was built on the store, so it is dropped before the base fixture tears down.
    service.reset();
    ProductRowsTest::TearDown();
  }

  // The trace file appears with the first run through the spy and is not removed between calls, so
  // this answers for the whole test so far. A check that Git stayed idle must therefore come
  // before any step that uses it. Repositories set up with the `git` helper leave no trace here.
  bool git_ran() const { return fs::exists(dir / "git-runs"); }

  // Binds the path to both name and path. The id is read straight after the insert, since another
  // insert on this connection would replace the last row id.
  std::int64_t project(std::string_view path) {
    auto done =
        connection->execute("INSERT INTO projects(name,path,created_at,updated_at) VALUES (?1,?1,'1000','1000')", path);
    EXPECT_TRUE(done) << done.error().text();
    return connection->last_insert_rowid();
  }

  // A thread with its first message (every stored thread has one).
  std::int64_t conversation(std::string_view title, std::string_view columns = "", std::string_view values = "") {
    // `columns` and `values` are pieces of SQL, so a text value brings its own quotes, as in
    // `'import-1'`, while a number is passed bare.
    const auto id = thread(title, columns, values);
    interaction(id, 1);
    return id;
  }

  // A thread whose `conversation_import_id` names an import in this state is hidden: the service
  // reports it as not found.
  void staging_import(std::string_view import_id) {
    exec(
        "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,created_at) "
        "VALUES ('" +
        std::string(import_id) + "','00',1,'{}','{}','staging','1000')");
  }

  // Flattens success and failure into one string, so a table of cases can hold both kinds of
  // expectation. The thread is passed as a value and needs no row in the store.
  std::string directory(Thread thread, const fs::path& workspaces) {
    return outcome(run(product::thread_directory(*service, std::move(thread), workspaces)));
  }

  // Initialised when the fixture is constructed, before `SetUp`, so `dir` must already have its
  // value by then.
  fs::path spy = dir / "git-spy";
  // Optional so that it can be created after the base `SetUp` has prepared the store and destroyed
  // before the base `TearDown`.
  std::optional<ProductService> service;
};

TEST_F(ThreadDetailServiceTest, AMissingOrHiddenThreadIsNotFoundByItsId) {
  staging_import("import-1");
  const auto staging = conversation("staging", "conversation_import_id", "'import-1'");
  const auto visible = conversation("visible");
  // One hidden thread, one negative id and one id beyond the rows inserted here. All three must
  // give the same error, so a hidden thread can't be told from a missing one.
  for (const std::int64_t id : {staging, std::int64_t{-1}, visible + 100}) {
    auto detail = run(product::get_thread(*service, id));
    ASSERT_FALSE(detail) << id;
    EXPECT_EQ(detail.error().kind(), ProductError::Kind::not_found) << id;
    EXPECT_EQ(detail.error().display(), "not found: thread " + std::to_string(id));
    // The thread's row alone is refused the same way.
    auto row = run(product::visible_thread(*service, id));
    ASSERT_FALSE(row) << id;
    EXPECT_EQ(row.error().kind(), ProductError::Kind::not_found) << id;
    EXPECT_EQ(row.error().display(), "not found: thread " + std::to_string(id));
  }
  auto found = run(product::get_thread(*service, visible));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->thread.id, visible);
  auto row = run(product::visible_thread(*service, visible));
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_EQ(*row, found->thread);
}

TEST_F(ThreadDetailServiceTest, TheDetailCarriesWhatTheStoreRead) {
  const auto p = project("/work/alpha");
  const auto t = thread("in project", "project_id", std::to_string(p));
  // Carries an output and graph node 11, which the history check at the end looks for. The second
  // interaction is created without either.
  const auto first = interaction(t, 1, "accepted", "completion_output_json,graph_node_id", "'{}',11");
  const auto second = interaction(t, 2);
  exec("INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at) VALUES (" +
       std::to_string(first) + ",4," + std::to_string(second) + ",'2000')");

  auto detail = run(product::get_thread(*service, t));
  ASSERT_TRUE(detail) << detail.error().display();
  ASSERT_TRUE(detail->project);
  EXPECT_EQ(detail->project->path, "/work/alpha");
  ASSERT_EQ(detail->interactions.size(), 2u);
  EXPECT_EQ(detail->interactions[1].id.value, second);
  ASSERT_EQ(detail->action_invocations.size(), 1u);
  EXPECT_EQ(detail->action_invocations[0].result_interaction_id, second);
  EXPECT_TRUE(detail->approvals.empty());

  // Asked for at the second interaction, the history holds a single entry, the first interaction's
  // node 11.
  auto history = run(product::accepted_thread_history(*service, t, product::InteractionId{second}));
  ASSERT_TRUE(history) << history.error().display();
  EXPECT_EQ(*history, (std::vector<product::ThreadHistoryEntry>{{.interaction_node_id = 11}}));
}

TEST_F(ThreadDetailServiceTest, AnUnreadableRowIsAStorageErrorWithoutADetail) {
  const auto t = thread();
  const auto broken = interaction(t, 1, "accepted", "completion_output_json", "'{}'");
  // A lone `[` is not valid JSON. One such row must fail the whole detail, rather than being left
  // out of an otherwise good answer.
  exec("UPDATE interactions SET completion_output_json='[' WHERE id=" + std::to_string(broken));
  auto detail = run(product::get_thread(*service, t));
  ASSERT_FALSE(detail);
  EXPECT_EQ(detail.error().kind(), ProductError::Kind::storage) << detail.error().display();
  // Leaves the row with valid JSON again by the time `TearDown` runs.
  exec("UPDATE interactions SET completion_output_json='{}' WHERE id=" + std::to_string(broken));
}

TEST_F(ThreadDetailServiceTest, TheProjectPathOfAThread) {
  staging_import("import-1");
  const auto staging = conversation("staging", "conversation_import_id", "'import-1'");
  const auto alone = conversation("alone");
  const auto kept = project("/work/kept");
  const auto in_kept = conversation("kept", "project_id", std::to_string(kept));
  // A project of its own, so that deleting its row below leaves the thread in `kept` untouched and
  // this thread with a `project_id` that leads nowhere.
  const auto gone = project("/work/gone");
  const auto in_gone = conversation("gone", "project_id", std::to_string(gone));
  // Only with the foreign key off: the key would set the thread's project
  // to NULL.
  exec("PRAGMA foreign_keys=OFF; DELETE FROM projects WHERE id=" + std::to_string(gone) + "; PRAGMA foreign_keys=ON;");

  struct Case {
    std::string name;
    std::int64_t thread_id;
    std::string expected;
  };
  // The staging thread has no project either, so "not found" instead of "none" shows that
  // visibility is decided before the project is looked at.
  const std::vector<Case> cases = {
      {"a thread of a staging import", staging, "not found: thread " + std::to_string(staging)},
      {"a thread whose project row is gone", in_gone, "not found: project " + std::to_string(gone)},
      {"a thread without a project", alone, "none"},
      {"a project thread", in_kept, "ok: /work/kept"},
  };
  for (const auto& c : cases) {
    auto path = run(product::thread_project_path(*service, c.thread_id));
    // The result has two layers: an error, or an optional path that is empty for a thread without
    // a project. The outer layer must be tested first, because `*path` is valid only on success.
    // For the thread in `kept`, both layers hold a value and the text becomes "ok: /work/kept".
    const std::string got = !path ? path.error().display() : *path ? "ok: " + **path : "none";
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // Clears the reference to the deleted project, so the database does not end the test with a
  // dangling key.
  exec("UPDATE threads SET project_id=NULL WHERE id=" + std::to_string(in_gone));
}

TEST_F(ThreadDetailServiceTest, AThreadWithoutAFolderOrProjectWorksInAPrivateFolderNamedByItsId) {
  // The test creates neither `data` nor `workspaces`, so the first call has to make the parent
  // folders too.
  const fs::path workspaces = dir / "data" / "workspaces";
  const Thread thread{.id = 42};
  const std::string folder = (workspaces / "42").string();
  EXPECT_EQ(directory(thread, workspaces), "ok: " + folder);
  struct stat status {};
  ASSERT_EQ(::stat(folder.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // The mask drops the file type bits and keeps the permissions, which must be exactly owner-only.
  // A plain `mkdir` with mode 0777 under a umask of 022 would give 0755 and fail here.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // Later runs reuse it.
  std::ofstream(workspaces / "42" / "kept") << "work";
  EXPECT_EQ(directory(thread, workspaces), "ok: " + folder);
  EXPECT_TRUE(fs::exists(workspaces / "42" / "kept"));

  // A file already occupies the name thread 43 would use, so the folder can't be made and the
  // system's reason ends up in the message.
  std::ofstream(workspaces / "43") << "a file";
  EXPECT_EQ(directory(Thread{.id = 43}, workspaces),
            "folder unavailable at " + (workspaces / "43").string() + ": File exists");
  // Having a project but no saved folder is an error, not a reason to fall back to a private
  // folder. The next check confirms that nothing was created for 44.
  EXPECT_EQ(directory(Thread{.id = 44, .project_id = 1}, workspaces),
            "invalid input: thread has no saved working directory");
  EXPECT_FALSE(fs::exists(workspaces / "44"));
  EXPECT_FALSE(git_ran());
}

TEST_F(ThreadDetailServiceTest, ASavedFolderMustStillBeTheDirectoryAndCheckoutTheUserChose) {
  const fs::path workspaces = dir / "workspaces";
  const fs::path plain = dir / "plain";
  fs::create_directories(plain);
  std::ofstream(dir / "file") << "not a folder";
  fs::create_directory_symlink(plain, dir / "link");
  const fs::path repository = make_repository(dir / "repository");
  const std::string identity = (repository / ".git").string();
  const std::string root = repository.string();
  // A worktree that the repository now lists under another path.
  git(repository, {"worktree", "add", "-q", "-b", "moved", (dir / "moved").string()});
  // Overwrites the file in which Git records where the worktree lives. The folder `moved` still
  // points to this repository, but the repository now lists the worktree under `elsewhere`.
  std::ofstream(repository / ".git" / "worktrees" / "moved" / "gitdir")
      << (dir / "elsewhere" / ".git").string() << "\n";

  // The default of no context stands for a plain folder, for which there is no checkout to verify.
  // Project 1 has no row in this test: the saved folder alone decides.
  const auto saved = [](const fs::path& folder, std::optional<vostrek::json::SharedValue> context = std::nullopt) {
    return Thread{.id = 7, .project_id = 1, .working_directory = folder.string(), .checkout_context = context};
  };
  const auto unavailable = [](const fs::path& folder, std::string_view reason) {
    return "folder unavailable at " + folder.string() + ": " + std::string(reason);
  };
  struct Case {
    std::string name;
    Thread thread;
    std::string expected;
  };
  // Without a context, only the folder's existence and type matter, and the path comes back as
  // stored, even for a link. With one, the saved identity and root are compared as exact text: a
  // saved root of `root + "/"` is refused although it names the same directory, and `.GIT` does
  // not match `.git`. The thread's own folder is treated more loosely, so `root + "/"` passes
  // there and keeps its slash in the answer.
  const std::vector<Case> cases = {
      {"a plain folder", saved(plain), "ok: " + plain.string()},
      {"a folder that was deleted", saved(dir / "deleted"), unavailable(dir / "deleted", "No such file or directory")},
      {"a folder that is now a file", saved(dir / "file"), unavailable(dir / "file", "not a directory")},
      {"a link to a folder, kept as stored", saved(dir / "link"), "ok: " + (dir / "link").string()},
      {"the saved checkout, named with a trailing slash", saved(root + "/", saved_context(identity, root)),
       "ok: " + root + "/"},
      {"a checkout whose folder left Git", saved(plain, saved_context(identity, root)),
       unavailable(plain, "saved checkout identity changed")},
      {"a saved root with a trailing slash", saved(repository, saved_context(identity, root + "/")),
       unavailable(repository, "saved checkout identity changed")},
      {"a saved identity of another case", saved(repository, saved_context(root + "/.GIT", root)),
       unavailable(repository, "saved checkout identity changed")},
      {"a saved identity that is not text", saved(repository, saved_context(7, root)),
       unavailable(repository, "saved checkout identity changed")},
      {"a checkout Git no longer lists there", saved(dir / "moved", saved_context(identity, (dir / "moved").string())),
       "invalid input: The checkout is no longer registered with Git"},
  };
  for (const auto& c : cases) EXPECT_EQ(directory(c.thread, workspaces), c.expected) << c.name;
  EXPECT_FALSE(fs::exists(workspaces)) << "no private folder for a saved one";

  // Another branch or commit of the same checkout keeps passing.
  git(repository, {"switch", "-q", "-c", "feature"});
  git(repository, {"commit", "-q", "--allow-empty", "-m", "second"});
  // The saved context still says `main` while the repository is now on `feature` with a newer
  // commit, so only identity and root take part in the comparison.
  EXPECT_EQ(directory(saved(repository, saved_context(identity, root)), workspaces), "ok: " + root);
}

TEST_F(ThreadDetailServiceTest, GitRunsOnlyForAThreadWithASavedCheckout) {
  const fs::path repository = make_repository(dir / "repository");
  Thread thread{.id = 7, .working_directory = repository.string()};
  // The folder is a real repository, yet without a saved context it is accepted as a plain folder.
  // This half must run first, since the trace file would stay once Git had run.
  EXPECT_EQ(directory(thread, dir / "workspaces"), "ok: " + repository.string());
  EXPECT_FALSE(git_ran());
  thread.checkout_context = saved_context((repository / ".git").string(), repository.string());
  EXPECT_EQ(directory(thread, dir / "workspaces"), "ok: " + repository.string());
  EXPECT_TRUE(git_ran());
}

TEST(ThreadViews, MarkExactlyTheSelectedThread) {
  // The ids are deliberately out of order: views sorted by id would come back as 1, 2, 3 and fail
  // the order check below.
  const std::vector<Thread> threads = {Thread{.id = 3}, Thread{.id = 1}, Thread{.id = 2}};
  struct Case {
    std::string name;
    std::optional<product::ThreadId> selected;
    std::vector<bool> active;
  };
  // `selected` is matched against thread ids, so 1 marks the entry whose id is 1. An id that
  // matches nothing, such as 9, marks no thread instead of falling back to another.
  const std::vector<Case> cases = {
      {"the second thread", 1, {false, true, false}},
      {"no selection", std::nullopt, {false, false, false}},
      {"an id of no listed thread", 9, {false, false, false}},
  };
  for (const auto& c : cases) {
    const auto views = product::thread_views(threads, c.selected);
    std::vector<bool> active;
    std::vector<product::ThreadId> order;
    for (const auto& view : views) {
      active.push_back(view.active);
      order.push_back(view.thread.id);
    }
    EXPECT_EQ(active, c.active) << c.name;
    EXPECT_EQ(order, (std::vector<product::ThreadId>{3, 1, 2})) << c.name;
  }
  // A selection with no threads to apply it to adds no entry of its own.
  EXPECT_TRUE(product::thread_views({}, 1).empty());
}

}  // namespace product_thread_detail_test
