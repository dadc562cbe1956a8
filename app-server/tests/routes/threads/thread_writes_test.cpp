// The thread routes that write or hand out a thread's data, against the
// real app server binary and its product.sqlite3: creation with its
// replays, the archive flag against busy work, and the artifact folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/app_server.h"
#include "fixtures/composer.h"
#include "fixtures/git.h"
#include "testing/temp_dir.h"

namespace vostrek::app_server::testing {
namespace routes_thread_writes_test {

using nlohmann::json;

// Drives the thread routes over HTTP and then reads the server's database, so that a refusal is
// shown both by its status and by the rows it left alone. Each test starts its own ComposerServer,
// and states that a request cannot easily bring about are written straight into the tables. Most
// answers pass through thread_writes_answer, which checks the status and hands back the parsed
// body: a missing response gives a null value and a body that is not JSON a discarded one, without
// throwing there. The race tests call the server from several threads and accept either order, but
// only one winner.
json thread_writes_answer(const std::optional<RawResponse>& answer, int status) {
  EXPECT_TRUE(answer.has_value());
  if (!answer) return json();
  EXPECT_EQ(answer->status, status) << answer->body;
  return json::parse(answer->body, nullptr, false);
}

// Rows of the table; for threads, the conversations only (the server keeps
// a profile thread of its own).
std::string thread_writes_count(ProductFile& file, std::string_view table) {
  const std::string where = table == "threads" ? " WHERE surface='conversation'" : "";
  // An aggregate without GROUP BY gives one row even over an empty table, so front() has something
  // to return. The count comes back as text, which is why callers compare with "0" or "2".
  return file.rows("SELECT count(*) FROM " + std::string(table) + where).front();
}

// ---- Creation -----------------------------------------------------------

TEST(ThreadCreationRoute, ARepeatedRequestAnswersTheFirstThreadAndAnotherPayloadIsAConflict) {
  // With false, a message alone is enough to create a thread; the default-constructed world used
  // further down demands a model selection first.
  ComposerServer world(false);
  const std::string body = R"({"initialMessage":"Draw the modules","creationRequestId":"req-1"})";
  const json created = thread_writes_answer(world.write("POST", "/api/threads", body), 201);
  EXPECT_EQ(created["title"], "Draw the modules");
  EXPECT_EQ(created["active"], true);
  // A first message not yet started is work under way.
  EXPECT_EQ(created["activity"], "running");
  // The same id with the same payload is a replay: 200 in place of 201, and the id of the thread
  // already made.
  const json replayed = thread_writes_answer(world.write("POST", "/api/threads", body), 200);
  EXPECT_EQ(replayed["id"], created["id"]);
  EXPECT_EQ(thread_writes_count(world.file(), "threads"), "1");

  // Only the added title differs. The id is bound to the whole payload it first came with, so this
  // is neither a replay nor a second thread.
  const json conflict = thread_writes_answer(
      world.write("POST", "/api/threads",
                  R"({"initialMessage":"Draw the modules","title":"Other","creationRequestId":"req-1"})"),
      409);
  EXPECT_EQ(conflict, json({{"code", "thread_creation_conflict"},
                            {"error", "creationRequestId already used for another draft"}}));
  EXPECT_EQ(thread_writes_count(world.file(), "threads"), "1");

  // Eight at once under one id: one thread, one creation.
  const std::string racing = R"({"initialMessage":"Race","creationRequestId":"req-race"})";
  // Declared after the world and the body that the tasks capture by reference. A future from
  // std::async waits for its task when destroyed, so even an early return from an ASSERT joins the
  // requests before those two go away.
  std::vector<std::future<std::optional<RawResponse>>> sends;
  for (int k = 0; k < 8; ++k) {
    sends.push_back(std::async(std::launch::async, [&world, &racing] {
      return world.server().request("POST", "/api/threads", {write_cookie, json_content}, racing);
    }));
  }
  std::set<std::int64_t> ids;
  int made = 0;
  for (auto& send : sends) {
    const auto answer = send.get();
    ASSERT_TRUE(answer);
    // Which request arrives first is not settled, so each one may be the creation or a replay; a
    // conflict or an error would show that the id was not claimed in one step.
    ASSERT_TRUE(answer->status == 201 || answer->status == 200) << answer->body;
    if (answer->status == 201) ++made;
    // The set folds equal ids together: eight answers naming one thread leave a size of 1.
    ids.insert(json::parse(answer->body)["id"].get<std::int64_t>());
  }
  // One 201 means the other seven were answered 200 as replays.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(ids.size(), 1U);
  // One thread from req-1 and one from req-race.
  EXPECT_EQ(thread_writes_count(world.file(), "threads"), "2");
}

TEST(ThreadCreationRoute, ARefusedRequestWritesNothingAndTheChecksComeInTheirOrder) {
  ComposerServer world(false);
  struct Case {
    std::string name;
    std::string body;
    int status;
    json answer;
  };
  // The usual shape of a refusal. The family refusal in the table carries more fields and is
  // spelled out there.
  auto invalid = [](std::string_view message) { return json({{"code", "invalid_input"}, {"error", message}}); };
  // Each body breaks a single rule and is otherwise acceptable, so the message in the answer tells
  // which check refused it. Blank strings of spaces count as empty.
  const std::vector<Case> cases = {
      {"project id 0", R"({"initialMessage":"x","projectId":0})", 422,
       invalid("project id must be a positive integer")},
      {"an override while overrides are off", R"({"initialMessage":"x","harnessConfigurationName":"a"})", 422,
       invalid("harness configuration overrides are unavailable in Vostrek")},
      {"a blank harness", R"({"initialMessage":"x","harnessId":"   "})", 422,
       invalid("harnessConfigurationName must be non-empty")},
      {"family 0", R"({"initialMessage":"x","modelSelection":{"familyId":0}})", 422,
       json({{"code", "model_family_id_invalid"},
             {"error", "familyId must be a positive integer"},
             {"familyId", nullptr},
             {"harnessId", nullptr},
             {"modelId", nullptr},
             {"providerId", nullptr}})},
      {"a blank profile", R"({"initialMessage":"x","permissionProfileId":" "})", 422,
       invalid("permissionProfileId must be non-empty")},
      {"a blank message", R"({"initialMessage":"  "})", 422, invalid("initialMessage must be a non-empty string")},
      {"a folder without a project", R"({"initialMessage":"x","workingDirectory":"/tmp"})", 422,
       invalid("workingDirectory requires a project")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json answer = thread_writes_answer(world.write("POST", "/api/threads", c.body), c.status);
    // The family refusal is compared by code and error alone; the id fields listed for it in the
    // table take no part.
    if (c.name == "family 0") {
      EXPECT_EQ(answer["code"], "model_family_id_invalid");
      EXPECT_EQ(answer["error"], "familyId must be a positive integer");
    } else {
      EXPECT_EQ(answer, c.answer);
    }
  }
  // Counted once after the loop: a row left by any of the refused bodies would show here.
  EXPECT_EQ(thread_writes_count(world.file(), "threads"), "0");

  // A body without its message is the extractor's, before the session.
  const auto missing = world.request("POST", "/api/threads", {json_content}, R"({"title":"x"})");
  ASSERT_TRUE(missing);
  // No cookie was sent, yet the answer is about the body. Checking the session first would change
  // this status.
  EXPECT_EQ(missing->status, 422);
  const auto read_only =
      world.request("POST", "/api/threads", {read_only_cookie, json_content}, R"({"initialMessage":"x"})");
  ASSERT_TRUE(read_only);
  // This body is complete, so it gets past the extractor and the read-only session is what refuses
  // it.
  EXPECT_EQ(read_only->status, 403);
  EXPECT_EQ(thread_writes_count(world.file(), "threads"), "0");
}

TEST(ThreadCreationRoute, WithTheRuntimeAModelSelectionIsRequiredBeforeAnythingIsWritten) {
  // The default world runs with the runtime, where the bare message accepted by the tests above is
  // no longer enough.
  ComposerServer world;
  const json refused = thread_writes_answer(world.write("POST", "/api/threads", R"({"initialMessage":"x"})"), 422);
  EXPECT_EQ(refused["code"], "model_selection_required");
  EXPECT_EQ(refused["error"], "A model selection is required before creating a thread.");
  EXPECT_EQ(thread_writes_count(world.file(), "threads"), "0");
  // This body has no model selection either, but the harness is what gets reported, so its name is
  // looked up before the missing selection is noticed.
  const json unknown =
      thread_writes_answer(world.write("POST", "/api/threads", R"({"initialMessage":"x","harnessId":"nowhere"})"), 422);
  EXPECT_EQ(unknown, json({{"code", "invalid_input"}, {"error", "unknown harness configuration: nowhere"}}));
}

TEST(ThreadCreationRoute, AReplayResetsAFirstMessageThatFailedBeforeAnythingRan) {
  ComposerServer world(false);
  const std::string body = R"({"initialMessage":"Once more","creationRequestId":"req-reset"})";
  const json created = thread_writes_answer(world.write("POST", "/api/threads", body), 201);
  // The interaction that holds the first message; the statements below set and read its status
  // directly.
  const std::string root = std::to_string(created["rootInteractionId"].get<std::int64_t>());
  // A failure with no row in interaction_attempts stands for a message refused before any attempt
  // began, the one kind of failure that a replay undoes.
  world.file().exec("UPDATE interactions SET completion_status='failed',completion_error='refused' WHERE id=" + root);
  thread_writes_answer(world.write("POST", "/api/threads", body), 200);
  // In SQLite, joining NULL to a string gives NULL, so ifnull turns a cleared error into '-' and
  // keeps the row readable. The replay must reset the status and clear the error together.
  EXPECT_EQ(world.file().rows(
                "SELECT completion_status||'|'||ifnull(completion_error,'-') FROM interactions WHERE id=" + root),
            (std::vector<std::string>{"not_started|-"}));
  // Once an attempt exists, a replay leaves the message alone.
  world.file().exec("UPDATE interactions SET completion_status='failed',completion_error='ran' WHERE id=" + root);
  // One attempt row for the message is the only thing that separates this replay from the one
  // above; the interaction has failed in both.
  world.file().exec(
      "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
      "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
      "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary) "
      "VALUES (" +
      root +
      ",1,'1000','1001',1,1,'codex-basic',1,'digest','codex','codex-app',0,'m1','contract','model_failed',"
      "'none')");
  // The replay is still answered 200, since the request itself matches; only the reset is
  // withheld.
  thread_writes_answer(world.write("POST", "/api/threads", body), 200);
  EXPECT_EQ(world.file().rows("SELECT completion_status FROM interactions WHERE id=" + root),
            (std::vector<std::string>{"failed"}));
}

// ---- Archive ------------------------------------------------------------

TEST(ThreadArchiveRoute, ArchivingKeepsTheFirstTimeAndBusyWorkKeepsTheThreadOut) {
  ComposerServer world(false);
  world.file().thread(1);
  // Thread 2 has a message in 'running', which is what makes it busy for the refusal below.
  world.file().exec(
      "INSERT INTO threads(id,title,created_at,updated_at) VALUES (2,'busy','1000','1000');"
      "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status) VALUES "
      "(2,0,'m','1000','running');");

  const json first = thread_writes_answer(world.write("POST", "/api/threads/1/archive", R"({"archived":true})"), 200);
  ASSERT_TRUE(first["archivedAt"].is_string()) << first.dump();
  // The unknown field is ignored, and archiving an archived thread succeeds without a new time.
  const json again =
      thread_writes_answer(world.write("POST", "/api/threads/1/archive", R"({"archived":true,"more":1})"), 200);
  EXPECT_EQ(again["archivedAt"], first["archivedAt"]);
  EXPECT_EQ(world.file().rows("SELECT id FROM threads WHERE archived_at IS NOT NULL"), (std::vector<std::string>{"1"}));
  // The archived list is open to a read-only session, and its entry must equal the archive answer
  // field for field, so both have to describe a thread in the same way.
  const json listed = thread_writes_answer(world.request("GET", "/api/threads/archived", {read_only_cookie}), 200);
  EXPECT_EQ(listed["threads"][0], first);
  // Taking the thread out of the archive clears the time to null, so a later archive would start
  // with a new one.
  const json back = thread_writes_answer(world.write("POST", "/api/threads/1/archive", R"({"archived":false})"), 200);
  EXPECT_TRUE(back["archivedAt"].is_null());

  const json busy = thread_writes_answer(world.write("POST", "/api/threads/2/archive", R"({"archived":true})"), 409);
  EXPECT_EQ(busy, json({{"code", "thread_archive_busy"}, {"error", "Available when work finishes."}}));
  EXPECT_EQ(world.file().rows("SELECT ifnull(archived_at,'-') FROM threads WHERE id=2"),
            (std::vector<std::string>{"-"}));
  // Only archiving is held back by running work. Clearing the flag succeeds on the busy thread,
  // even though it was never archived.
  thread_writes_answer(world.write("POST", "/api/threads/2/archive", R"({"archived":false})"), 200);

  struct Case {
    std::string target;
    std::string body;
    int status;
    json answer;
  };
  // The id is checked whichever way the flag points. A thread that does not exist is a 422 here,
  // whereas the artifact folder route answers 404.
  const std::vector<Case> cases = {
      {"/api/threads/0/archive",
       R"({"archived":true})",
       422,
       {{"code", "invalid_input"}, {"error", "thread id must be a positive integer"}}},
      {"/api/threads/0/archive",
       R"({"archived":false})",
       422,
       {{"code", "invalid_input"}, {"error", "thread id must be a positive integer"}}},
      {"/api/threads/99/archive",
       R"({"archived":true})",
       422,
       {{"code", "invalid_input"}, {"error", "Thread not found."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    EXPECT_EQ(thread_writes_answer(world.write("POST", c.target, c.body), c.status), c.answer);
  }
  // The flag has no default: a body without it is refused and not read as either value.
  const auto empty = world.write("POST", "/api/threads/1/archive", "{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 422);
  const auto read_only =
      world.request("POST", "/api/threads/1/archive", {read_only_cookie, json_content}, R"({"archived":true})");
  ASSERT_TRUE(read_only);
  EXPECT_EQ(read_only->status, 403);
  // The cookie allows writing, so the foreign origin alone causes this 403.
  const auto foreign = world.request("POST", "/api/threads/1/archive", {write_cookie, json_content, foreign_origin},
                                     R"({"archived":true})");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
}

TEST(ThreadArchiveRoute, AnArchiveRacingASendNeverLetsBothSucceed) {
  ComposerServer world(false);
  // Eight threads give eight separate races, since the outcome of one says little about the timing
  // of the next.
  for (std::int64_t thread = 1; thread <= 8; ++thread) {
    SCOPED_TRACE("thread " + std::to_string(thread));
    world.file().thread(thread);
    const std::string id = std::to_string(thread);
    // Both tasks borrow the id of this pass of the loop, which holds because each future is
    // finished before the pass ends.
    auto archiving = std::async(std::launch::async, [&world, &id] {
      return world.server().request("POST", "/api/threads/" + id + "/archive", {write_cookie, json_content},
                                    R"({"archived":true})");
    });
    auto sending = std::async(std::launch::async, [&world, &id] {
      return world.server().request("POST", "/api/threads/" + id + "/interactions", {write_cookie, json_content},
                                    R"({"text":"one more"})");
    });
    const auto archived = archiving.get();
    const auto sent = sending.get();
    ASSERT_TRUE(archived && sent);
    const bool archive_won = archived->status == 200;
    const bool send_won = sent->status == 201;
    // Exactly one may win. Equal values would mean an archived thread that took a new message, or
    // two refusals with nothing done.
    EXPECT_NE(archive_won, send_won) << archived->body << " / " << sent->body;
    // An archive that loses finds the message just sent as unfinished work, hence the busy code.
    if (!archive_won) {
      EXPECT_EQ(json::parse(archived->body)["code"], "thread_archive_busy") << archived->body;
    }
    // A send that loses must be told that the thread is archived, and not get some general
    // conflict.
    if (!send_won) {
      EXPECT_EQ(sent->status, 409) << sent->body;
      EXPECT_EQ(json::parse(sent->body)["code"], "thread_archived") << sent->body;
    }
    const auto state = world.file().rows(
        "SELECT (archived_at IS NOT NULL)||'|'||(SELECT count(*) FROM interactions "
        "WHERE thread_id=" +
        id + ") FROM threads WHERE id=" + id);
    // The flag, then the number of messages; the thread starts with one. If the archive won, "1|1"
    // shows that the refused message left no row; if the send won, "0|2" shows the new message and
    // no archive time.
    EXPECT_EQ(state.front(), archive_won ? "1|1" : "0|2");
  }
}

// ---- Artifact folder ----------------------------------------------------

TEST(ArtifactFolderRoute, AProjectlessThreadsFolderIsMadeOnceAndASavedFolderMustStillBeItsCheckout) {
  ComposerServer world(false);
  vostrek::testing::TempDir outside("vostrek-artifact-folder");
  world.file().thread(1);
  // Thread 1 has no project, so the route itself makes a folder for it, named after the thread id.
  const json made = thread_writes_answer(world.write("GET", "/api/threads/1/artifact-folder"), 200);
  ASSERT_TRUE(made["folder"].is_string()) << made.dump();
  const std::filesystem::path folder = made["folder"].get<std::string>();
  EXPECT_EQ(folder.filename(), "1");
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask drops the file type bits and keeps the permissions: the owner has full access, group
  // and others none.
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  EXPECT_EQ(made["permissionProfileId"], world.file().rows("SELECT permission_profile_id FROM threads WHERE id=1")[0]);
  // A second request must find the same folder and give an equal answer, not make another.
  EXPECT_EQ(thread_writes_answer(world.write("GET", "/api/threads/1/artifact-folder"), 200), made);

  // A project and its saved folders: one now a file, one switched to
  // another repository.
  const auto plain_file = outside / "file";
  write_file(plain_file, "not a folder");
  const auto checkout = outside / "checkout";
  std::filesystem::create_directories(checkout);
  // A real repository, so that the folder has an identity of its own to hold against the saved
  // one.
  git(checkout, {"init", "-q"});
  world.file().exec("INSERT INTO projects(id,name,path,created_at,updated_at) VALUES (1,'p','" + outside.path.string() +
                    "','1000','1000')");
  // Thread 2 points at a plain file, thread 3 at the repository, and thread 4 has a project but no
  // folder.
  world.file().exec(
      "INSERT INTO threads(id,title,project_id,created_at,updated_at,working_directory) VALUES "
      "(2,'file',1,'1000','1000','" +
      plain_file.string() + "'),(3,'switched',1,'1000','1000','" + checkout.string() +
      "'),(4,'none',1,'1000','1000',NULL)");
  // The root still matches, but the saved identity names another repository. The folder exists and
  // is a checkout, so only comparing identities can refuse it.
  world.file().exec(R"(UPDATE threads SET checkout_context_json='{"checkoutRoot":")" + checkout.string() +
                    R"(","repositoryIdentity":"/elsewhere/.git"}' WHERE id=3)");
  world.file().exec(
      "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status) VALUES "
      "(2,0,'m','1000','accepted'),(3,0,'m','1000','accepted'),(4,0,'m','1000','accepted')");
  const std::string unavailable = "Vostrek cannot access that folder. Choose it again or restore permission.";
  EXPECT_EQ(thread_writes_answer(world.write("GET", "/api/threads/2/artifact-folder"), 422),
            json({{"code", "folder_unavailable"},
                  {"error", unavailable},
                  {"path", plain_file.string()},
                  {"reason", "not a directory"}}));
  EXPECT_EQ(thread_writes_answer(world.write("GET", "/api/threads/3/artifact-folder"), 422),
            json({{"code", "folder_unavailable"},
                  {"error", unavailable},
                  {"path", checkout.string()},
                  {"reason", "saved checkout identity changed"}}));
  // Unlike thread 1, a thread that belongs to a project gets no folder made for it; without a
  // saved one the request is refused.
  EXPECT_EQ(thread_writes_answer(world.write("GET", "/api/threads/4/artifact-folder"), 422),
            json({{"code", "invalid_input"}, {"error", "thread has no saved working directory"}}));
  EXPECT_EQ(thread_writes_answer(world.write("GET", "/api/threads/0/artifact-folder"), 422),
            json({{"code", "invalid_input"}, {"error", "thread id must be a positive integer"}}));
  EXPECT_EQ(thread_writes_answer(world.write("GET", "/api/threads/9/artifact-folder"), 404),
            json({{"error", "Not found: thread 9"}}));
  // Although it is a GET, this route wants a session that may write, unlike the archived list
  // above.
  const auto read_only = world.request("GET", "/api/threads/1/artifact-folder", {read_only_cookie});
  ASSERT_TRUE(read_only);
  EXPECT_EQ(read_only->status, 403);
  // Compared as raw text, so the order of the keys counts as well.
  EXPECT_EQ(read_only->body, R"({"code":"read_only_session","error":"This Vostrek session is read-only."})");
}

}  // namespace routes_thread_writes_test
}  // namespace vostrek::app_server::testing
