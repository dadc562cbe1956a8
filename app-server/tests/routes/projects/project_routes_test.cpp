// The project routes as the desktop interface calls them, against the real
// binary, with real folders and Git.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/git.h"
#include "fixtures/app_server.h"
#include "support/process/run.h"
#include "testing/temp_dir.h"

namespace vostrek::app_server::testing {
namespace routes_projects_test {

namespace fs = std::filesystem;

// Compared with whole response bodies as text, so key order and spacing count as much as the
// wording.
constexpr std::string_view unauthorized_body = R"({"error":"A valid Vostrek desktop session is required."})";
constexpr std::string_view read_only_body =
    R"({"code":"read_only_session","error":"This Vostrek session is read-only."})";

std::string control(std::string_view value) { return "Cookie: vostrek_control=" + std::string(value); }
const std::string json_type = "Content-Type: application/json";

using vostrek::app_server::testing::git;

// dump() adds the quotes and escapes the path, while more is pasted in unescaped before the
// closing brace. It must therefore start with a comma and hold complete members: the path /t/a
// with more as ,"name":"F" gives {"path":"/t/a","name":"F"}.
std::string path_body(const fs::path& path, std::string_view more = "") {
  return R"({"path":)" + nlohmann::json(path.string()).dump() + std::string(more) + "}";
}

// GoogleTest builds a new fixture for each test, so each one starts its own server and temporary
// folder, and the tests can count on a project list that begins empty.
class ProjectRoutes : public ::testing::Test {
 protected:
  // Sends the write session and a JSON content type unless another token is given; tests that need
  // other headers call server.request themselves. The result may be empty, so callers assert it
  // before reading it.
  std::optional<RawResponse> post(std::string_view target, const std::string& body,
                                  const std::string& token = write_token) {
    return server.request("POST", target, {control(token), json_type}, body);
  }
  std::optional<RawResponse> list(const std::string& token = write_token) {
    return server.request("GET", "/api/projects", {control(token)});
  }

  RunningAppServer server;
  vostrek::testing::TempDir folders{"projects"};
  // Must stay below folders, since members are initialised in the order they are declared.
  // Resolving symbolic links here keeps the expected paths equal to the server's answers even
  // where the temporary directory is reached through a link.
  fs::path root = fs::canonical(folders.path);
};

TEST_F(ProjectRoutes, APlainFolderIsCreatedOnceThenRefusedWithItselfOrReused) {
  const auto empty = list(read_only_token);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, R"({"projects":[]})");

  fs::create_directories(root / "notes");
  // The name goes out with a space on each side and is expected back as "Notes", so this also
  // covers trimming.
  const auto created = post("/api/projects", path_body(root / "notes", R"(,"name":" Notes ")"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201) << created->body;
  const auto project = nlohmann::json::parse(created->body);
  EXPECT_EQ(project["name"], "Notes");
  EXPECT_EQ(project["path"], (root / "notes").string());
  EXPECT_EQ(project["aliases"], nlohmann::json::array());
  EXPECT_EQ(created->header("content-type"), "application/json");

  // Without reuseExisting the same folder is a conflict, and the answer must carry the existing
  // project exactly as its creation returned it.
  const auto again = post("/api/projects", path_body(root / "notes"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, R"({"code":"project_exists","error":"This folder is already a Vostrek project. )"
                         R"(Confirm before reusing it.","existingProject":)" +
                             created->body + "}");

  // Reuse answers 200 rather than 201 with the unchanged project; the list below then proves that
  // no second one was stored.
  const auto reused = post("/api/projects", path_body(root / "notes", R"(,"reuseExisting":true)"));
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->status, 200);
  EXPECT_EQ(reused->body, created->body);

  const auto listed = list(read_only_token);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body, R"({"projects":[)" + created->body + "]}");
}

TEST_F(ProjectRoutes, ALinkedWorktreeIsAnsweredByItsRepositoryUnlessKeptApart) {
  fs::create_directories(root / "vostrek");
  git(root / "vostrek", {"init", "-q", "-b", "main"});
  // The worktree's new branch needs a commit to start from, and --allow-empty makes one without
  // any files.
  git(root / "vostrek", {"commit", "-q", "--allow-empty", "-m", "first"});
  // The worktree lies beside the repository, not inside it, so only Git's own link can tie the two
  // folders together, not a shared path prefix.
  git(root / "vostrek", {"worktree", "add", "-q", "-b", "feature", (root / "feature").string()});

  const auto main = post("/api/projects", path_body(root / "vostrek"));
  ASSERT_TRUE(main);
  EXPECT_EQ(main->status, 201) << main->body;
  const auto found = post("/api/projects", path_body(root / "feature"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(found->body, main->body);

  // With separateSubfolder the same worktree that was just answered by its repository becomes a
  // project of its own, which gives the consolidation below two projects to merge.
  const auto apart = post("/api/projects", path_body(root / "feature", R"(,"separateSubfolder":true,"name":"F")"));
  ASSERT_TRUE(apart);
  EXPECT_EQ(apart->status, 201) << apart->body;

  // Regrouped: the main folder's project (lowest id) with the worktree under it.
  const auto grouped = post("/api/projects/consolidate", "");
  ASSERT_TRUE(grouped);
  EXPECT_EQ(grouped->status, 200);
  const auto projects = nlohmann::json::parse(grouped->body)["projects"];
  ASSERT_EQ(projects.size(), 1U) << grouped->body;
  EXPECT_EQ(projects[0]["id"], nlohmann::json::parse(main->body)["id"]);
  // Both sides are compared as parsed JSON, so member order is free here, but an alias may hold
  // nothing beyond id and path.
  EXPECT_EQ(projects[0]["aliases"],
            nlohmann::json::parse(R"([{"id":)" + nlohmann::json::parse(apart->body)["id"].dump() + R"(,"path":)" +
                                  nlohmann::json((root / "feature").string()).dump() + "}]"));
}

TEST_F(ProjectRoutes, RefusalsOfTheBodyComeBeforeTheSessionAndTheServicesAfterIt) {
  // The temporary stream closes at the end of this statement, so the file is on disk before any
  // request names it.
  std::ofstream(root / "file.txt") << "x";
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string answer;  // empty: only the status is checked
  };
  // The first two cases send no session yet expect 422, while a sound body without one expects
  // 401: that pair fixes the order. The oversized body is 2,100,000 letters plus 11 bytes of JSON
  // around them. The missing folder is sent with a space on each side and reported without them.
  const std::vector<Case> cases = {
      {"no path and no session", {json_type}, R"({"name":"x"})", 422, ""},
      {"a path of the wrong type", {json_type}, R"({"path":3})", 422, ""},
      {"not JSON", {control(write_token), json_type}, "{", 400, ""},
      {"not declared as JSON", {control(write_token), "Content-Type: text/plain"}, path_body(root), 415, ""},
      {"over the body limit",
       {control(write_token), json_type},
       R"({"path":")" + std::string(2'100'000, 'a') + R"("})",
       413,
       ""},
      {"a member twice", {control(write_token), json_type}, R"({"path":"/a","path":"/b"})", 422, ""},
      {"no session", {json_type}, path_body(root), 401, std::string(unauthorized_body)},
      {"the read-only session",
       {control(read_only_token), json_type},
       path_body(root),
       403,
       std::string(read_only_body)},
      {"a blank path",
       {control(write_token), json_type},
       R"({"path":"  \t "})",
       422,
       R"({"code":"invalid_input","error":"path must be a non-empty string"})"},
      {"a missing folder",
       {control(write_token), json_type},
       R"({"path":" )" + (root / "gone").string() + R"( "})",
       422,
       R"({"code":"folder_unavailable","error":"Vostrek cannot access that folder. Choose it again or restore permission.",)"
       R"("path":)" +
           nlohmann::json((root / "gone").string()).dump() + R"(,"reason":"No such file or directory"})"},
      {"a file",
       {control(write_token), json_type},
       path_body(root / "file.txt"),
       422,
       R"({"code":"invalid_input","error":)" +
           nlohmann::json("project path is not a directory: " + (root / "file.txt").string()).dump() + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = server.request("POST", "/api/projects", c.headers, c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer->body, c.answer);
    }
  }
  // None of the refused requests may have left a project behind.
  const auto listed = list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body, R"({"projects":[]})");
}

// The system reads a file name only up to a NUL, so each of these would
// otherwise name the folder before it (or the server's own folder).
TEST_F(ProjectRoutes, APathHoldingANulIsRefusedBeforeItIsResolved) {
  // These folders exist so that a path cut at its NUL would name a real directory and be accepted,
  // making the test fail.
  fs::create_directories(root / "F" / "sub");
  fs::create_directories(root / "B" / "name");
  const std::string f = (root / "F").string();
  const std::string b = (root / "B").string();
  // The NUL is added as a char because a literal holding it would be appended only up to that
  // point. Cut there, the five paths would read as F, F/, F, B/ and the empty string.
  for (const std::string& given :
       {f + '\0', f + "/" + '\0' + "sub", f + '\0' + "/../../etc", b + "/" + '\0' + "name", std::string(1, '\0')}) {
    const std::string sent = nlohmann::json(given).dump();
    SCOPED_TRACE(sent);
    const auto answer = post("/api/projects", R"({"path":)" + sent + "}");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 422);
    EXPECT_EQ(answer->body,
              R"({"code":"folder_unavailable","error":"Vostrek cannot access that folder. Choose it again or )"
              R"(restore permission.","path":)" +
                  sent + R"(,"reason":"Invalid argument"})");
  }
  const auto listed = list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body, R"({"projects":[]})");
}

TEST_F(ProjectRoutes, TheListTakesEitherSessionAndConsolidationOnlyTheWriteOne) {
  const auto no_session = server.request("GET", "/api/projects");
  ASSERT_TRUE(no_session);
  EXPECT_EQ(no_session->status, 401);
  EXPECT_EQ(no_session->body, unauthorized_body);
  // A known session without write rights gets 403 and an unknown token 401. The write session
  // succeeds with nothing to regroup, and without a body or content type.
  for (const auto& [token, status, body] :
       std::vector<std::tuple<std::string, int, std::string>>{{read_only_token, 403, std::string(read_only_body)},
                                                              {"nope", 401, std::string(unauthorized_body)},
                                                              {write_token, 200, R"({"projects":[]})"}}) {
    const auto answer = server.request("POST", "/api/projects/consolidate", {control(token)});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(answer->body, body);
  }
}

}  // namespace routes_projects_test
}  // namespace vostrek::app_server::testing
