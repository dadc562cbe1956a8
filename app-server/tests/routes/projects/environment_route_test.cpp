// GET /api/projects/{id}/environment against the real binary, with real
// repositories in temporary folders and real Git as the server's child.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/app_server.h"
#include "fixtures/git.h"
#include "support/process/run.h"
#include "testing/temp_dir.h"

namespace vostrek::app_server::testing {
namespace environment_route_test {

namespace fs = std::filesystem;

std::string control(std::string_view value) { return "Cookie: vostrek_control=" + std::string(value); }

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The body with "observedAt" cut out.
std::string without_time(std::string body) {
  const auto at = body.find(R"(,"observedAt":")");
  if (at == std::string::npos) return body;
  const auto end = body.find('"', at + 15);
  return body.erase(at, end + 1 - at);
}

std::string unavailable_body(std::string_view label, std::string_view code, std::string_view message) {
  return R"({"kind":"unavailable","worktreeLabel":")" + std::string(label) +
         R"(","branch":null,"detached":false,"changes":{"trackedFiles":0,"additions":0,"deletions":0,)"
         R"("untrackedFiles":0},"unavailableReason":{"code":")" +
         std::string(code) + R"(","message":")" + std::string(message) + R"("}})";
}

// The environment of this test without GIT_ variables, with changes.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> out;
  for (auto& entry : process::current_environment()) {
    const auto name = entry.substr(0, entry.find('='));
    if (name.starts_with("GIT_") || changes.contains(name)) continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes) out.push_back(name + "=" + value);
  return out;
}

// Every file under `root`: path, bytes, size, mode and modification time.
std::string digest_of(const fs::path& root) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    std::ostringstream line;
    line << entry.path().string() << ' ' << info.st_mode << ' ' << info.st_size << ' ' << info.st_mtim.tv_sec << '.'
         << info.st_mtim.tv_nsec;
    if (entry.is_regular_file() && !entry.is_symlink()) {
      std::ifstream in(entry.path(), std::ios::binary);
      line << ' ' << std::string(std::istreambuf_iterator<char>(in), {});
    }
    lines.push_back(line.str());
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const auto& line : lines) all += line + '\n';
  return all;
}

class EnvironmentRoute : public ::testing::Test {
 protected:
  void start(const std::optional<std::vector<std::string>>& environment = {}) {
    server = std::make_unique<RunningAppServer>(std::vector<std::string>{}, true, environment);
  }

  void sql(const std::string& script) {
    SQLite::Database db((server->folder().data() / "product.sqlite3").string(), SQLite::OPEN_READWRITE);
    db.exec(script);
  }

  void add_project(int id, const std::string& name, const fs::path& path) {
    sql("INSERT INTO projects(id,name,path,created_at,updated_at) VALUES (" + std::to_string(id) + ",'" + name + "','" +
        path.string() + "','1000','1000')");
  }

  std::optional<RawResponse> get(const std::string& target, const std::string& token = write_token) {
    return server->request("GET", target, {control(token)});
  }

  fs::path make_repository(const std::string& name) {
    const fs::path repo = root / name;
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    write(repo / "a.txt", "one\ntwo\n");
    write(repo / ".gitignore", "ignored.txt\n");
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "start"});
    return repo;
  }

  vostrek::testing::TempDir dir{"environment-route", vostrek::testing::TempDir::Medium::disk};
  fs::path root = fs::canonical(dir.path);
  std::unique_ptr<RunningAppServer> server;
};

TEST_F(EnvironmentRoute, WrongRequestsAreRefusedInOrder) {
  start();
  const auto folder = root / "plain";
  fs::create_directories(folder);
  add_project(1, "Plain", folder);
  fs::create_directories(root / "other");
  add_project(2, "Other", root / "other");
  // Threads added while the server runs keep the working directory they were given.
  sql("INSERT INTO threads(id,title,project_id,created_at,updated_at) VALUES (7,'t',2,'1000','1000');"
      "INSERT INTO threads(id,title,project_id,created_at,updated_at) VALUES (8,'t',1,'1000','1000');"
      "INSERT INTO threads(id,title,project_id,working_directory,created_at,updated_at) VALUES (9,'t',1,'" +
      folder.string() +
      "','1000','1000');"
      "INSERT INTO interactions(thread_id,sequence,text,created_at) VALUES (7,1,'m','1000'),(8,1,'m','1000'),"
      "(9,1,'m','1000');");
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"/api/projects/999/environment", {}, 401, R"({"error":"A valid Vostrek desktop session is required."})"},
      {"/api/projects/0/environment", {}, 401, R"({"error":"A valid Vostrek desktop session is required."})"},
      {"/api/projects/0/environment",
       {control(write_token)},
       422,
       R"({"code":"invalid_input","error":"project id must be a positive integer"})"},
      {"/api/projects/1/environment?threadId=0",
       {control(write_token)},
       422,
       R"({"code":"invalid_input","error":"thread id must be a positive integer"})"},
      {"/api/projects/999/environment", {control(write_token)}, 404, R"({"error":"Not found: project 999"})"},
      {"/api/projects/1/environment?threadId=404", {control(write_token)}, 404, R"({"error":"Not found: thread 404"})"},
      {"/api/projects/1/environment?threadId=7",
       {control(write_token)},
       404,
       R"({"code":"not_found","error":"thread does not belong to this project"})"},
      {"/api/projects/1/environment?threadId=8",
       {control(write_token)},
       422,
       R"({"code":"invalid_input","error":"thread has no saved working directory"})"},
  };
  for (const auto& c : cases) {
    const auto answer = server->request("GET", c.target, c.headers);
    ASSERT_TRUE(answer) << c.target;
    EXPECT_EQ(answer->status, c.status) << c.target;
    EXPECT_EQ(answer->body, c.body) << c.target;
  }
  const auto twice = get("/api/projects/1/environment?threadId=9&threadId=9");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 400);
  EXPECT_EQ(twice->body.find('{'), std::string::npos) << twice->body;
  const auto not_integer = get("/api/projects/x/environment");
  ASSERT_TRUE(not_integer);
  EXPECT_EQ(not_integer->status, 400);

  // The thread's folder, an unknown member ignored, the read-only token accepted.
  const auto thread = get("/api/projects/1/environment?threadId=9&other=1", read_only_token);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->status, 200);
  EXPECT_EQ(without_time(thread->body),
            R"({"kind":"folder","worktreeLabel":"plain","branch":null,"detached":false,)"
            R"("changes":{"trackedFiles":0,"additions":0,"deletions":0,"untrackedFiles":0}})");
}

TEST_F(EnvironmentRoute, ARepositorysCountsAndAMissingFolderAre200Snapshots) {
  start();
  const auto repo = make_repository("site");
  write(repo / "new.txt", "fresh\n");
  git(repo, {"add", "new.txt"});
  write(repo / "a.txt", "one\nTWO\n");
  write(repo / "untracked.txt", "u\n");
  write(repo / "ignored.txt", "i\n");
  add_project(1, "Site", repo);
  add_project(2, "Gone", root / "gone");
  const auto answer = get("/api/projects/1/environment");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(without_time(answer->body),
            R"({"kind":"git","worktreeLabel":"site","branch":"main","detached":false,)"
            R"("changes":{"trackedFiles":2,"additions":2,"deletions":1,"untrackedFiles":1}})");
  const auto gone = get("/api/projects/2/environment");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 200);
  EXPECT_EQ(without_time(gone->body),
            unavailable_body("Gone", "path_unavailable", "The project folder is missing or is not a directory."));
}

TEST_F(EnvironmentRoute, NoGitOnThePathIsGitUnavailable) {
  const fs::path empty_bin = root / "empty-bin";
  fs::create_directories(empty_bin);
  start(environment_with({{"PATH", empty_bin.string()}}));
  fs::create_directories(root / "plain");
  add_project(1, "Plain", root / "plain");
  const auto answer = get("/api/projects/1/environment");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(without_time(answer->body),
            unavailable_body("plain", "git_unavailable",
                             "Git is not installed or could not be started: No such file or directory"));
}

// A git first on the server's PATH that records each call and runs the
// real one; after the staged diff it can add a file to the real index.
std::string wrapper_script(const fs::path& log, const std::string& after_staged_diff) {
  return "#!/bin/sh\n"
         "real=$(PATH=/usr/local/bin:/usr/bin:/bin command -v git)\n"
         "{ printf 'call'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n';"
         " env | sort | sed 's/^/env /'; } >> '" +
         log.string() +
         "'\n"
         "\"$real\" \"$@\"; status=$?\n"
         "case \" $* \" in *' --cached '*) " +
         after_staged_diff +
         " ;; esac\n"
         "exit $status\n";
}

TEST_F(EnvironmentRoute, AnIndexChangedDuringTheDiffIsGitSnapshotChanged) {
  const auto repo = make_repository("site");
  const fs::path bin = root / "bin";
  write(bin / "git", wrapper_script(root / "calls.log",
                                    "echo x > '" + (repo / "extra.txt").string() +
                                        "'; env -u GIT_DIR -u GIT_WORK_TREE -u GIT_INDEX_FILE -u GIT_OBJECT_DIRECTORY "
                                        "\"$real\" -C '" +
                                        repo.string() + "' add extra.txt"));
  fs::permissions(bin / "git", fs::perms::owner_all);
  start(environment_with({{"PATH", bin.string() + ":" + std::getenv("PATH")}}));
  add_project(1, "Site", repo);
  const auto answer = get("/api/projects/1/environment");
  ASSERT_TRUE(answer);
  EXPECT_EQ(without_time(answer->body),
            unavailable_body("site", "git_snapshot_changed", "Git index changed during environment inspection."));
}

TEST_F(EnvironmentRoute, InspectionsWriteNothingAndGitSeesOnlyTheScrubbedEnvironment) {
  const auto repo = make_repository("site");
  write(repo / ".gitattributes", "*.txt diff=marker\n");
  git(repo, {"add", ".gitattributes"});
  write(repo / "a.txt", "one\nTWO\n");
  write(repo / "untracked.txt", "u\n");
  // Everything that would write a marker if Git ran it, set after the
  // test's own Git commands.
  const fs::path markers = root / "markers";
  fs::create_directories(markers);
  write(repo / ".git/hooks/post-index-change", "#!/bin/sh\ntouch '" + (markers / "hook").string() + "'\n");
  fs::permissions(repo / ".git/hooks/post-index-change", fs::perms::owner_all);
  write(root / "tool.sh", "#!/bin/sh\ntouch '" + (markers / "tool").string() + "'\ncat \"$@\" 2>/dev/null\n");
  fs::permissions(root / "tool.sh", fs::perms::owner_all);
  for (const char* key : {"diff.external", "diff.marker.textconv", "core.fsmonitor"}) {
    git(repo, {"config", key, (root / "tool.sh").string()});
  }
  ASSERT_TRUE(fs::is_empty(markers));

  const fs::path bin = root / "bin";
  const fs::path log = root / "calls.log";
  write(bin / "git", wrapper_script(log, "true"));
  fs::permissions(bin / "git", fs::perms::owner_all);
  const fs::path tmp = root / "tmp";
  fs::create_directories(tmp);
  start(environment_with({{"PATH", bin.string() + ":" + std::getenv("PATH")},
                          {"TMPDIR", tmp.string()},
                          {"GIT_DIR", (root / "elsewhere").string()},
                          {"GIT_INDEX_FILE", (root / "elsewhere-index").string()},
                          {"GIT_CONFIG_COUNT", "1"},
                          {"GIT_CONFIG_KEY_0", "core.hooksPath"},
                          {"GIT_CONFIG_VALUE_0", (root / "hooks").string()},
                          {"git_trace_packet", (root / "trace").string()}}));
  add_project(1, "Site", repo);
  const std::string before = digest_of(repo);
  for (int i = 0; i < 5; ++i) {
    const auto answer = get("/api/projects/1/environment");
    ASSERT_TRUE(answer);
    EXPECT_EQ(without_time(answer->body),
              R"({"kind":"git","worktreeLabel":"site","branch":"main","detached":false,)"
              R"("changes":{"trackedFiles":2,"additions":2,"deletions":1,"untrackedFiles":1}})");
    std::this_thread::sleep_for(std::chrono::milliseconds(210));
  }
  EXPECT_EQ(digest_of(repo), before);
  for (const auto& marker : fs::directory_iterator(markers)) ADD_FAILURE() << "marker written: " << marker.path();
  EXPECT_FALSE(fs::exists(root / "trace"));
  EXPECT_TRUE(fs::is_empty(tmp)) << "a shadow directory was left behind";

  std::ifstream in(log);
  std::string line;
  int calls = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("call")) {
      ++calls;
      const bool standard_or_query = line.starts_with("call [-c]") || line.starts_with("call [-C]");
      const bool protected_read =
          line.starts_with("call [config] [--system]") || line.starts_with("call [config] [--global]");
      EXPECT_TRUE(standard_or_query || protected_read) << line;
      continue;
    }
    for (const char* refused : {"env GIT_CONFIG_COUNT=", "env GIT_CONFIG_KEY_0=", "env GIT_CONFIG_VALUE_0=",
                                "env git_trace_packet=", "env GIT_INDEX_FILE="}) {
      if (std::string_view(refused) == "env GIT_INDEX_FILE=") {
        // Only the shadow diffs name an index: their own copy.
        if (line.starts_with(refused)) {
          EXPECT_NE(line.find("vostrek-git-shadow-"), std::string::npos) << line;
        }
        continue;
      }
      EXPECT_FALSE(line.starts_with(refused)) << line;
    }
    if (line.starts_with("env GIT_DIR=")) {
      EXPECT_NE(line.find("vostrek-git-shadow-"), std::string::npos) << line;
    }
  }
  EXPECT_GT(calls, 100);
}

TEST_F(EnvironmentRoute, KillingTheServerMidInspectionLeavesTheRepositoriesIntact) {
  const fs::path bin = root / "bin";
  // A slow git, so that the kill finds the inspections running.
  std::string slow = wrapper_script(root / "calls.log", "true");
  slow.insert(slow.find("\"$real\" \"$@\""), "sleep 0.02\n");
  write(bin / "git", slow);
  fs::permissions(bin / "git", fs::perms::owner_all);
  std::vector<fs::path> repos;
  std::vector<std::string> before;
  for (int i = 0; i < 4; ++i) {
    repos.push_back(make_repository("repo" + std::to_string(i)));
    write(repos.back() / "a.txt", "changed\n");
    before.push_back(digest_of(repos.back()));
  }
  start(environment_with({{"PATH", bin.string() + ":" + std::getenv("PATH")}}));
  for (int i = 0; i < 4; ++i) add_project(i + 1, "Repo", repos[static_cast<std::size_t>(i)]);
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([this, i] { get("/api/projects/" + std::to_string(i + 1) + "/environment"); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server->process().send_signal(SIGKILL);
  for (auto& client : clients) client.join();
  ASSERT_TRUE(server->process().wait(10s));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (std::size_t i = 0; i < repos.size(); ++i) {
    EXPECT_EQ(digest_of(repos[i]), before[i]) << repos[i];
    EXPECT_EQ(git(repos[i], {"status", "--porcelain"}), " M a.txt\n");
  }
}

}  // namespace environment_route_test
}  // namespace vostrek::app_server::testing
