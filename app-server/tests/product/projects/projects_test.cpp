/*
 * Tests project registration, listing and consolidation against a real SQLite file and real Git
 * repositories in a temporary directory, along with the small helpers they rest on: error texts,
 * trimming, time text and path encoding. The fixture opens a store, hands it to a service and
 * drives the service's coroutines to their end one call at a time. Its SQL helpers read and change
 * the projects table past the service, which shows grouped rows that the listing folds into
 * aliases. The last tests let several creations run at once and put a long write in front of
 * others.
 */
#include "app_server/product/projects/projects.h"

#include <boost/asio/awaitable.hpp>
#include "app_server/product/service.h"
#include "app_server/product/stored_values.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app_server/records/ids.h"
#include "support/async/blocking_pool.h"
#include "support/process/run.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/statement.h"
#include "testing/coroutines.h"
#include "testing/temp_dir.h"
#include "fixtures/git.h"

namespace product_service_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace process = vostrek::process;
namespace product = vostrek::app_server::product;
using namespace std::chrono_literals;
using product::CreatedProject;
using product::CreateProjectCommand;
using product::ProductError;
using product::ProductResult;
using product::ProductService;
using product::Project;
using product::ProjectAlias;
using vostrek::app_server::storage::StorageError;
using vostrek::app_server::storage::sqlite::SqliteProductStore;
using vostrek::testing::TempDir;

using vostrek::app_server::testing::git;

// The empty commit gives "main" something to point at, which the worktrees added later branch
// from. The canonical path is returned because the tests compare it as text with stored paths, and
// a link in the temporary directory's own path would make equal folders look different.
fs::path make_repository(const fs::path& folder) {
  fs::create_directories(folder);
  git(folder, {"init", "-q", "-b", "main"});
  git(folder, {"commit", "-q", "--allow-empty", "-m", "first"});
  return fs::canonical(folder);
}

// The new branch takes the last component of the worktree's path, so two worktrees of one
// repository need different folder names and none may be called "main". For ".../feature" the
// branch is "feature".
fs::path add_worktree(const fs::path& repository, const fs::path& worktree) {
  git(repository, {"worktree", "add", "-q", "-b", worktree.filename().string(), worktree.string()});
  return fs::canonical(worktree);
}

// Drives one coroutine to its end on an io_context of its own and blocks the calling thread
// meanwhile. The optional holds the result, so T needs no default constructor; it is read after
// io.run() has returned, when the coroutine has filled it.
template <class T>
T run(asio::awaitable<T> operation) {
  asio::io_context io;
  std::optional<T> result;
  vostrek::testing::spawn(io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(operation)); });
  io.run();
  return std::move(*result);
}

// For invalid input this gives the bare text, without the "invalid input: " prefix that display()
// adds. Other kinds fall back to display(), so one table of expected texts can hold both.
std::string text_of(const ProductError& error) {
  if (const auto* invalid = error.get_if<ProductError::InvalidInput>()) return invalid->text;
  return error.display();
}

// Gives each test its own database file and an empty "folders" directory. Service calls go through
// run(), while rows() and execute() use a pooled connection directly.
class ProductServiceTest : public ::testing::Test {
 protected:
  // The folder has to exist before it can be made canonical, and the tests build their expected
  // paths from the canonical form. A failed open leaves SetUp early with the service still empty.
  void SetUp() override {
    auto opened = SqliteProductStore::open(dir / "product.sqlite3", {.blocking = blocking});
    ASSERT_TRUE(opened) << opened.error().display();
    service.emplace(std::move(*opened), false);
    fs::create_directories(folders);
    folders = fs::canonical(folders);
  }
  // Lets go of the service, and the store moved into it, before the temporary directory with the
  // database file is destroyed.
  void TearDown() override { service.reset(); }

  ProductResult<CreatedProject> create(const fs::path& path, std::optional<std::string> name = std::nullopt,
                                       bool reuse = false, bool separate = false) {
    return run(product::create_project_with_scope(
        *service, CreateProjectCommand{.path = path.string(), .name = std::move(name), .reuse_existing = reuse},
        separate));
  }
  // For registrations that must insert a new row; a call that finds an existing project fails the
  // inserted check. On a refusal the failure is recorded and an empty Project comes back, because
  // a function that returns a value cannot use ASSERT.
  Project created(const fs::path& path, std::optional<std::string> name = std::nullopt, bool separate = false) {
    auto made = create(path, std::move(name), false, separate);
    EXPECT_TRUE(made) << made.error().display();
    if (!made) return {};
    EXPECT_TRUE(made->inserted);
    return made->project;
  }
  std::vector<Project> listed() {
    auto projects = run(product::list_projects(*service));
    EXPECT_TRUE(projects) << projects.error().display();
    return projects ? *projects : std::vector<Project>{};
  }
  std::vector<Project> consolidated() {
    auto projects = run(product::consolidate_projects(*service));
    EXPECT_TRUE(projects) << projects.error().display();
    return projects ? *projects : std::vector<Project>{};
  }
  // Every row, lowest id first: id, name, path, group (0 for none).
  std::vector<std::tuple<std::int64_t, std::string, std::string, std::int64_t>> rows() {
    // Reads the table itself, so a project grouped under another still shows as a row of its own.
    auto connection = service->store().pool().acquire_sync();
    EXPECT_TRUE(connection);
    auto statement = connection->query("SELECT id,name,path,coalesce(group_project_id,0) FROM projects ORDER BY id");
    EXPECT_TRUE(statement);
    std::vector<std::tuple<std::int64_t, std::string, std::string, std::int64_t>> found;
    while (true) {
      // A step yields an error, a row or the end. The error and the end both leave the loop, and
      // the error has been recorded by the check above the return.
      auto row = statement->step();
      EXPECT_TRUE(row);
      if (!row || !*row) return found;
      found.emplace_back(*(*row)->get<std::int64_t>(0), *(*row)->get<std::string>(1), *(*row)->get<std::string>(2),
                         *(*row)->get<std::int64_t>(3));
    }
  }
  // Returns void because ASSERT requires it. A failure leaves this helper but not the test that
  // called it, so later checks still run.
  void execute(std::string_view sql) {
    auto connection = service->store().pool().acquire_sync();
    ASSERT_TRUE(connection);
    auto done = connection->execute_script(sql);
    ASSERT_TRUE(done) << done.error().text();
  }

  // Declared first and so destroyed last; the members below build on it, starting with the path of
  // "folders".
  TempDir dir;
  fs::path folders = dir / "folders";
  // SetUp hands this pool to the store, so it is declared before the service and outlives it.
  // Eight threads match the eight requests of the concurrency tests.
  std::shared_ptr<vostrek::async::BlockingPool> blocking = std::make_shared<vostrek::async::BlockingPool>(8);
  std::optional<ProductService> service;
};

// --- the error, the clock and the two small rules ---

TEST(ProductErrorDisplay, EachVariantShowsItsOwnText) {
  // Pairs each error with its kind and its full text. Most texts carry a prefix of their kind, but
  // a catalog or storage error shows the text of the error it wraps, and a changed checkout or an
  // existing project shows a fixed sentence without its path or project.
  const struct {
    ProductError error;
    ProductError::Kind kind;
    std::string text;
  } cases[] = {
      {ProductError::not_found("interaction " + product::InteractionId{42}.to_string()), ProductError::Kind::not_found,
       "not found: interaction 42"},
      {ProductError::invalid_input("path must be a non-empty string"), ProductError::Kind::invalid_input,
       "invalid input: path must be a non-empty string"},
      {ProductError::input_validation("input_selection_count", "attachments[0].value", "Select exactly one option."),
       ProductError::Kind::input_validation,
       "input validation failed at attachments[0].value: Select exactly one option."},
      {ProductError::checkout_changed("/w", {}, std::nullopt), ProductError::Kind::checkout_changed,
       "selected checkout changed before sending"},
      {ProductError::project_exists(Project{.id = 3, .name = "n", .path = "/p"}), ProductError::Kind::project_exists,
       "project already exists"},
      {ProductError::folder_unavailable("/w", "not a directory"), ProductError::Kind::folder_unavailable,
       "folder unavailable at /w: not a directory"},
      {ProductError::catalog(vostrek::app_server::product::CatalogError::invalid("model_unknown", "Pick a model.")),
       ProductError::Kind::catalog, "Pick a model."},
      {ProductError::from(StorageError::thread_archive_busy()), ProductError::Kind::storage,
       "Available when work finishes."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

// Converting an environment error must keep its kind and its data. The two contexts differ in the
// commit alone, so a conversion that swapped expected and current would fail here.
TEST(ProductErrorFrom, AGitInspectionKeepsItsTextAndItsCheckouts) {
  namespace environment = vostrek::app_server::environment;
  const ProductError refused = ProductError::from(environment::EnvironmentError::invalid_input("Git checkout missing"));
  ASSERT_NE(refused.get_if<ProductError::InvalidInput>(), nullptr);
  EXPECT_EQ(refused.display(), "invalid input: Git checkout missing");

  const product::CheckoutContext expected{
      .branch = "main", .checkout_root = "/r", .commit = "c1", .repository_identity = "/r/.git"};
  product::CheckoutContext current = expected;
  current.commit = "c2";
  const ProductError changed =
      ProductError::from(environment::EnvironmentError::checkout_changed("/r", expected, current));
  const auto* members = changed.get_if<ProductError::CheckoutChanged>();
  ASSERT_NE(members, nullptr);
  EXPECT_EQ(members->path, "/r");
  EXPECT_EQ(members->expected, expected);
  EXPECT_EQ(members->current, current);
  EXPECT_EQ(changed.display(), "selected checkout changed before sending");
}

// The blank input mixes ASCII white space with a no-break space and an ideographic space, so
// trimming by ASCII rules would leave something behind. The second input opens with an em space
// and shows that the double space between words survives.
TEST(ProductServiceRules, RequiredTrimsUnicodeWhiteSpaceAndRefusesBlanks) {
  auto blank = product::required(" \n\t\u00a0\u3000\r\n", "interactionText");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind(), ProductError::Kind::invalid_input);
  EXPECT_EQ(text_of(blank.error()), "interactionText must be a non-empty string");
  auto kept = product::required("\u2003  two  inner words \n", "name");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "two  inner words");
}

// Parts of a millisecond are dropped, not rounded: 1500 ms and 999 µs still give "1500". The epoch
// itself is the lowest accepted time, and one millisecond earlier throws.
TEST(ProductServiceRules, TimesAreWholeUnixMilliseconds) {
  const std::chrono::system_clock::time_point epoch{};
  EXPECT_EQ(product::time_text(epoch + 1500ms), "1500");
  EXPECT_EQ(product::time_text(epoch + 1500ms + 999us), "1500");
  EXPECT_EQ(product::time_text(epoch), "0");
  EXPECT_THROW((void)product::time_text(epoch - 1ms), std::runtime_error);
  const std::string now = product::now();
  EXPECT_FALSE(now.empty());
  // A leading zero would mean either the epoch or a padded number. Together with the digits check
  // below, this leaves a plain positive integer.
  EXPECT_NE(now.front(), '0');
  EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos);
}

// The byte 0xff cannot occur in UTF-8, so that path is refused instead of being stored altered.
// The accepted path keeps its trailing slash, which shows that this step checks the encoding and
// does not normalise.
TEST(ProductServiceRules, StoredProjectPathKeepsUtf8AndRefusesOtherBytes) {
  auto refused = product::stored_project_path(fs::path("/tmp/bad\xff"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "project path cannot be represented safely as UTF-8");
  auto kept = product::stored_project_path(fs::path("/tmp/Fjörð ünd/"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "/tmp/Fjörð ünd/");
}

// --- projects ---

TEST_F(ProductServiceTest, APlainFolderBecomesAProjectNamedAfterItsLastComponent) {
  fs::create_directories(folders / "notes");
  fs::create_directories(folders / "named");
  // A name of white space alone counts as no name, so the folder's last component is used.
  const Project notes = created(folders / "notes", "   ");
  EXPECT_EQ(notes.name, "notes");
  EXPECT_EQ(notes.path, (folders / "notes").string());
  EXPECT_EQ(notes.created_at, notes.updated_at);
  // The path as the user typed it: white space around it, a link and "..".
  fs::create_directory_symlink(folders / "named", folders / "link");
  // The trimmed path runs through the link to "named", up to its parent and through the link
  // again, so it resolves to "named". The stored path is that folder and not the link.
  const Project named = created("  " + (folders / "link" / ".." / "link").string() + "\n", "  My notes ");
  EXPECT_EQ(named.name, "My notes");
  EXPECT_EQ(named.path, (folders / "named").string());
  // The listing follows creation here, not the alphabet: "My notes" would sort before "notes".
  EXPECT_EQ(listed(), (std::vector<Project>{notes, named}));
}

// The refusal carries the stored project, so a caller can offer it without another lookup.
TEST_F(ProductServiceTest, AnExistingProjectIsRefusedWithItselfUnlessReused) {
  fs::create_directories(folders / "notes");
  const Project first = created(folders / "notes", "First");

  auto again = create(folders / "notes", "Second");
  ASSERT_FALSE(again);
  ASSERT_EQ(again.error().kind(), ProductError::Kind::project_exists);
  EXPECT_EQ(again.error().get_if<ProductError::ProjectExists>()->project, first);

  // With reuse the same request succeeds, but the asked name "Second" is ignored and the project
  // keeps "First".
  auto reused = create(folders / "notes", "Second", true);
  ASSERT_TRUE(reused) << reused.error().display();
  EXPECT_FALSE(reused->inserted);
  EXPECT_EQ(reused->project, first);
  EXPECT_EQ(rows().size(), 1U);
}

TEST_F(ProductServiceTest, RefusalsComeInTheOrderOfTheirChecks) {
  std::ofstream(folders / "file.txt") << "x";
  // The blank cases must be refused before the file system is asked, and a missing folder before
  // the directory check. The missing path is sent with spaces around it, yet the error names it
  // without them.
  const struct {
    std::string path;
    ProductError::Kind kind;
    std::string text;
  } cases[] = {
      {" \t\n ", ProductError::Kind::invalid_input, "path must be a non-empty string"},
      {"", ProductError::Kind::invalid_input, "path must be a non-empty string"},
      {" " + (folders / "missing").string() + " ", ProductError::Kind::folder_unavailable,
       "folder unavailable at " + (folders / "missing").string() + ": No such file or directory"},
      {(folders / "file.txt").string(), ProductError::Kind::invalid_input,
       "project path is not a directory: " + (folders / "file.txt").string()},
  };
  for (const auto& c : cases) {
    auto refused = run(product::create_project_with_scope(*service, CreateProjectCommand{.path = c.path}, false));
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().kind(), c.kind) << c.path;
    EXPECT_EQ(text_of(refused.error()), c.text);
  }
  // No refusal may leave a row behind, which would make a later attempt report an existing
  // project.
  EXPECT_TRUE(rows().empty());
}

// Covers both directions of consolidation: two checkouts of one repository are joined, and the
// group is dissolved when one of them disappears.
TEST_F(ProductServiceTest, ARepositoryAndItsLinkedWorktreeAreGroupedUnderTheLowestId) {
  const fs::path main_folder = make_repository(folders / "vostrek");
  const fs::path worktree = add_worktree(main_folder, folders / "feature");
  // Registered apart, the worktree first: it has the lower id.
  const Project tree = created(worktree, "Feature", true);
  const Project main = created(main_folder, "Main", true);
  // The checks below expect the worktree to lead the group, which holds only while it has the
  // lower id.
  ASSERT_LT(tree.id, main.id);

  // The leader is chosen by id and not by being the main folder. It keeps its own path but takes
  // the repository's name in place of "Feature", and the main folder becomes its alias.
  const auto projects = consolidated();
  ASSERT_EQ(projects.size(), 1U);
  EXPECT_EQ(projects[0].id, tree.id);
  EXPECT_EQ(projects[0].name, "vostrek");
  EXPECT_EQ(projects[0].path, worktree.string());
  EXPECT_EQ(projects[0].aliases, (std::vector<ProjectAlias>{{main.id, main_folder.string()}}));
  // Grouping deletes nothing. Both rows remain with their own paths, both are renamed, and the
  // second points to the first through its group id.
  EXPECT_EQ(rows(), (decltype(rows()){{tree.id, "vostrek", worktree.string(), 0},
                                      {main.id, "vostrek", main_folder.string(), tree.id}}));
  // A later listing gives the same result as the consolidation returned, so the grouping was
  // stored and not just computed for the answer.
  EXPECT_EQ(listed(), projects);

  // A grouped project whose folder went away stands alone again, keeping
  // the repository's name.
  git(main_folder, {"worktree", "remove", "--force", worktree.string()});
  const auto after = consolidated();
  // The group id of the main folder is back to 0, but its old name "Main" does not return.
  EXPECT_EQ(rows(), (decltype(rows()){{tree.id, "vostrek", worktree.string(), 0},
                                      {main.id, "vostrek", main_folder.string(), 0}}));
  EXPECT_EQ(after.size(), 2U);
}

// A registered repository answers for its linked worktrees, so asking for one adds no second
// project.
TEST_F(ProductServiceTest, AWorktreeOfARegisteredRepositoryFindsItsProject) {
  const fs::path main_folder = make_repository(folders / "vostrek");
  const fs::path worktree = add_worktree(main_folder, folders / "feature");
  fs::create_directories(main_folder / "docs");

  // Neither the asked name nor the subfolder is used: the repository's
  // main folder under the repository's name.
  const Project project = created(main_folder / "docs", "Docs");
  EXPECT_EQ(project.path, main_folder.string());
  EXPECT_EQ(project.name, "vostrek");

  // The answer is the same with and without reuse. This differs from a plain folder, where a
  // repeated creation without reuse is refused as an existing project.
  for (const bool reuse : {false, true}) {
    auto found = create(worktree, "Other", reuse);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_FALSE(found->inserted);
    EXPECT_EQ(found->project, project);
  }
  EXPECT_EQ(rows().size(), 1U);
}

// A row stored by an older version with a trailing separator still stands
// for its checkout.
TEST_F(ProductServiceTest, AStoredPathIsComparedComponentByComponent) {
  const fs::path main_folder = make_repository(folders / "vostrek");
  const fs::path worktree = add_worktree(main_folder, folders / "feature");
  // Written by SQL to get a path with a trailing slash into the table. Compared as text it would
  // differ from the repository's canonical path, and the creation below would insert a second row.
  execute("INSERT INTO projects (name, path, created_at, updated_at) VALUES ('Old', '" + main_folder.string() +
          "/', '1', '1');");
  auto found = create(worktree);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_FALSE(found->inserted);
  // The stored path comes back with its slash; finding the project does not rewrite the row.
  EXPECT_EQ(found->project.path, main_folder.string() + "/");
  EXPECT_EQ(rows().size(), 1U);
}

// Here the main folder has no project yet. Asking for the worktree still registers the main
// folder, and the asked name "Feature" gives way to the repository's name.
TEST_F(ProductServiceTest, ALinkedWorktreeAloneRegistersTheRepositorysMainFolder) {
  const fs::path main_folder = make_repository(folders / "vostrek");
  const fs::path worktree = add_worktree(main_folder, folders / "feature");
  const Project project = created(worktree, "Feature");
  EXPECT_EQ(project.path, main_folder.string());
  EXPECT_EQ(project.name, "vostrek");
}

// The separate flag switches off the lookup through the repository: the subfolder keeps its own
// path and its asked name, trimmed to "Docs".
TEST_F(ProductServiceTest, ASeparateSubfolderIsItsOwnProjectAndNeverGrouped) {
  const fs::path main_folder = make_repository(folders / "vostrek");
  fs::create_directories(main_folder / "docs");
  const Project main = created(main_folder);
  const Project docs = created(main_folder / "docs", " Docs ", true);
  EXPECT_EQ(docs.path, (main_folder / "docs").string());
  EXPECT_EQ(docs.name, "Docs");

  // A second separate request is refused like one for a plain folder, although the path lies
  // inside a repository.
  auto again = create(main_folder / "docs", std::nullopt, false, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ProductError::Kind::project_exists);

  // Consolidation must leave the subfolder ungrouped and unrenamed even though it belongs to the
  // same repository as the first project.
  consolidated();
  EXPECT_EQ(rows(), (decltype(rows()){{main.id, "vostrek", main_folder.string(), 0},
                                      {docs.id, "Docs", (main_folder / "docs").string(), 0}}));
}

TEST_F(ProductServiceTest, ConsolidationWithoutCheckoutsClearsGroupsKeepsNamesAndFillsWorkingDirectories) {
  fs::create_directories(folders / "a");
  fs::create_directories(folders / "b");
  const Project a = created(folders / "a", "A");
  const Project b = created(folders / "b", "B");
  // Starts from a group that no repository supports, with b under a. Thread 1 has a project but no
  // directory, thread 2 has neither, and thread 3 has both.
  execute("UPDATE projects SET group_project_id = " + std::to_string(a.id) + " WHERE id = " + std::to_string(b.id) +
          ";"
          "INSERT INTO threads (id, title, project_id, created_at, updated_at) VALUES (1, 't', " +
          std::to_string(b.id) +
          ", '1', '1'), (2, 'u', NULL, '1', '1');"
          "INSERT INTO threads (id, title, project_id, created_at, updated_at, working_directory) VALUES (3, 'v', " +
          std::to_string(a.id) + ", '1', '1', '/kept');");

  consolidated();
  EXPECT_EQ(rows(), (decltype(rows()){{a.id, "A", a.path, 0}, {b.id, "B", b.path, 0}}));
  auto connection = service->store().pool().acquire_sync();
  ASSERT_TRUE(connection);
  auto statement =
      connection->query("SELECT id, coalesce(working_directory, '-') FROM threads WHERE id > 0 ORDER BY id");
  ASSERT_TRUE(statement);
  std::vector<std::pair<std::int64_t, std::string>> directories;
  // The loop condition ends on a failed step and the inner break on the end of the rows.
  while (auto row = statement->step()) {
    if (!*row) break;
    directories.emplace_back(*(*row)->get<std::int64_t>(0), *(*row)->get<std::string>(1));
  }
  // Thread 1 receives the path of its own project b, not of the former group leader a. Thread 2
  // has no project to take a path from and stays NULL, shown as "-", and the directory already set
  // on thread 3 is not overwritten.
  EXPECT_EQ(directories, (std::vector<std::pair<std::int64_t, std::string>>{{1, b.path}, {2, "-"}, {3, "/kept"}}));
}

// Eight requests for one folder at once, on an io_context served by four
// threads and a blocking pool of eight.
std::vector<ProductResult<CreatedProject>> create_at_once(const ProductService& service, const fs::path& folder) {
  asio::io_context io;
  // Sized before the coroutines start, because they hold references to the elements and a growing
  // vector would move them. Each request writes its own slot, so the results need no lock.
  std::vector<std::optional<ProductResult<CreatedProject>>> results(8);
  for (auto& result : results) {
    vostrek::testing::spawn(io, [&]() -> asio::awaitable<void> {
      CreateProjectCommand command{.path = folder.string()};
      auto creation = product::create_project_with_scope(service, std::move(command), false);
      result.emplace(co_await std::move(creation));
    });
  }
  {
    // The requests are queued before the threads start, so run() finds work and does not return at
    // once. Leaving this block joins the threads, and only then are the slots read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  }
  std::vector<ProductResult<CreatedProject>> done;
  for (auto& result : results) {
    // An empty slot means that a request never finished. It is left out of the returned vector, so
    // the callers' check for eight results fails as well.
    EXPECT_TRUE(result);
    if (result) done.push_back(std::move(*result));
  }
  return done;
}

// The requests race between looking for the project and inserting it. One must win, and the other
// seven must see its row as an existing project and not fail with a storage error.
TEST_F(ProductServiceTest, EightConcurrentCreationsOfAPlainFolderInsertOnceAndReportTheRestAsExisting) {
  fs::create_directories(folders / "plain");
  const auto results = create_at_once(*service, folders / "plain");
  ASSERT_EQ(results.size(), 8U);
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1U);
  int inserted = 0;
  for (const auto& result : results) {
    if (result) {
      EXPECT_TRUE(result->inserted);
      EXPECT_EQ(result->project.id, std::get<0>(stored[0]));
      ++inserted;
    } else {
      ASSERT_EQ(result.error().kind(), ProductError::Kind::project_exists) << result.error().display();
      EXPECT_EQ(result.error().get_if<ProductError::ProjectExists>()->project.id, std::get<0>(stored[0]));
    }
  }
  EXPECT_EQ(inserted, 1);
}

// A checkout is answered by its repository's project whether that project
// was there before the request looked or appeared while it ran.
TEST_F(ProductServiceTest, EightConcurrentCreationsOfACheckoutAllGetTheOneProject) {
  // Unlike the plain folder above, losing the race is no error here: eight successes carry the
  // same project and exactly one of them reports an insert.
  const fs::path repository = make_repository(folders / "repository");
  const auto results = create_at_once(*service, repository);
  ASSERT_EQ(results.size(), 8U);
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1U);
  int inserted = 0;
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->project.id, std::get<0>(stored[0]));
    EXPECT_EQ(result->project.path, repository.string());
    inserted += result->inserted ? 1 : 0;
  }
  EXPECT_EQ(inserted, 1);
}

// A write that spans waits holds the writers' turn far past the busy
// time-out; the creation and the consolidation queued meanwhile wait for it
// on the write road instead of failing on the database lock.
TEST(ProductServiceWrites, WaitOnTheWriteRoadBehindAWriteThatSpansWaits) {
  TempDir dir;
  fs::create_directories(dir / "plain");
  // The short time-out makes a wait on the database lock fail after 50 ms, well within the 400 ms
  // for which the write below is held.
  auto opened = SqliteProductStore::open(dir / "product.sqlite3", {.busy_timeout = 50ms});
  ASSERT_TRUE(opened) << opened.error().display();
  const ProductService service(std::move(*opened), false);
  const auto& store = service.store();
  asio::io_context io;
  std::optional<ProductResult<CreatedProject>> creation;
  std::optional<ProductResult<std::vector<Project>>> consolidation;
  vostrek::testing::spawn(io, [&]() -> asio::awaitable<void> {
    // The turn is taken before the transaction begins and held until this coroutine ends, so the
    // two operations started below have to queue behind it.
    auto turn = co_await store.writer_turn();
    auto spanning = co_await store.begin_write();
    EXPECT_TRUE(spanning);
    if (!spanning) co_return;
    EXPECT_TRUE(spanning->execute("INSERT INTO projects(name,path,created_at,updated_at) VALUES ('s','/s','1','1')"));
    // Started from inside the write, so that neither operation can get ahead of it.
    vostrek::testing::spawn(io, [&]() -> asio::awaitable<void> {
      CreateProjectCommand command{.path = (dir / "plain").string()};
      auto created = product::create_project_with_scope(service, std::move(command), false);
      creation.emplace(co_await std::move(created));
    });
    vostrek::testing::spawn(io, [&]() -> asio::awaitable<void> {
      auto grouped = product::consolidate_projects(service);
      consolidation.emplace(co_await std::move(grouped));
    });
    // Waiting here suspends the coroutine and lets the single-threaded loop run the other two. The
    // wait is eight times the busy time-out, so an operation that tried the database lock directly
    // would have failed by now.
    co_await vostrek::testing::sleep_for(400ms);
    // Empty optionals show that both operations are still waiting; an early failure would have
    // filled them just as a success would.
    EXPECT_FALSE(creation);
    EXPECT_FALSE(consolidation);
    EXPECT_TRUE(spanning->commit());
  });
  // Returns once the write has committed and released its turn and both waiting operations have
  // finished.
  io.run();
  ASSERT_TRUE(creation);
  ASSERT_TRUE(*creation) << creation->error().display();
  EXPECT_TRUE((*creation)->inserted);
  ASSERT_TRUE(consolidation);
  ASSERT_TRUE(*consolidation) << consolidation->error().display();
}

}  // namespace product_service_test
