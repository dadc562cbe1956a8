/*
 * Tests thread creation from the command down to the stored rows, with a real SQLite file and real
 * Git checkouts. The fixture fills a small model catalog, runs the creation coroutine to its end
 * and turns its result into one line of text, which lets tables of cases state the expected
 * outcome. Around each creation the tests count threads, messages, constraints and request ids, so
 * a refusal that wrote something is noticed. Topics run from the stored values through repeated
 * request ids and working directories to changed checkouts and model constraints.
 */
#include "app_server/product/threads/thread_creation.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app_server/api/error.h"
#include "app_server/product/service.h"
#include "storage/sqlite/catalog/catalog_fixture.h"
#include "support/async/blocking_pool.h"
#include "support/process/run.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/pool.h"
#include "testing/coroutines.h"
#include "testing/sql_rows.h"
#include "testing/temp_dir.h"
#include "fixtures/git.h"

namespace thread_creation_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace process = vostrek::process;
namespace product = vostrek::app_server::product;
namespace catalog_rows = catalog_fixture;
using namespace std::chrono_literals;
using product::CreatedThread;
using product::CreateThreadCommand;
using product::ExpectedCheckout;
using product::InteractionModelSelection;
using product::ModelFamilyId;
using product::ProductError;
using product::ProductResult;
using product::ProductService;
using product::ProviderId;
using vostrek::app_server::api::ApiError;
using vostrek::app_server::storage::StorageError;
using vostrek::app_server::storage::sqlite::SqliteProductStore;
using vostrek::testing::TempDir;

namespace {

using vostrek::app_server::testing::git;

// Git ends its output with a line break, which would otherwise become part of a commit id compared
// with stored text.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A repository on "main" with one commit and the folders "app" and "docs".
fs::path make_repository(const fs::path& folder) {
  fs::create_directories(folder / "app");
  fs::create_directories(folder / "docs");
  git(folder, {"init", "-q", "-b", "main"});
  // Git does not track empty folders. A file in each makes "app" and "docs" part of the commit, so
  // they also appear in worktrees added later.
  std::ofstream(folder / "app" / "keep") << "x";
  std::ofstream(folder / "docs" / "keep") << "x";
  git(folder, {"add", "."});
  git(folder, {"commit", "-q", "-m", "first"});
  return fs::canonical(folder);
}

// A refusal or success as one comparable line.
std::string outcome(const ProductResult<CreatedThread>& result) {
  // A replay is a success that returns the thread of an earlier request, so the flag is all that
  // tells it from a new one.
  if (result) return result->created ? "created" : "replayed";
  const ProductError& error = result.error();
  if (const auto* invalid = error.get_if<ProductError::InvalidInput>()) return "invalid: " + invalid->text;
  if (const auto* missing = error.get_if<ProductError::NotFound>()) return "not found: " + missing->text;
  if (const auto* folder = error.get_if<ProductError::FolderUnavailable>())
    return "folder unavailable: " + folder->path;
  if (error.get_if<ProductError::CheckoutChanged>() != nullptr) return "checkout changed";
  if (const auto* catalog = error.get_if<ProductError::Catalog>())
    return "catalog: " + std::string(catalog->error.code());
  // A catalog error can arrive directly or inside a storage error. The prefixes "catalog: " and
  // "storage catalog: " keep the two apart, so a test also pins down which layer refused.
  if (const auto* storage = error.get_if<ProductError::Storage>()) {
    if (const auto* cause = storage->error.catalog_source()) return "storage catalog: " + std::string(cause->code());
    if (const auto* conflict = storage->error.get_if<StorageError::ThreadCreationConflict>()) {
      return "conflict: " + conflict->text;
    }
    return "storage: " + storage->error.display();
  }
  return error.display();
}

}  // namespace

// A real product.sqlite3 and Git. The catalog holds harness "h" with
// provider "p" (adapter "openai-api") and provider "sub" (adapter
// "codex-subscription"); family "Work" is orchestrated by "p/lead", family
// "Subscription" by "sub/codex".
class ThreadCreationTest : public ::testing::Test {
 protected:
  // The catalog is filled from the bottom up: harness, providers and models first, then the
  // permission for the harness to use each provider, then the families whose members name those
  // models. The service comes last and works on the same store.
  void SetUp() override {
    auto opened = SqliteProductStore::open(dir / "product.sqlite3", {.blocking = blocking});
    ASSERT_TRUE(opened) << opened.error().display();
    store.emplace(std::move(*opened));
    auto acquired = store->pool().acquire_sync();
    ASSERT_TRUE(acquired) << acquired.error().text();
    // The fixture keeps this connection for the whole test, so the SQL helpers and
    // last_insert_rowid() work on the same one.
    connection.emplace(std::move(*acquired));
    catalog_rows::insert_harness(*connection, {.name = "h"});
    catalog_rows::insert_provider(*connection, {.id = "p"});
    catalog_rows::insert_provider(
        *connection, {.id = "sub", .adapter_id = "codex-subscription", .access_contract = "managed-runtime@1"});
    catalog_rows::insert_model(*connection, {.provider_id = "p", .model_id = "lead"});
    catalog_rows::insert_model(*connection, {.provider_id = "sub", .model_id = "codex"});
    catalog_rows::allow_provider(*connection, "h", "p");
    catalog_rows::allow_provider(*connection, "h", "sub");
    work_family = catalog_rows::insert_family(*connection, {.name = "Work"});
    catalog_rows::insert_member(*connection, work_family, 0, "p", "lead", catalog_rows::orchestrator_roles);
    subscription_family = catalog_rows::insert_family(*connection, {.name = "Subscription"});
    catalog_rows::insert_member(*connection, subscription_family, 0, "sub", "codex", catalog_rows::orchestrator_roles);
    service.emplace(*store, true);
    fs::create_directories(folders);
    folders = fs::canonical(folders);
  }
  // Taken down in reverse order of use: the connection goes before the store whose pool it came
  // from.
  void TearDown() override {
    service.reset();
    connection.reset();
    store.reset();
  }

  // The selection as a client sends it: the provider and model it names
  // play no part in the resolution.
  InteractionModelSelection selection(std::int64_t family) const {
    return InteractionModelSelection{
        .family_id = ModelFamilyId::unchecked(family), .provider_id = ProviderId("nobody"), .model_id = "nothing"};
  }
  // A command that is accepted as it stands, so a test changes just the field it is about and a
  // refusal can be traced to that change.
  CreateThreadCommand command(std::string message = "Fix the build") const {
    return CreateThreadCommand{.initial_message = std::move(message),
                               .harness_configuration_name = "h",
                               .permission_profile_id = "auto",
                               .model_selection = selection(work_family)};
  }

  ProductResult<CreatedThread> create(CreateThreadCommand made, std::optional<std::string> working_directory = {},
                                      std::optional<std::string> request_id = {},
                                      std::optional<ExpectedCheckout> expected = {}) {
    // A new loop for each call, since an io_context that has run out of work stays stopped until
    // it is restarted.
    asio::io_context io;
    std::optional<ProductResult<CreatedThread>> result;
    vostrek::testing::spawn(io, [&]() -> asio::awaitable<void> {
      result.emplace(co_await product::create_thread_with_expected_checkout(
          *service, std::move(made), std::move(working_directory), std::move(request_id), std::move(expected)));
    });
    io.run();
    return std::move(*result);
  }
  // For creations that must succeed. A refusal is recorded with its outcome text, and an empty
  // thread comes back so that the test can go on. It accepts a replay too, so tests that need a
  // new thread check the flag themselves.
  CreatedThread created(CreateThreadCommand made, std::optional<std::string> working_directory = {},
                        std::optional<std::string> request_id = {}, std::optional<ExpectedCheckout> expected = {}) {
    auto done = create(std::move(made), std::move(working_directory), std::move(request_id), std::move(expected));
    EXPECT_TRUE(done) << outcome(done);
    return done ? *done : CreatedThread{};
  }

  // Inserts the row directly, without the service's path handling. This lets a test register a
  // path that is a link, and it returns the new row's id.
  std::int64_t project(const fs::path& path) {
    catalog_rows::run(*connection, "INSERT INTO projects(name,path,created_at,updated_at) VALUES ('p',?1,'1','1')",
                      path.string());
    return connection->last_insert_rowid();
  }

  std::vector<std::string> rows(std::string_view sql) { return vostrek::testing::rows(*connection, sql); }
  // Conversation threads, messages, constraints and creation requests.
  std::vector<std::string> counts() {
    // One row of four numbers: "1|1|0|1" is one thread with one message, no constraint and one
    // remembered request id.
    return rows(
        "SELECT (SELECT COUNT(*) FROM threads WHERE surface='conversation'),(SELECT COUNT(*) FROM interactions WHERE "
        "thread_id>0),(SELECT COUNT(*) FROM thread_execution_constraints),(SELECT COUNT(*) FROM "
        "thread_creation_requests)");
  }

  TempDir dir;
  fs::path folders = dir / "folders";
  // Shared with the store, which gets it in SetUp.
  std::shared_ptr<vostrek::async::BlockingPool> blocking = std::make_shared<vostrek::async::BlockingPool>(4);
  std::optional<SqliteProductStore> store;
  std::optional<vostrek::sqlite::Connection> connection;
  std::optional<ProductService> service;
  std::int64_t work_family = 0;
  std::int64_t subscription_family = 0;
};

// --- what is stored ---

TEST_F(ThreadCreationTest, AProjectlessThreadStoresItsMessageSelectionAndPayload) {
  // White space around the message and the title is sent on purpose; the stored values below are
  // trimmed, while the request id " request " keeps its spaces.
  CreateThreadCommand made = command("  Fix the build\n");
  made.title = "  Build  ";
  made.icon_selection_eligible = true;
  const CreatedThread thread = created(std::move(made), std::nullopt, " request ");
  EXPECT_TRUE(thread.created);
  EXPECT_EQ(thread.thread.title, "Build");
  EXPECT_EQ(thread.thread.project_id, std::nullopt);
  EXPECT_EQ(thread.thread.working_directory, std::nullopt);
  EXPECT_EQ(thread.thread.checkout_context, std::nullopt);
  EXPECT_EQ(thread.thread.created_at, thread.thread.updated_at);
  EXPECT_TRUE(thread.thread.icon_selection_eligible);
  const std::string id = std::to_string(thread.thread.id);
  // The first message records the family's orchestrator, not what was sent.
  EXPECT_EQ(
      rows("SELECT sequence,text,completion_status,permission_profile_id,model_provider_id,provider_model_id,"
           "model_family_id,created_at=(SELECT created_at FROM threads WHERE id=" +
           id + ") FROM interactions WHERE thread_id=" + id),
      (std::vector<std::string>{"1|Fix the build|not_started|auto|p|lead|" + std::to_string(work_family) + "|1"}));
  // The id is kept untrimmed; the payload is compact with sorted members.
  EXPECT_EQ(rows("SELECT request_id,payload,thread_id FROM thread_creation_requests"),
            (std::vector<std::string>{
                " request |{\"harness\":\"h\",\"initialMessage\":\"Fix the build\",\"modelSelection\":{\"familyId\":" +
                std::to_string(work_family) +
                "},\"permission\":\"auto\",\"projectId\":null,\"title\":\"Build\",\"workingDirectory\":null}|" + id}));
  // No constraint row appears, because the command required no adapter.
  EXPECT_EQ(counts(), (std::vector<std::string>{"1|1|0|1"}));
}

TEST_F(ThreadCreationTest, TitlesAreTrimmedAndCutAtTheir120thScalar) {
  // Ten one-byte letters and 120 two-byte ones make 130 scalars in 250 bytes. A cut at 120 bytes
  // would be far too short, and at an odd place in the accented part it would split a character.
  const std::string scalars_130 = std::string(10, 'x') + [] {
    std::string accented;
    for (int i = 0; i < 120; ++i) accented += "é";
    return accented;
  }();
  // The second case keeps 10 + 110 = 120 scalars, which is 10 + 110 * 2 = 230 bytes. A missing or
  // blank title falls back to the message, trimmed first and then cut, so the 125 letters within
  // spaces become 120.
  const struct {
    std::optional<std::string> title;
    std::string message;
    std::string stored;
  } cases[] = {
      {std::string(130, 't'), "m", std::string(120, 't')},
      {scalars_130, "m", scalars_130.substr(0, 10 + 110 * 2)},
      {std::nullopt, "  " + std::string(125, 'm') + "  ", std::string(120, 'm')},
      {" \t ", "\u00a0message\u3000", "message"},
      {"  Named  ", "m", "Named"},
  };
  for (const auto& c : cases) {
    CreateThreadCommand made = command(c.message);
    made.title = c.title;
    EXPECT_EQ(created(std::move(made)).thread.title, c.stored) << c.stored;
  }
}

TEST_F(ThreadCreationTest, AProjectThreadStoresTheProjectFolderAndItsCheckoutContext) {
  const fs::path repository = make_repository(folders / "repo");
  // Asked from Git because the commit id differs from run to run.
  const std::string commit = trimmed(git(repository, {"rev-parse", "HEAD"}));
  fs::create_directories(folders / "plain");
  const std::int64_t in_git = project(repository);
  const std::int64_t plain = project(fs::canonical(folders / "plain"));

  CreateThreadCommand made = command();
  made.project_id = in_git;
  const CreatedThread thread = created(std::move(made));
  // The project's folder becomes the working directory although none was sent. The context is
  // stored as compact JSON with sorted members and names the repository by its ".git" folder.
  EXPECT_EQ(
      rows("SELECT project_id,working_directory,checkout_context_json FROM threads WHERE id=" +
           std::to_string(thread.thread.id)),
      (std::vector<std::string>{std::to_string(in_git) + "|" + repository.string() +
                                "|{\"branch\":\"main\",\"checkoutRoot\":\"" + repository.string() + "\",\"commit\":\"" +
                                commit + "\",\"repositoryIdentity\":\"" + (repository / ".git").string() + "\"}"}));
  EXPECT_EQ(thread.thread.working_directory, repository.string());
  EXPECT_TRUE(thread.thread.checkout_context.has_value());

  // A folder outside Git is a valid project as well; its thread has a working directory but no
  // checkout context.
  made = command();
  made.project_id = plain;
  const CreatedThread outside = created(std::move(made));
  EXPECT_EQ(outside.thread.working_directory, fs::canonical(folders / "plain").string());
  EXPECT_EQ(outside.thread.checkout_context, std::nullopt);
}

// --- the creation request id ---

TEST_F(ThreadCreationTest, ARepeatedRequestReplaysItsThreadAndAnotherPayloadConflicts) {
  CreateThreadCommand first = command("  Fix the build  ");
  // Everything after the 120th character is lost when the title is stored, so "first" must not
  // take part in comparing a repeated request.
  first.title = std::string(120, 'a') + "first";
  const CreatedThread original = created(first, std::nullopt, "r1");
  ASSERT_TRUE(original.created);

  // Copies the first command and changes the message and the title, so every other field stays
  // equal.
  const auto with = [&](std::string message, std::optional<std::string> title) {
    CreateThreadCommand made = first;
    made.initial_message = std::move(message);
    made.title = std::move(title);
    return made;
  };
  // A repeat is compared in its stored form, after trimming and cutting. Different white space, or
  // "second" in place of "first" after the cut, is therefore the same request, while another
  // message, title or family is a conflict.
  const struct {
    const char* what;
    CreateThreadCommand made;
    std::string outcome;
  } cases[] = {
      {"the same request", first, "replayed"},
      {"other white space around the message", with("\nFix the build\t", first.title), "replayed"},
      {"a title that differs after its 120th character", with("Fix the build", std::string(120, 'a') + "second"),
       "replayed"},
      {"another message", with("Fix the tests", first.title),
       "conflict: creationRequestId already used for another draft"},
      {"another title", with("Fix the build", "Other"), "conflict: creationRequestId already used for another draft"},
      {"another family",
       [&] {
         CreateThreadCommand made = first;
         made.model_selection = selection(subscription_family);
         return made;
       }(),
       "conflict: creationRequestId already used for another draft"},
  };
  for (const auto& c : cases) {
    auto again = create(c.made, std::nullopt, "r1");
    EXPECT_EQ(outcome(again), c.outcome) << c.what;
    // A replay must give back the original thread unchanged, not one rebuilt from the new command.
    if (again) {
      EXPECT_EQ(again->thread, original.thread) << c.what;
    }
  }
  // Neither the replays nor the conflicts added a row of any kind.
  EXPECT_EQ(counts(), (std::vector<std::string>{"1|1|0|1"}));

  auto conflict = create(with("Fix the tests", first.title), std::nullopt, "r1");
  ASSERT_FALSE(conflict);
  // Follows the conflict on to the HTTP answer, where clients see status 409 and a code of its
  // own.
  const ApiError answer = ApiError::from(conflict.error());
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body_text(),
            R"({"code":"thread_creation_conflict","error":"creationRequestId already used for another draft"})");
}

// An older version stored the whole selection; a repeat names the family.
TEST_F(ThreadCreationTest, AStoredFullSelectionIsReplayedByTheSameFamily) {
  const CreatedThread original = created(command(), std::nullopt, "r1");
  const std::string family = std::to_string(work_family);
  // Adds the two members that current payloads leave out, so the row looks like one holding the
  // whole selection.
  catalog_rows::run(*connection,
                    "UPDATE thread_creation_requests SET payload=replace(payload,'{\"familyId\":" + family +
                        "}','{\"familyId\":" + family + ",\"modelId\":\"lead\",\"providerId\":\"p\"}')");
  // Makes sure that the replacement matched. Without this, a changed payload format would leave
  // the row as it was and the replay below would prove nothing.
  ASSERT_EQ(rows("SELECT instr(payload,'providerId')>0 FROM thread_creation_requests"),
            (std::vector<std::string>{"1"}));
  // The repeat sends the family with other provider and model names, and still matches by the
  // family id.
  auto again = create(command(), std::nullopt, "r1");
  EXPECT_EQ(outcome(again), "replayed");
  EXPECT_EQ(counts(), (std::vector<std::string>{"1|1|0|1"}));
}

TEST_F(ThreadCreationTest, TheCreationRequestIdHoldsOneTo128Bytes) {
  // The limit counts bytes. The 43 signs of three bytes each come to 129 and are refused, although
  // they are far fewer than 128 characters; without the first sign 126 bytes remain and pass.
  std::string three_byte_129;  // 43 scalars, 129 bytes
  for (int i = 0; i < 43; ++i) three_byte_129 += "€";
  const std::string refused = "invalid: creationRequestId must contain 1–128 characters";
  const struct {
    std::string id;
    std::string outcome;
  } cases[] = {
      {std::string(128, 'a'), "created"}, {std::string(129, 'a'), refused},      {"", refused}, {" \t\n ", refused},
      {three_byte_129, refused},          {three_byte_129.substr(3), "created"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(create(command(), std::nullopt, c.id)), c.outcome) << c.id;
  // Two of the six ids were accepted, so there are two of each row and nothing from the four
  // refusals.
  EXPECT_EQ(counts(), (std::vector<std::string>{"2|2|0|2"}));
}

// Equal requests with one id must end as one creation and seven replays, also when none of them
// has finished before the others start.
TEST_F(ThreadCreationTest, EightConcurrentEqualCreationsMakeOneThread) {
  const fs::path repository = make_repository(folders / "repo");
  const std::int64_t project_id = project(repository);
  CreateThreadCommand made = command();
  made.project_id = project_id;

  // A single thread runs this loop, so the coroutines overlap where they wait, while the store has
  // a blocking pool of four threads.
  asio::io_context io;
  std::vector<std::optional<ProductResult<CreatedThread>>> results(8);
  for (auto& result : results) {
    vostrek::testing::spawn(io, [&]() -> asio::awaitable<void> {
      std::optional<std::string> request_id = "same";
      auto creating = product::create_thread_with_expected_checkout(*service, made, std::nullopt, std::move(request_id),
                                                                    std::nullopt);
      result.emplace(co_await std::move(creating));
    });
  }
  io.run();
  int creators = 0;
  for (const auto& result : results) {
    ASSERT_TRUE(*result) << outcome(**result);
    creators += (*result)->created ? 1 : 0;
    // The seven others must return the complete stored thread, so they are compared with the first
    // result as a whole and not by id.
    EXPECT_EQ((*result)->thread, (*results[0])->thread);
  }
  EXPECT_EQ(creators, 1);
  EXPECT_EQ(counts(), (std::vector<std::string>{"1|1|0|1"}));
}

// --- the working directory and the checkout ---

TEST_F(ThreadCreationTest, AWorkingDirectoryMustKeepToTheProjectsRepositoryAndSubfolder) {
  const fs::path main_folder = make_repository(folders / "main");
  // The linked worktree is a second checkout of the same repository. It has its own "app" and
  // "docs" from the commit, which lets the cases below move a project from one checkout to the
  // other.
  git(main_folder, {"worktree", "add", "-q", "-b", "feature", (folders / "feature").string()});
  const fs::path feature = fs::canonical(folders / "feature");
  const fs::path other = make_repository(folders / "other");
  fs::create_directories(folders / "plain" / "inner");
  fs::create_directories(folders / "loose");
  const fs::path plain = fs::canonical(folders / "plain");
  std::ofstream(folders / "file.txt") << "x";
  fs::create_directory_symlink(main_folder / "app", folders / "app-link");

  // Four kinds of project: the root of a repository, a subfolder of one, a folder outside Git, and
  // a link that points into a repository from outside.
  const std::int64_t root_project = project(main_folder);
  const std::int64_t app_project = project(main_folder / "app");
  const std::int64_t plain_project = project(plain);
  const std::int64_t linked_project = project(folders / "app-link");

  const std::string elsewhere = "invalid: workingDirectory belongs to another repository or folder";
  const std::string moved = "invalid: selected checkout does not preserve project subfolder";
  // A root project accepts folders in any checkout of its repository, here "docs" in both. A
  // project on "app" accepts just the "app" of a checkout: "feature/app" passes, "feature" and
  // "docs" do not. A project outside Git accepts its own folder and not even a folder below it.
  // Accepted paths are stored in canonical form, without a trailing slash, "." or "..".
  const struct {
    std::optional<std::int64_t> project_id;
    std::string working_directory;
    std::string outcome;
    std::optional<std::string> stored;
  } cases[] = {
      {root_project, (main_folder / "docs").string(), "created", (main_folder / "docs").string()},
      {root_project, (feature / "docs").string() + "/", "created", (feature / "docs").string()},
      {root_project, other.string(), elsewhere, {}},
      {root_project, plain.string(), elsewhere, {}},
      {app_project, (feature / "app").string(), "created", (feature / "app").string()},
      {app_project, (folders / "main" / "app" / ".." / "app").string(), "created", (main_folder / "app").string()},
      {app_project, feature.string(), moved, {}},
      {app_project, (main_folder / "docs").string(), moved, {}},
      {plain_project, (folders / "plain" / ".").string(), "created", plain.string()},
      {plain_project, (plain / "inner").string(), elsewhere, {}},
      {plain_project, main_folder.string(), elsewhere, {}},
      {linked_project, (main_folder / "app").string(), "invalid: project subfolder escapes checkout", {}},
      {std::nullopt, plain.string(), "invalid: workingDirectory requires a project", {}},
      {root_project, (folders / "missing").string(), "folder unavailable: " + (folders / "missing").string(), {}},
      {root_project, (folders / "file.txt").string(), "invalid: workingDirectory is not a directory", {}},
      // The system would read the name only up to the NUL, the project's own folder.
      {root_project, main_folder.string() + '\0', "folder unavailable: " + main_folder.string() + '\0', {}},
      {root_project,
       (main_folder / "docs").string() + '\0' + "/../..",
       "folder unavailable: " + (main_folder / "docs").string() + '\0' + "/../..",
       {}},
      {999, plain.string(), "not found: project 999", {}},
  };
  // Counts the accepted cases as they come, so the table can grow without a second number to keep
  // in step.
  int made = 0;
  for (const auto& c : cases) {
    CreateThreadCommand sent = command();
    sent.project_id = c.project_id;
    auto done = create(std::move(sent), c.working_directory);
    EXPECT_EQ(outcome(done), c.outcome) << c.working_directory;
    if (done) {
      ++made;
      EXPECT_EQ(done->thread.working_directory, c.stored) << c.working_directory;
    }
  }
  // Each accepted case added one thread and one message, and the refused ones added nothing.
  EXPECT_EQ(counts(), (std::vector<std::string>{std::to_string(made) + "|" + std::to_string(made) + "|0|0"}));
}

TEST_F(ThreadCreationTest, AChangedCheckoutIsRefusedWithBothCheckoutsAndNothingWritten) {
  const fs::path repository = make_repository(folders / "repo");
  const std::string commit = trimmed(git(repository, {"rev-parse", "HEAD"}));
  const std::int64_t project_id = project(repository);
  // The interface may name the checkout through another path to it.
  fs::create_directory_symlink(repository, folders / "repo-link");
  // Both paths run through the link. The creation below accepts them, so the expected checkout is
  // resolved before it is compared with the canonical one.
  const ExpectedCheckout seen{.repository_identity = (folders / "repo-link" / ".git").string(),
                              .checkout_root = (folders / "repo-link").string(),
                              .branch = "main",
                              .commit = commit};

  CreateThreadCommand made = command();
  made.project_id = project_id;
  const CreatedThread thread = created(made, std::nullopt, std::nullopt, seen);
  EXPECT_TRUE(thread.created);

  // Just the branch differs from the accepted checkout, so the refusal must come from that field
  // alone.
  ExpectedCheckout stale = seen;
  stale.branch = "release";
  auto refused = create(made, std::nullopt, "r2", stale);
  ASSERT_EQ(outcome(refused), "checkout changed");
  const auto* changed = refused.error().get_if<ProductError::CheckoutChanged>();
  // The error reports the resolved folder, and the expected checkout also comes back with its
  // canonical root instead of the link that was sent.
  EXPECT_EQ(changed->path, repository.string());
  EXPECT_EQ(changed->expected.branch, "release");
  EXPECT_EQ(changed->expected.checkout_root, repository.string());
  ASSERT_TRUE(changed->current.has_value());
  EXPECT_EQ(changed->current->branch, "main");

  // The members are written in sorted order, because the body is compared as text.
  const std::string current = R"({"branch":"main","checkoutRoot":")" + repository.string() + R"(","commit":")" +
                              commit + R"(","repositoryIdentity":")" + (repository / ".git").string() + R"("})";
  const std::string expected = R"({"branch":"release","checkoutRoot":")" + repository.string() + R"(","commit":")" +
                               commit + R"(","repositoryIdentity":")" + (repository / ".git").string() + R"("})";
  const std::string path = "\"" + repository.string() + "\"";
  const ApiError answer = ApiError::from(refused.error());
  EXPECT_EQ(answer.status, 409);
  // The answer holds both checkouts and the path twice, at the top level and again under
  // "details", so a change to one place must keep the other in step.
  EXPECT_EQ(answer.body_text(),
            R"({"code":"checkout_changed","currentCheckout":)" + current + R"(,"details":{"currentCheckout":)" +
                current + R"(,"expectedCheckout":)" + expected + R"(,"path":)" + path +
                R"(},"error":"The selected checkout changed. Review the current branch and commit before sending.",)"
                R"("expectedCheckout":)" +
                expected + R"(,"path":)" + path + "}");

  // A commit after the interface looked moves the checkout as well.
  git(repository, {"commit", "-q", "--allow-empty", "-m", "second"});
  // Still on "main" and in the same folder: the new commit alone is enough to refuse.
  EXPECT_EQ(outcome(create(made, std::nullopt, "r3", seen)), "checkout changed");
  // Without any folder there is nothing to compare against.
  EXPECT_EQ(outcome(create(command(), std::nullopt, std::nullopt, seen)),
            "invalid: expectedCheckout requires a folder");
  // The one thread is from the accepted creation, which sent no request id. The refused requests
  // "r2" and "r3" left no id behind, so a client could send them again.
  EXPECT_EQ(counts(), (std::vector<std::string>{"1|1|0|0"}));
}

// --- the model selection and the execution constraint ---

TEST_F(ThreadCreationTest, ModelSelectionsAndRequiredAdaptersAreCheckedBeforeAnythingIsWritten) {
  // Builds a command from three choices: the family or none, the required adapter or none, and
  // whether the harness brings its own model.
  const auto with = [&](std::optional<std::int64_t> family, std::optional<std::string> adapter,
                        bool configuration_model = false) {
    CreateThreadCommand made = command();
    made.model_selection = family ? std::optional(selection(*family)) : std::nullopt;
    made.required_provider_adapter_id = std::move(adapter);
    made.harness_uses_configuration_model = configuration_model;
    return made;
  };
  // A missing selection is refused before storage is asked, hence the plain "catalog: " prefix;
  // the other four are found by storage. The adapter "openai-api" is refused as a requirement in
  // itself, whereas "codex-subscription" is a valid requirement that the "Work" family, led by the
  // other adapter, cannot meet.
  const struct {
    const char* what;
    CreateThreadCommand made;
    std::string outcome;
  } cases[] = {
      {"no selection", with(std::nullopt, std::nullopt), "catalog: model_selection_required"},
      {"a removed family", with(work_family + 100, std::nullopt), "storage catalog: model_family_removed"},
      {"another adapter", with(subscription_family, "openai-api"), "storage catalog: execution_constraint_invalid"},
      {"a constraint without selection", with(std::nullopt, "codex-subscription", true),
       "storage catalog: execution_constraint_requires_route"},
      {"a family of another adapter", with(work_family, "codex-subscription"),
       "storage catalog: execution_provider_not_authorized"},
  };
  // The same request id is used throughout. If a refusal stored it, the next case would end as a
  // conflict instead of its own outcome.
  for (const auto& c : cases) EXPECT_EQ(outcome(create(c.made, std::nullopt, "r")), c.outcome) << c.what;
  EXPECT_EQ(counts(), (std::vector<std::string>{"0|0|0|0"}));

  // The family's orchestrator runs on the required adapter, so the creation passes and the
  // requirement is stored with the thread.
  const CreatedThread constrained = created(with(subscription_family, "codex-subscription"));
  EXPECT_EQ(rows("SELECT thread_id,required_provider_adapter_id FROM thread_execution_constraints"),
            (std::vector<std::string>{std::to_string(constrained.thread.id) + "|codex-subscription"}));
  // A harness that brings its own model needs no selection.
  const CreatedThread own = created(with(std::nullopt, std::nullopt, true));
  // The three model columns stay NULL together; no default family is filled in.
  EXPECT_EQ(rows("SELECT model_provider_id,provider_model_id,model_family_id FROM interactions WHERE thread_id=" +
                 std::to_string(own.thread.id)),
            (std::vector<std::string>{"NULL|NULL|NULL"}));
  // Two threads with a message each, but one constraint, since the second creation required no
  // adapter. Neither sent a request id.
  EXPECT_EQ(counts(), (std::vector<std::string>{"2|2|1|0"}));
}

// The second message ends in a no-break space, so the check has to use Unicode white space as the
// trimming does.
TEST_F(ThreadCreationTest, ABlankFirstMessageIsRefused) {
  for (const std::string message : {"", " \n\t\u00a0"}) {
    EXPECT_EQ(outcome(create(command(message))), "invalid: initialMessage must be a non-empty string");
  }
  EXPECT_EQ(counts(), (std::vector<std::string>{"0|0|0|0"}));
}

}  // namespace thread_creation_test
