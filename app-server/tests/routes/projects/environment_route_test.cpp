// GET /api/projects/{id}/environment against the real binary, with real
// repositories in temporary folders and real Git as the server's child.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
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

// The full header line for the session cookie. It stands apart from the fixture's `get` so that a
// case can also send a request without any token.
std::string control(std::string_view value) { return "Cookie: vostrek_control=" + std::string(value); }

// Creates missing parent folders, so callers can name nested paths directly, and replaces the
// whole content of an existing file, which is how tests edit tracked files. The temporary stream
// closes at the end of its statement, so the bytes are written out before the next Git command or
// request reads them.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The body with "observedAt" cut out.
std::string without_time(std::string body) {
  // The searched text is 15 characters long, so `at + 15` is the first character of the time and
  // the next quote closes it. In `{"a":1,"observedAt":"5"}` the match is at 6 and the closing
  // quote at 22; erasing 17 characters leaves `{"a":1}`. The leading comma goes too, so the rest
  // stays valid JSON.
  const auto at = body.find(R"(,"observedAt":")");
  // A body without the member comes back unchanged, so a comparison with the expected text then
  // shows what was really answered.
  if (at == std::string::npos) return body;
  const auto end = body.find('"', at + 15);
  return body.erase(at, end + 1 - at);
}

// Branch, detached flag and counts are fixed, because an unavailable answer carries no partial
// results. The arguments are pasted in without JSON escaping, so they must not contain quotes or
// backslashes.
std::string unavailable_body(std::string_view label, std::string_view code, std::string_view message) {
  return R"({"kind":"unavailable","worktreeLabel":")" + std::string(label) +
         R"(","branch":null,"detached":false,"changes":{"trackedFiles":0,"additions":0,"deletions":0,)"
         R"("untrackedFiles":0},"unavailableReason":{"code":")" +
         std::string(code) + R"(","message":")" + std::string(message) + R"("}})";
}

// The environment of this test without GIT_ variables, with changes.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
  // Names in `changes` are left out of the inherited list and appended once afterwards, so no name
  // appears twice. The GIT_ filter applies to inherited entries alone: a test can still hand the
  // server GIT_ variables of its own through `changes`.
  std::vector<std::string> out;
  for (auto& entry : process::current_environment()) {
    const auto name = entry.substr(0, entry.find('='));
    if (name.starts_with("GIT_") || changes.contains(name)) continue;
    // Moving the entry is fine here because `name` is a copy and no longer needs it.
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes) out.push_back(name + "=" + value);
  return out;
}

// Every file under `root`: path, bytes, size, mode and modification time.
std::string digest_of(const fs::path& root) {
  // Two digests are equal only if the same paths exist with the same content and metadata.
  // Directories are entries too, so a file created and removed again below `root` can still show
  // in its folder's time. Access times are left out, since plain reading may change them.
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // `lstat` describes a symbolic link itself and not its target, so a replaced link is noticed
    // and a dangling one still has data to record.
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    std::ostringstream line;
    // The time is kept to the nanosecond, so a file rewritten with the same bytes and size still
    // changes the digest.
    line << entry.path().string() << ' ' << info.st_mode << ' ' << info.st_size << ' ' << info.st_mtim.tv_sec << '.'
         << info.st_mtim.tv_nsec;
    // `is_regular_file` follows links, so the second test is what keeps the content of a link's
    // target out.
    if (entry.is_regular_file() && !entry.is_symlink()) {
      std::ifstream in(entry.path(), std::ios::binary);
      line << ' ' << std::string(std::istreambuf_iterator<char>(in), {});
    }
    lines.push_back(line.str());
  }
  // Directory iteration has no defined order; without sorting, two digests of an untouched folder
  // could differ.
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const auto& line : lines) all += line + '\n';
  return all;
}

// The fixture holds one temporary folder and at most one running server. `start` must come before
// `sql`, `add_project` and `get`, which use the server without checking for it. Repositories can
// be made earlier, and must be where a digest or a wrapper has to be ready before the server runs.
class EnvironmentRoute : public ::testing::Test {
 protected:
  // The environment is fixed when the server starts, so PATH and GIT_ changes have to be passed
  // here. Without an argument an empty optional is handed on.
  void start(const std::optional<std::vector<std::string>>& environment = {}) {
    server = std::make_unique<RunningAppServer>(std::vector<std::string>{}, true, environment);
  }

  void sql(const std::string& script) {
    // A second connection to the database the running server uses. Without the create flag a
    // missing file throws here, instead of yielding an empty database in which the later insert
    // fails. The connection closes on return, before the next request is sent.
    SQLite::Database db((server->folder().data() / "product.sqlite3").string(), SQLite::OPEN_READWRITE);
    db.exec(script);
  }

  // The caller chooses the id, so the request's path can be written down in advance. Name and path
  // are pasted into the SQL text and must not contain a single quote.
  void add_project(int id, const std::string& name, const fs::path& path) {
    sql("INSERT INTO projects(id,name,path,created_at,updated_at) VALUES (" + std::to_string(id) + ",'" + name + "','" +
        path.string() + "','1000','1000')");
  }

  // Sends the write token unless told otherwise. The result may be empty, so tests assert on it
  // before they read the status or the body.
  std::optional<RawResponse> get(const std::string& target, const std::string& token = write_token) {
    return server->request("GET", target, {control(token)});
  }

  // The common starting point: one commit holding a two-line a.txt and a .gitignore. Writing
  // "one\nTWO\n" to a.txt afterwards is therefore one addition and one deletion, and ignored.txt
  // must not count as untracked.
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
  // Resolves symbolic links in the temporary path, because tests compare paths as text, for
  // instance in the wrapper's match on its working directory. It is initialised from `dir`, so it
  // must stay declared after it.
  fs::path root = fs::canonical(dir.path);
  // Declared last and so destroyed first: the server object goes before the temporary folder it
  // worked on.
  std::unique_ptr<RunningAppServer> server;
};

TEST_F(EnvironmentRoute, WrongRequestsAreRefusedInOrder) {
  start();
  // The folder is "plain" while the project is "Plain", so the label expected at the end shows
  // that it is taken from the folder and not from the project's name.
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
  // Headers are listed for each case instead of going through `get`, so that the first two can
  // leave the cookie out.
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  // Several cases break two rules at once, and the answer shows which is checked first. Without a
  // token, both the unknown project 999 and the invalid id 0 give 401, so the session comes before
  // the id. Thread 7 belongs to project 2 and also has no working directory; its 404 shows that
  // ownership is checked before the directory, whose absence alone gives thread 8 its 422.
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
  // Thread 9 is valid when named once, so the repetition is what is refused. The missing brace in
  // the body shows that this 400 is not one of the route's JSON errors.
  const auto twice = get("/api/projects/1/environment?threadId=9&threadId=9");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 400);
  EXPECT_EQ(twice->body.find('{'), std::string::npos) << twice->body;
  // "x" is no integer and gives 400, while 0 above is an integer out of range and gives 422.
  const auto not_integer = get("/api/projects/x/environment");
  ASSERT_TRUE(not_integer);
  EXPECT_EQ(not_integer->status, 400);

  // The thread's folder, an unknown member ignored, the read-only token accepted.
  const auto thread = get("/api/projects/1/environment?threadId=9&other=1", read_only_token);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->status, 200);
  // A folder outside Git is a normal answer: its own kind, a null branch, zero counts and no
  // unavailableReason.
  EXPECT_EQ(without_time(thread->body),
            R"({"kind":"folder","worktreeLabel":"plain","branch":null,"detached":false,)"
            R"("changes":{"trackedFiles":0,"additions":0,"deletions":0,"untrackedFiles":0}})");
}

TEST_F(EnvironmentRoute, ARepositorysCountsAndAMissingFolderAre200Snapshots) {
  start();
  const auto repo = make_repository("site");
  // The expected counts come from these edits. The staged new.txt adds one line and the changed
  // a.txt adds one and deletes one: two tracked files, two additions, one deletion. untracked.txt
  // is the one untracked file, and ignored.txt falls under .gitignore.
  write(repo / "new.txt", "fresh\n");
  // Staging is enough to make new.txt a tracked file, so it must not be counted as untracked
  // although no commit holds it.
  git(repo, {"add", "new.txt"});
  write(repo / "a.txt", "one\nTWO\n");
  write(repo / "untracked.txt", "u\n");
  write(repo / "ignored.txt", "i\n");
  add_project(1, "Site", repo);
  // This folder is deliberately not created. With no folder to take a label from, the answer
  // carries the project's name, "Gone" with a capital.
  add_project(2, "Gone", root / "gone");
  const auto answer = get("/api/projects/1/environment");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(without_time(answer->body),
            R"({"kind":"git","worktreeLabel":"site","branch":"main","detached":false,)"
            R"("changes":{"trackedFiles":2,"additions":2,"deletions":1,"untrackedFiles":1}})");
  const auto gone = get("/api/projects/2/environment");
  ASSERT_TRUE(gone);
  // An inspection that could not be made is still a successful request; the reason is in the body
  // and not in the status.
  EXPECT_EQ(gone->status, 200);
  EXPECT_EQ(without_time(gone->body),
            unavailable_body("Gone", "path_unavailable", "The project folder is missing or is not a directory."));
}

TEST_F(EnvironmentRoute, NoGitOnThePathIsGitUnavailable) {
  // An existing but empty folder serves better than removing PATH, because a program search
  // without PATH can fall back to a default list of system folders and find Git there.
  const fs::path empty_bin = root / "empty-bin";
  fs::create_directories(empty_bin);
  start(environment_with({{"PATH", empty_bin.string()}}));
  fs::create_directories(root / "plain");
  add_project(1, "Plain", root / "plain");
  const auto answer = get("/api/projects/1/environment");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The end of the message is the system's text for ENOENT, so the test also shows that the cause
  // of the failed start reaches the client.
  EXPECT_EQ(without_time(answer->body),
            unavailable_body("plain", "git_unavailable",
                             "Git is not installed or could not be started: No such file or directory"));
}

// A git first on the server's PATH that records each call and runs the
// real one; after the staged diff it can add a file to the real index.
std::string wrapper_script(const fs::path& log, const std::string& after_staged_diff) {
  // The real Git is looked up on a fixed PATH, since the server's PATH would find this script
  // again. The exit status is saved because the added command would replace it. Spaces around `$*`
  // make `--cached` match as a whole argument. The added command runs before the wrapper exits, so
  // the server still sees the staged diff as running. Paths go between single quotes and must not
  // contain one.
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
  // The repository is made before the server starts, and the wrapper's text needs its path.
  const auto repo = make_repository("site");
  const fs::path bin = root / "bin";
  // The staged diff runs with GIT_DIR and related variables pointing at the server's private copy.
  // They must be unset here, or the `add` would change that copy and the repository's real index
  // would stay as it was.
  write(bin / "git", wrapper_script(root / "calls.log",
                                    "echo x > '" + (repo / "extra.txt").string() +
                                        "'; env -u GIT_DIR -u GIT_WORK_TREE -u GIT_INDEX_FILE -u GIT_OBJECT_DIRECTORY "
                                        "\"$real\" -C '" +
                                        repo.string() + "' add extra.txt"));
  fs::permissions(bin / "git", fs::perms::owner_all);
  // The old PATH stays behind the wrapper's folder, because the script itself needs env, sort and
  // sed.
  start(environment_with({{"PATH", bin.string() + ":" + std::getenv("PATH")}}));
  add_project(1, "Site", repo);
  const auto answer = get("/api/projects/1/environment");
  ASSERT_TRUE(answer);
  // The diff itself succeeded; what makes the answer unavailable is the index having changed since
  // the inspection began. Counts from two different states must not be reported as one.
  EXPECT_EQ(without_time(answer->body),
            unavailable_body("site", "git_snapshot_changed", "Git index changed during environment inspection."));
}

// A git first on the server's PATH that runs the real one, except at the
// listing of tracked entries named in the file "fault" ("<call> <kind>":
// the first listing asks for content filters, the second for submodules),
// which fails, ends without its NUL or gives an entry without a tab.
std::string listing_fault_wrapper(const fs::path& folder) {
  // The number of listings so far is kept in a file, because each Git call is a new process; a
  // missing file counts as 0. With the fault "2 fails", the first listing makes the count 1 and
  // runs normally, and the second makes it 2 and exits with 128. The two malformed kinds exit with
  // 0, so their output is the only sign of trouble. Other commands go straight to the real Git.
  const std::string count = (folder / "listings").string();
  return "#!/bin/sh\n"
         "real=$(PATH=/usr/local/bin:/usr/bin:/bin command -v git)\n"
         "case \" $* \" in *' ls-files --sparse --stage -z '*)\n"
         "  calls=$(cat '" +
         count + "' 2>/dev/null || echo 0); calls=$((calls + 1)); echo $calls > '" + count +
         "'\n"
         "  read at kind < '" +
         (folder / "fault").string() +
         "'\n"
         "  if [ \"$calls\" = \"$at\" ]; then\n"
         "    case $kind in\n"
         "      fails) echo 'fatal: listing refused' >&2; exit 128 ;;\n"
         "      unterminated) \"$real\" \"$@\"; printf 'stray'; exit 0 ;;\n"
         "      untabbed) printf '100644 no-tab-here\\0'; exit 0 ;;\n"
         "    esac\n"
         "  fi ;;\n"
         "esac\n"
         "exec \"$real\" \"$@\"\n";
}

// One listing of the tracked entries serves both questions; a failure of
// it reads in the words of the question that met it.
TEST_F(EnvironmentRoute, AFailedListingOfTrackedEntriesSaysWhichQuestionItFailed) {
  const fs::path bin = root / "bin";
  write(bin / "git", listing_fault_wrapper(root));
  fs::permissions(bin / "git", fs::perms::owner_all);
  // The wrapper reads this file at each listing, so it has to exist from the start. The count is
  // at least 1 when it is compared, so position 0 matches no listing.
  write(root / "fault", "0 none\n");
  start(environment_with({{"PATH", bin.string() + ":" + std::getenv("PATH")}}));
  struct Case {
    std::string fault;
    std::string text;
  };
  // The words depend on the position as well as the fault. Output without its final NUL is
  // "malformed tracked paths" at the first question but "could not inspect" at the second. An
  // entry without a tab is malformed at both, once as paths and once as entries.
  const std::vector<Case> cases{
      {"1 fails", "Git could not enumerate tracked paths"},
      {"1 unterminated", "Git returned malformed tracked paths"},
      {"1 untabbed", "Git returned malformed tracked paths"},
      {"2 fails", "Git could not inspect tracked submodules"},
      {"2 unterminated", "Git could not inspect tracked submodules"},
      {"2 untabbed", "Git returned malformed tracked entries"},
  };
  int project = 0;
  for (const auto& c : cases) {
    // Adds the fault to the messages of failures below, which would otherwise not show which case
    // they belong to.
    SCOPED_TRACE(c.fault);
    // A folder of its own each time: no answer comes from the cache.
    const std::string name = "site" + std::to_string(++project);
    // `make_repository` runs before the insert, as its argument. Its Git commands are the test's
    // own and leave the listing count alone, because only the server was given the wrapper's PATH.
    add_project(project, name, make_repository(name));
    write(root / "fault", c.fault + "\n");
    // Starts the count again at 0, so that "1" and "2" mean the listings of this request and not
    // those since the server started.
    fs::remove(root / "listings");
    const auto answer = get("/api/projects/" + std::to_string(project) + "/environment");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // The label is the folder's name. The text before `c.text` is the same for the six faults; the
    // part after it tells the two questions apart.
    EXPECT_EQ(
        without_time(answer->body),
        unavailable_body(name, "git_output_failed", "Git inspection failed while reading process output: " + c.text));
  }
  // Without a fault the same listings read a clean repository.
  write(root / "fault", "0 none\n");
  // The count is not reset here: it only grows, so it cannot come back to 0. This shows that the
  // wrapper without a fault does no harm, and that the server still inspects after six failures.
  add_project(++project, "clean", make_repository("clean"));
  const auto clean = get("/api/projects/" + std::to_string(project) + "/environment");
  ASSERT_TRUE(clean);
  EXPECT_EQ(without_time(clean->body),
            R"({"kind":"git","worktreeLabel":"clean","branch":"main","detached":false,)"
            R"("changes":{"trackedFiles":0,"additions":0,"deletions":0,"untrackedFiles":0}})");
  EXPECT_EQ(server->end_cleanly(), "");
}

TEST_F(EnvironmentRoute, InspectionsWriteNothingAndGitSeesOnlyTheScrubbedEnvironment) {
  const auto repo = make_repository("site");
  // Gives .txt files the diff driver "marker", so that the textconv command configured below would
  // apply to a.txt. The file is staged but not committed and therefore counts as a tracked change
  // with one addition.
  write(repo / ".gitattributes", "*.txt diff=marker\n");
  git(repo, {"add", ".gitattributes"});
  write(repo / "a.txt", "one\nTWO\n");
  write(repo / "untracked.txt", "u\n");
  // Everything that would write a marker if Git ran it, set after the
  // test's own Git commands.
  const fs::path markers = root / "markers";
  fs::create_directories(markers);
  // Git runs this hook after it writes an index, so its marker would reveal an index written in
  // this repository.
  write(repo / ".git/hooks/post-index-change", "#!/bin/sh\ntouch '" + (markers / "hook").string() + "'\n");
  fs::permissions(repo / ".git/hooks/post-index-change", fs::perms::owner_all);
  // The tool also prints the files it is given, so a Git that ran it as textconv could carry on
  // with plausible output. The marker is what gives the run away.
  write(root / "tool.sh", "#!/bin/sh\ntouch '" + (markers / "tool").string() + "'\ncat \"$@\" 2>/dev/null\n");
  fs::permissions(root / "tool.sh", fs::perms::owner_all);
  // Three ways a repository's configuration can make Git start a program during a diff or while
  // reading the index.
  for (const char* key : {"diff.external", "diff.marker.textconv", "core.fsmonitor"}) {
    git(repo, {"config", key, (root / "tool.sh").string()});
  }
  // Setup itself must not have triggered a marker; otherwise one found at the end would say
  // nothing about the server.
  ASSERT_TRUE(fs::is_empty(markers));

  const fs::path bin = root / "bin";
  const fs::path log = root / "calls.log";
  write(bin / "git", wrapper_script(log, "true"));
  fs::permissions(bin / "git", fs::perms::owner_all);
  // A private TMPDIR makes leftovers visible: the folder starts empty and must be empty again at
  // the end.
  const fs::path tmp = root / "tmp";
  fs::create_directories(tmp);
  // `environment_with` drops inherited GIT_ names, so those listed here are exactly the hostile
  // ones. They redirect Git to another directory and index, inject a hooks path and ask for a
  // trace. The trace name is in lower case because the scrub has to recognise it regardless of
  // case.
  start(environment_with({{"PATH", bin.string() + ":" + std::getenv("PATH")},
                          {"TMPDIR", tmp.string()},
                          {"GIT_DIR", (root / "elsewhere").string()},
                          {"GIT_INDEX_FILE", (root / "elsewhere-index").string()},
                          {"GIT_CONFIG_COUNT", "1"},
                          {"GIT_CONFIG_KEY_0", "core.hooksPath"},
                          {"GIT_CONFIG_VALUE_0", (root / "hooks").string()},
                          {"git_trace_packet", (root / "trace").string()}}));
  add_project(1, "Site", repo);
  // Taken after the last write of the setup, so a later difference comes from the inspections.
  const std::string before = digest_of(repo);
  for (int i = 0; i < 5; ++i) {
    const auto answer = get("/api/projects/1/environment");
    ASSERT_TRUE(answer);
    // The two tracked files are a.txt, with one addition and one deletion, and the staged
    // .gitattributes, with one addition. A run of the external diff or a redirected index would
    // disturb these numbers or leave a marker.
    EXPECT_EQ(without_time(answer->body),
              R"({"kind":"git","worktreeLabel":"site","branch":"main","detached":false,)"
              R"("changes":{"trackedFiles":2,"additions":2,"deletions":1,"untrackedFiles":1}})");
    std::this_thread::sleep_for(std::chrono::milliseconds(210));
  }
  // The digest also covers .git, so a refreshed index, a new object or a leftover lock file would
  // show up too.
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
      // Calls of the server begin either with settings (-c) or with a folder (-C). The exceptions
      // are the two reads of protected configuration, which belong to no repository and so name no
      // folder.
      const bool standard_or_query = line.starts_with("call [-c]") || line.starts_with("call [-C]");
      const bool protected_read =
          line.starts_with("call [config] [--system]") || line.starts_with("call [config] [--global]");
      EXPECT_TRUE(standard_or_query || protected_read) << line;
      continue;
    }
    // Lines are judged one by one and not matched to their call, so parallel calls mixed in the
    // log do not matter here.
    for (const char* refused : {"env GIT_CONFIG_COUNT=", "env GIT_CONFIG_KEY_0=", "env GIT_CONFIG_VALUE_0=",
                                "env git_trace_packet=", "env GIT_INDEX_FILE="}) {
      // The conversion compares text; two plain `const char*` values would compare addresses.
      if (std::string_view(refused) == "env GIT_INDEX_FILE=") {
        // Only the shadow diffs name an index: their own copy.
        if (line.starts_with(refused)) {
          EXPECT_NE(line.find("vostrek-git-shadow-"), std::string::npos) << line;
        }
        continue;
      }
      EXPECT_FALSE(line.starts_with(refused)) << line;
    }
    // A GIT_DIR is allowed only when it names a shadow directory; the server's own value,
    // "elsewhere", must not come through.
    if (line.starts_with("env GIT_DIR=")) {
      EXPECT_NE(line.find("vostrek-git-shadow-"), std::string::npos) << line;
    }
  }
  // More than 100 calls over five reads is over twenty a read on average. It also shows that the
  // log was really filled and the checks above did not pass on an empty file.
  EXPECT_GT(calls, 100);
}

// One logged call of the wrapper: its arguments and its environment, less
// what the wrapper's own shell adds.
struct LoggedCall {
  std::vector<std::string> arguments;
  // Whole "NAME=value" entries. A set makes the comparison with the expected environment
  // independent of the order in which `env` prints.
  std::set<std::string> environment;
};

// Shells set these names themselves, so they can differ from what the server passed. They are left
// out both of the logged calls and of the expected environment.
bool shell_own(std::string_view name) { return name == "PWD" || name == "OLDPWD" || name == "SHLVL" || name == "_"; }

// The sanitizers' options the test's process launcher gives the server (its
// report folder) pass through the scrub like any other name; they are the
// launcher's, not the server's.
bool sanitizer_own(std::string_view name) { return name == "ASAN_OPTIONS" || name == "UBSAN_OPTIONS"; }

std::vector<LoggedCall> logged_calls(const fs::path& folder) {
  std::vector<LoggedCall> calls;
  // Files come in no particular order, and so do the calls returned; users of the result must not
  // read a sequence into it.
  for (const auto& file : fs::directory_iterator(folder)) {
    if (file.path().filename().string().starts_with("draft.")) continue;  // killed while it recorded
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("call")) {
        LoggedCall call;
        // In "call [-C] [/r]" the first " [" is at 4 and the next "] [" at 8, so the argument is
        // the two characters from 6, "-C"; the search then goes on from 8. The last argument has
        // no "] [" after it and ends before the line's closing bracket. The `break` keeps a " ["
        // inside that last argument from being taken for another one.
        for (std::size_t at = line.find(" ["); at != std::string::npos; at = line.find(" [", at + 1)) {
          const auto end = line.find("] [", at + 2);
          const auto stop = end == std::string::npos ? line.size() - 1 : end;
          call.arguments.push_back(line.substr(at + 2, stop - at - 2));
          if (end == std::string::npos) break;
          at = end;
        }
        calls.push_back(std::move(call));
      } else if (line.starts_with("env ") && !calls.empty()) {
        // Skips the four characters of "env ". The entry belongs to the latest call line, which
        // works because each call is recorded whole in its own file.
        const std::string entry = line.substr(4);
        const std::string name = entry.substr(0, entry.find('='));
        if (!shell_own(name) && !sanitizer_own(name)) calls.back().environment.insert(entry);
      }
    }
  }
  return calls;
}

// The environment's difference from `expected`, for the failure's message.
std::string difference(const std::set<std::string>& seen, const std::set<std::string>& expected) {
  // "+" marks an entry the call had but should not have, "-" one it lacked. Seen A=1 with A=2
  // expected gives " +A=1 -A=2"; equal sets give an empty text.
  std::string out;
  for (const auto& entry : seen) {
    if (!expected.contains(entry)) out += " +" + entry;
  }
  for (const auto& entry : expected) {
    if (!seen.contains(entry)) out += " -" + entry;
  }
  return out;
}

// A git first on the server's PATH that records each call in a file of its
// own, whole or not at all (calls run side by side and may be killed), and
// runs the real one, slowly in `slow`. The first call of an inspection
// (the work-tree root) is recorded as "start.*", every other as "call.*".
// It runs thousands of times, so it records with the shell's own commands
// (a file named for its process id, claimed without overwriting one of an
// ended process that had the same id) and starts only env and mv.
std::string recording_wrapper(const fs::path& folder, const fs::path& slow) {
  // `set -C` makes the redirection fail if the draft exists, so claiming a name is one step. If
  // call.41 exists, process 41 takes 41.0 instead. The record gets its final name by `mv` within
  // one folder, so a killed call leaves just a draft. The sleep follows the recording, so slow
  // calls are still logged. `exec` replaces the shell, so signals and the exit status are those of
  // the real Git.
  return "#!/bin/sh\n"
         "real=$(PATH=/usr/local/bin:/usr/bin:/bin command -v git)\n"
         "kind=call\n"
         "case \" $* \" in *' --show-toplevel '*) kind=start ;; esac\n"
         "dir='" +
         folder.string() +
         "'\n"
         "n=$$\n"
         "set -C\n"
         "until [ ! -e \"$dir/call.$n\" ] && [ ! -e \"$dir/start.$n\" ] && { : > \"$dir/draft.$n\"; } 2>/dev/null;"
         " do n=\"$n.0\"; done\n"
         "set +C\n"
         "{ printf 'call'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n';"
         " env | while IFS= read -r entry; do printf 'env %s\\n' \"$entry\"; done; } > \"$dir/draft.$n\"\n"
         "mv \"$dir/draft.$n\" \"$dir/$kind.$n\"\n"
         "case \"$PWD $*\" in *'" +
         slow.string() +
         "'*) sleep 0.1 ;; esac\n"
         "exec \"$real\" \"$@\"\n";
}

// The number of files in `folder` whose name begins with `prefix`.
int files_named(const fs::path& folder, std::string_view prefix) {
  // Drafts carry another prefix until they are renamed, so counting "start." while calls are
  // running counts finished records.
  int count = 0;
  for (const auto& file : fs::directory_iterator(folder)) count += file.path().filename().string().starts_with(prefix);
  return count;
}

// The "=" is part of the comparison, so a longer name with the same beginning does not match. A
// missing name and an empty value both give an empty text; `check_call` takes that as "no shadow
// directory".
std::string value_of(const std::set<std::string>& environment, std::string_view name) {
  for (const auto& entry : environment) {
    if (entry.starts_with(std::string(name) + "=")) return entry.substr(name.size() + 1);
  }
  return {};
}

// The keys the inspection reads from the user's configuration and hands
// back to Git.
const std::set<std::string> handed_back_keys{"core.autocrlf",       "core.eol",
                                             "core.excludesFile",   "core.attributesFile",
                                             "core.fileMode",       "core.symlinks",
                                             "core.ignoreCase",     "core.precomposeUnicode",
                                             "core.sparseCheckout", "core.sparseCheckoutCone",
                                             "index.sparse",        "diff.ignoreSubmodules"};

// Checks one call against the command forms and their exact environments,
// built from the server's own; the name of its form.
std::string check_call(const LoggedCall& call, const std::vector<std::string>& server_environment,
                       const fs::path& repositories) {
  // The scrub of the server's environment, then each form's settings.
  std::set<std::string> scrubbed;
  // Rebuilds the expected environment from the list the server was started with. Comparing whole
  // sets also finds variables nobody thought to forbid by name.
  for (const auto& entry : server_environment) {
    const auto name = entry.substr(0, entry.find('='));
    if (name == "GIT_DIR" || name == "GIT_INDEX_FILE" || name == "GIT_CONFIG_COUNT" || shell_own(name) ||
        sanitizer_own(name))
      continue;
    // The prefixes are compared in upper case, so git_trace_packet is dropped as well. Other names
    // pass through unchanged, such as PATH and TMPDIR.
    std::string upper = name;
    // The parameter is an `unsigned char` because `toupper` is undefined for negative values,
    // which a plain `char` can have.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper.starts_with("GIT_CONFIG_KEY_") || upper.starts_with("GIT_CONFIG_VALUE_") ||
        upper.starts_with("GIT_TRACE") || upper.starts_with("GIT_REDIRECT_"))
      continue;
    scrubbed.insert(entry);
  }
  scrubbed.insert({"GIT_ATTR_NOSYSTEM=1", "GIT_NO_LAZY_FETCH=1", "GIT_OPTIONAL_LOCKS=0", "LC_ALL=C"});
  // Scrubbed calls may still read the system's and the user's configuration; isolated ones may
  // not. Commands that read configuration use the first set, the rest the second.
  std::set<std::string> isolated = scrubbed;
  isolated.insert({"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_SYSTEM=/dev/null", "GIT_CONFIG_GLOBAL=/dev/null"});

  const auto& a = call.arguments;
  // After the loop `at` points to the first word behind the "-c" pairs. For -c safe.directory=/r
  // -c core.fsmonitor=false -C /r rev-parse, `at` is 4, there are two settings and `safe` becomes
  // 1.
  std::size_t at = 0;
  std::vector<std::string> settings;
  while (at + 1 < a.size() && a[at] == "-c") {
    settings.push_back(a[at + 1]);
    at += 2;
  }
  // Safe directories come first, then the handed-back pairs.
  std::size_t safe = 0;
  while (safe < settings.size() && settings[safe].starts_with("safe.directory=")) ++safe;
  // Checks the half-open range of settings from `from` up to `to`. An empty range is accepted,
  // since a user may have configured none of these keys.
  const auto pairs_from = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const auto key = settings[i].substr(0, settings[i].find('='));
      if (!handed_back_keys.contains(key)) return false;
    }
    return true;
  };
  // The fixed settings must be the last ones, with nothing but handed-back pairs between them and
  // the safe directories. With one safe directory, core.eol=lf and the two fixed settings, the
  // tail begins at 2 and the pair at 1 is checked against the known keys.
  const auto ends_with_settings = [&](std::initializer_list<std::string_view> tail) {
    // Must come before the subtraction below, which would wrap around for a list shorter than the
    // tail.
    if (settings.size() < safe + tail.size()) return false;
    std::size_t i = settings.size() - tail.size();
    for (const auto t : tail) {
      if (settings[i++] != t) return false;
    }
    return pairs_from(safe, settings.size() - tail.size());
  };
  // Git honours safe.directory from system, global and command-line configuration but not from a
  // repository. That is why these two reads run outside a repository, with the configuration files
  // still visible.
  if (at == 0 && !a.empty() && a[0] == "config") {
    EXPECT_TRUE(a.size() == 6 && (a[1] == "--system" || a[1] == "--global") && a[2] == "--includes" &&
                a[3] == "--null" && a[4] == "--get-all" && a[5] == "safe.directory")
        << ::testing::PrintToString(a);
    EXPECT_TRUE(call.environment == scrubbed) << ::testing::PrintToString(a) << difference(call.environment, scrubbed);
    return "protected configuration read";
  }
  // Diffs also run with a shadow GIT_DIR but have rules of their own, so they are passed on to the
  // next form.
  if (!value_of(call.environment, "GIT_DIR").empty() && at < a.size() && a[at] != "diff") {
    // Every other read of the index goes to the shadow's copy, under the
    // standard form's settings; an attribute query of a sparse index reads none.
    EXPECT_TRUE(ends_with_settings({"core.fsmonitor=false", "core.untrackedCache=false"}))
        << ::testing::PrintToString(a);
    const std::string shadow = value_of(call.environment, "GIT_DIR");
    EXPECT_NE(shadow.find("/vostrek-git-shadow-"), std::string::npos) << shadow;
    const std::string index = value_of(call.environment, "GIT_INDEX_FILE");
    EXPECT_TRUE(index == shadow + "/index" || (a[at] == "check-attr" && index == shadow + "/no-index")) << index;
    // An absent variable reads as empty and puts "GIT_OBJECT_DIRECTORY=" into the expected set, so
    // the comparison below fails for a call without it.
    const std::string objects = value_of(call.environment, "GIT_OBJECT_DIRECTORY");
    const std::string tree = value_of(call.environment, "GIT_WORK_TREE");
    // The added slash keeps a sibling folder whose name merely begins the same from being
    // accepted.
    EXPECT_TRUE(tree.starts_with(repositories.string() + "/")) << tree;
    std::set<std::string> expected = isolated;
    expected.insert(
        {"GIT_DIR=" + shadow, "GIT_INDEX_FILE=" + index, "GIT_WORK_TREE=" + tree, "GIT_OBJECT_DIRECTORY=" + objects});
    EXPECT_TRUE(call.environment == expected) << ::testing::PrintToString(a) << difference(call.environment, expected);
    // A positive list: another Git command run against the shadow fails here until it is added
    // deliberately.
    const std::set<std::string> listings{"ls-files", "ls-tree", "check-attr", "rev-parse"};
    EXPECT_TRUE(listings.contains(a[at])) << ::testing::PrintToString(a);
    return "shadow listing";
  }
  if (at < a.size() && a[at] == "diff") {
    // Unlike the other forms, a diff has no fixed settings at the end; what follows the safe
    // directories must be handed-back pairs alone.
    EXPECT_TRUE(pairs_from(safe, settings.size())) << ::testing::PrintToString(a);
    // The `min` keeps the range inside a call that is too short; the comparison below then fails
    // instead of reading past the end.
    const std::vector<std::string> head(a.begin() + static_cast<std::ptrdiff_t>(at),
                                        a.begin() + static_cast<std::ptrdiff_t>(std::min(at + 5, a.size())));
    EXPECT_EQ(head, (std::vector<std::string>{"diff", "--numstat", "-z", "--no-ext-diff", "--no-textconv"}));
    EXPECT_TRUE(a.size() > at + 5 && a[at + 5].starts_with("--ignore-submodules=")) << ::testing::PrintToString(a);
    // A final "--" means that no path limits the diff, so the counts cover the whole work tree.
    EXPECT_EQ(a.back(), "--");
    // Its own Git directory and index, the repository's objects and tree.
    std::set<std::string> expected = isolated;
    const std::string shadow = value_of(call.environment, "GIT_DIR");
    EXPECT_NE(shadow.find("/vostrek-git-shadow-"), std::string::npos) << shadow;
    const std::string objects = value_of(call.environment, "GIT_OBJECT_DIRECTORY");
    // The objects must be the repository's own, because the shadow has a private index but no copy
    // of the objects that index names.
    EXPECT_TRUE(objects.ends_with("/objects") && objects.find("vostrek-git-shadow-") == std::string::npos) << objects;
    const std::string tree = value_of(call.environment, "GIT_WORK_TREE");
    EXPECT_TRUE(tree.starts_with(repositories.string() + "/")) << tree;
    expected.insert({"GIT_DIR=" + shadow, "GIT_INDEX_FILE=" + shadow + "/index", "GIT_WORK_TREE=" + tree,
                     "GIT_OBJECT_DIRECTORY=" + objects});
    EXPECT_TRUE(call.environment == expected) << ::testing::PrintToString(a) << difference(call.environment, expected);
    return "shadow diff";
  }
  EXPECT_TRUE(at + 2 < a.size() && a[at] == "-C") << ::testing::PrintToString(a);
  // The expectation above does not stop the function, so this return protects the access to `a[at
  // + 2]`. "unknown" also becomes an additional form, which the matrix test's count rejects.
  if (at + 2 >= a.size()) return "unknown";
  const std::string& command = a[at + 2];
  if (command == "config") {
    // This call finds out the settings that are handed back later, so it can carry nothing but
    // safe directories itself. It needs the scrubbed environment to see the user's configuration.
    EXPECT_EQ(safe, settings.size()) << ::testing::PrintToString(a);
    EXPECT_TRUE(call.environment == scrubbed) << ::testing::PrintToString(a) << difference(call.environment, scrubbed);
    return "configuration read";
  }
  EXPECT_TRUE(call.environment == isolated) << ::testing::PrintToString(a) << difference(call.environment, isolated);
  if (command == "check-attr") {
    // The attribute query also keeps a repository's own file-system monitor away.
    EXPECT_TRUE(ends_with_settings({"core.fsmonitor=false"})) << ::testing::PrintToString(a);
    return "attribute query";
  }
  EXPECT_TRUE(ends_with_settings({"core.fsmonitor=false", "core.untrackedCache=false"})) << ::testing::PrintToString(a);
  return "standard";
}

// Builds 13 kinds of repository with their exact expected answers, then arms them with programs
// that would leave markers. Four clients read them through the recording wrapper. Afterwards the
// test checks the answers, the untouched files and the form of the logged calls, in that order.
TEST_F(EnvironmentRoute, AMatrixOfRepositoriesReadAHundredTimesIsNeverWritten) {
  const fs::path repos = root / "repos";
  const fs::path markers = root / "markers";
  fs::create_directories(markers);
  write(root / "tool.sh", "#!/bin/sh\ntouch '" + (markers / "tool").string() + "-$$'\ncat \"$@\" 2>/dev/null\n");
  fs::permissions(root / "tool.sh", fs::perms::owner_all);
  const std::string tool = (root / "tool.sh").string();
  // Gives an empty repository without a commit; `init` carries additional options, such as the
  // object format.
  const auto repository = [&](const std::string& name, const std::vector<std::string>& init = {}) {
    const fs::path repo = repos / name;
    fs::create_directories(repo);
    std::vector<std::string> arguments{"init", "-q", "-b", "main"};
    arguments.insert(arguments.end(), init.begin(), init.end());
    git(repo, arguments);
    return repo;
  };
  const auto committed = [&](const std::string& name, const std::vector<std::string>& init = {}) {
    const fs::path repo = repository(name, init);
    write(repo / "a.txt", "one\ntwo\n");
    write(repo / ".gitignore", "ignored.txt\n");
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "start"});
    return repo;
  };
  // Amounts to two tracked files, two additions, one deletion and one untracked file, the numbers
  // in `counted`.
  const auto edited = [&](const fs::path& repo) {
    write(repo / "new.txt", "fresh\n");
    git(repo, {"add", "new.txt"});
    write(repo / "a.txt", "one\nTWO\n");
    write(repo / "untracked.txt", "u\n");
    write(repo / "ignored.txt", "i\n");
  };
  const std::string counted = R"({"trackedFiles":2,"additions":2,"deletions":1,"untrackedFiles":1})";
  const std::string clean = R"({"trackedFiles":0,"additions":0,"deletions":0,"untrackedFiles":0})";
  // `branch` is a piece of JSON, so a name comes with its quotes and a detached head is the bare
  // word null. The detached flag is derived from it, so the two cannot disagree.
  const auto git_body = [](std::string_view label, std::string_view branch, std::string_view changes) {
    return R"({"kind":"git","worktreeLabel":")" + std::string(label) + R"(","branch":)" + std::string(branch) +
           R"(,"detached":)" + (branch == "null" ? "true" : "false") + R"(,"changes":)" + std::string(changes) + "}";
  };
  // (folder, the answer without its time); git directories get the markers.
  std::vector<std::pair<fs::path, std::string>> matrix;
  std::vector<fs::path> git_directories;

  const auto site = committed("site");
  edited(site);
  matrix.emplace_back(site, git_body("site", R"("main")", counted));
  const auto detached = committed("detached");
  git(detached, {"checkout", "-q", "--detach"});
  write(detached / "untracked.txt", "u\n");
  matrix.emplace_back(detached, git_body("detached", "null",
                                         R"({"trackedFiles":0,"additions":0,"deletions":0,)"
                                         R"("untrackedFiles":1})"));
  // With no commit to compare against, the staged file counts in full: three lines, three
  // additions.
  const auto unborn = repository("unborn");
  write(unborn / "first.txt", "a\nb\nc\n");
  git(unborn, {"add", "first.txt"});
  matrix.emplace_back(unborn, git_body("unborn", R"("main")",
                                       R"({"trackedFiles":1,"additions":3,"deletions":0,)"
                                       R"("untrackedFiles":0})"));
  const auto sha256 = committed("sha256", {"--object-format=sha256"});
  edited(sha256);
  matrix.emplace_back(sha256, git_body("sha256", R"("main")", counted));
  const auto split = committed("split");
  // The index now consists of a small file and a shared one, so a copy of the index file alone
  // would not be complete.
  git(split, {"update-index", "--split-index"});
  edited(split);
  matrix.emplace_back(split, git_body("split", R"("main")", counted));
  // away/b.txt stays in the index but leaves the work tree. Taking it for a deletion would give
  // two tracked files instead of the expected one.
  for (const std::string name : {"sparse", "sparse-index"}) {
    const auto sparse = repository(name);
    write(sparse / "kept/a.txt", "one\ntwo\n");
    write(sparse / "away/b.txt", "three\n");
    write(sparse / "top.txt", "top\n");
    git(sparse, {"add", "."});
    git(sparse, {"commit", "-q", "-m", "start"});
    if (name == "sparse-index") {
      git(sparse, {"sparse-checkout", "set", "--sparse-index", "kept"});
    } else {
      git(sparse, {"sparse-checkout", "set", "kept"});
    }
    write(sparse / "kept/a.txt", "one\nTWO\n");
    matrix.emplace_back(sparse, git_body(name, R"("main")",
                                         R"({"trackedFiles":1,"additions":1,"deletions":1,)"
                                         R"("untrackedFiles":0})"));
  }
  // A linked work tree has its own index and branch but shares objects and configuration with
  // trunk. Its edits must show under "linked" while trunk stays clean.
  const auto trunk = committed("trunk");
  git(trunk, {"worktree", "add", "-q", "-b", "feature", (repos / "linked").string()});
  write(repos / "linked/a.txt", "one\nTWO\n");
  write(repos / "linked/untracked.txt", "u\n");
  matrix.emplace_back(repos / "linked", git_body("linked", R"("feature")",
                                                 R"({"trackedFiles":1,"additions":1,)"
                                                 R"("deletions":1,"untrackedFiles":1})"));
  matrix.emplace_back(trunk, git_body("trunk", R"("main")", clean));
  const auto inner = committed("inner");
  for (const std::string name : {"outer", "outer-all"}) {
    const auto outer = repository(name);
    // Git refuses to clone submodules over the file protocol by default; the setting applies to
    // this command alone.
    git(outer, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.string(), "lib"});
    git(outer, {"commit", "-q", "-m", "with lib"});
    if (name == "outer-all") {
      // With submodules ignored by configuration they cannot affect the counts, so an exact answer
      // is possible. The other repository has no such setting and must be refused.
      git(outer, {"config", "diff.ignoreSubmodules", "all"});
      matrix.emplace_back(outer, git_body(name, R"("main")", clean));
    } else {
      matrix.emplace_back(outer,
                          unavailable_body(name, "unsupported_submodule",
                                           "Exact Git change counts are unavailable for initialized submodules"));
    }
  }
  // The attribute is committed while no driver is configured, so setup runs no filter. Exact
  // counts of a.txt would depend on running one, hence the refusal.
  const auto filtered = committed("filtered");
  write(filtered / ".gitattributes", "*.txt filter=mark\n");
  git(filtered, {"add", ".gitattributes"});
  git(filtered, {"commit", "-q", "-m", "filter"});
  write(filtered / "a.txt", "one\nTWO\n");
  matrix.emplace_back(filtered,
                      unavailable_body("filtered", "unsupported_filter",
                                       "Exact Git change counts are unavailable because a content filter applies"));
  // Slowed by the wrapper, so that every inspection of it is cut by the deadline.
  const auto slow = committed("slow");
  edited(slow);
  matrix.emplace_back(slow,
                      unavailable_body("slow", "git_timeout", "Project context inspection exceeded its time limit."));

  // Everything that would write a marker if Git ran it, set after the
  // test's own Git commands: hooks, the monitor, external diff and textconv
  // for every file, and the filter's drivers.
  for (const auto& [folder, body] : matrix) {
    // In the linked work tree .git is a file, so nothing is written below it. Its hooks are those
    // of trunk, which is in the matrix and gets them there.
    if (fs::is_directory(folder / ".git")) {
      for (const char* hook : {"post-index-change", "post-checkout", "pre-commit", "reference-transaction",
                               "pre-auto-gc", "fsmonitor-watchman"}) {
        write(folder / ".git/hooks" / hook, "#!/bin/sh\n" + tool + "\n");
        fs::permissions(folder / ".git/hooks" / hook, fs::perms::owner_all);
      }
      // Attributes in this file outrank those in the work tree and apply to files of every name.
      // As it lies inside .git, it does not add to the untracked files.
      write(folder / ".git/info/attributes", "* diff=marker\n");
    }
    for (const char* key : {"diff.external", "diff.marker.textconv", "core.fsmonitor"})
      git(folder, {"config", key, tool});
  }
  // Set after the commits in this repository, because adding files would otherwise run the clean
  // filter during setup.
  for (const char* key : {"filter.mark.clean", "filter.mark.smudge", "filter.mark.process"}) {
    git(filtered, {"config", key, tool});
  }
  ASSERT_TRUE(fs::is_empty(markers));

  const fs::path bin = root / "bin";
  const fs::path log = root / "calls";
  // The folder must exist before the server's first Git call, because the wrapper claims its draft
  // in it.
  fs::create_directories(log);
  write(bin / "git", recording_wrapper(log, slow));
  fs::permissions(bin / "git", fs::perms::owner_all);
  const fs::path tmp = root / "tmp";
  fs::create_directories(tmp);
  // Kept in a variable because `check_call` later derives the expected environments from the same
  // list.
  const auto environment = environment_with({{"PATH", bin.string() + ":" + std::getenv("PATH")},
                                             {"TMPDIR", tmp.string()},
                                             {"GIT_DIR", (root / "elsewhere").string()},
                                             {"GIT_INDEX_FILE", (root / "elsewhere-index").string()},
                                             {"GIT_CONFIG_COUNT", "1"},
                                             {"GIT_CONFIG_KEY_0", "core.hooksPath"},
                                             {"GIT_CONFIG_VALUE_0", (root / "hooks").string()},
                                             {"git_trace_packet", (root / "trace").string()}});
  start(environment);
  // A matrix index plus one is the project's id; the clients rely on this when they build their
  // paths.
  for (std::size_t i = 0; i < matrix.size(); ++i) {
    add_project(static_cast<int>(i + 1), matrix[i].first.filename().string(), matrix[i].first);
  }
  const std::string before = digest_of(repos);

  // Four clients, at most the four Git permits, each walking the matrix
  // from its own place until a hundred inspections have begun.
  constexpr int clients = 4;
  // Each thread appends to the list of its own index, and the outer vector does not grow, so no
  // lock is needed.
  std::vector<std::vector<std::pair<std::size_t, std::string>>> answers(clients);
  std::vector<std::thread> threads;
  for (int client = 0; client < clients; ++client) {
    // `client` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, client] {
      // Counts inspections that began and not requests, since a request need not start one. The
      // 200 rounds bound the loop if too few inspections begin.
      for (int round = 0; round < 200 && files_named(log, "start.") < 100; ++round) {
        // Clients start three places apart: with 13 folders, client 3 begins at index 9 and wraps
        // to 0 in its round 4.
        const std::size_t index = static_cast<std::size_t>(client * 3 + round) % matrix.size();
        const auto answer = get("/api/projects/" + std::to_string(index + 1) + "/environment");
        // A missing answer is stored as text and judged later on the main thread; lacking the "200
        // " in front, it fails the check there.
        answers[static_cast<std::size_t>(client)].emplace_back(
            index, answer ? std::to_string(answer->status) + " " + without_time(answer->body) : "no answer");
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // A busy machine may cut any inspection, or find the Git slots held by
  // one that was cut; the slow folder always is. Every other folder is
  // answered exactly at least once.
  std::vector<int> exact(matrix.size(), 0);
  for (const auto& of_client : answers) {
    for (const auto& [index, answer] : of_client) {
      const auto& [folder, body] = matrix[index];
      if (answer == "200 " + body) {
        ++exact[index];
        continue;
      }
      // The closing quote is part of the label, so an answer for "outer-all" is not accepted for
      // "outer".
      const std::string label = R"({"kind":"unavailable","worktreeLabel":")" + folder.filename().string() + "\"";
      const bool timed_out = answer.find(R"("code":"git_timeout")") != std::string::npos;
      const bool busy = answer.find(R"("code":"inspection_capacity")") != std::string::npos;
      EXPECT_TRUE(answer.starts_with("200 " + label) && (timed_out || busy)) << folder << "\n" << answer;
    }
  }
  // The slow folder's own answer is the cut one.
  for (std::size_t i = 0; i < matrix.size(); ++i) EXPECT_GT(exact[i], 0) << matrix[i].first;

  EXPECT_EQ(digest_of(repos), before);
  for (const auto& marker : fs::directory_iterator(markers)) ADD_FAILURE() << "marker written: " << marker.path();
  EXPECT_FALSE(fs::exists(root / "trace"));
  // Git would create the directory the server's GIT_DIR names only if a command that writes had
  // followed it.
  EXPECT_FALSE(fs::exists(root / "elsewhere"));
  EXPECT_TRUE(fs::is_empty(tmp)) << "a shadow directory was left behind";

  const auto calls = logged_calls(log);
  std::map<std::string, int> forms;
  int started = 0;
  int slowed = 0;
  for (const auto& call : calls) {
    // Classifies and checks in one step: failed expectations are reported inside `check_call`, and
    // the returned name is counted here.
    ++forms[check_call(call, environment, repos)];
    // --show-toplevel marks the first call of an inspection, the same sign by which the wrapper
    // chooses "start.". The slow folder is recognised by its path among the arguments.
    if (std::find(call.arguments.begin(), call.arguments.end(), "--show-toplevel") != call.arguments.end()) {
      ++started;
      if (std::find(call.arguments.begin(), call.arguments.end(), slow.string()) != call.arguments.end()) ++slowed;
    }
  }
  EXPECT_GE(started, 100);
  EXPECT_GE(slowed, 3);
  for (const char* form :
       {"standard", "shadow listing", "shadow diff", "configuration read", "protected configuration read"}) {
    EXPECT_GT(forms[form], 0) << form;
  }
  // Together with the loop above, this means exactly these five forms occurred. A sixth, whether
  // "unknown" or "attribute query", fails the test.
  EXPECT_EQ(forms.size(), 5u) << ::testing::PrintToString(forms);
}

// Git refreshes the time of a shared index it reads, and expanding a
// sparse index refreshes the trees it recomputes: the inspection's reads
// of the index go to its private copy.
TEST_F(EnvironmentRoute, ASplitOrSparseIndexIsReadWithoutTouchingTheRepository) {
  start();
  std::vector<fs::path> repos;
  for (const std::string name : {"split", "sparse-index"}) {
    const fs::path repo = root / name;
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    write(repo / "kept/a.txt", "one\ntwo\n");
    write(repo / "away/b.txt", "three\n");
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "start"});
    if (name == "split") {
      git(repo, {"update-index", "--split-index"});
    } else {
      git(repo, {"sparse-checkout", "set", "--sparse-index", "kept"});
    }
    // One line changed in a file of the kept folder, so both repositories must report one tracked
    // file with one addition and one deletion.
    write(repo / "kept/a.txt", "one\nTWO\n");
    repos.push_back(repo);
    add_project(static_cast<int>(repos.size()), name, repo);
  }
  // Covers both repositories with their .git folders, so the times of the shared index and of the
  // tree objects are part of it.
  const std::string before = digest_of(root);
  // More than a second, so that a refreshed time would differ even on a file system that stores
  // whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (std::size_t i = 0; i < repos.size(); ++i) {
    const auto answer = get("/api/projects/" + std::to_string(i + 1) + "/environment");
    ASSERT_TRUE(answer);
    EXPECT_EQ(without_time(answer->body),
              R"({"kind":"git","worktreeLabel":")" + repos[i].filename().string() +
                  R"(","branch":"main","detached":false,"changes":{"trackedFiles":1,"additions":1,"deletions":1,)"
                  R"("untrackedFiles":0}})");
  }
  EXPECT_EQ(digest_of(root), before);
}

TEST_F(EnvironmentRoute, KillingTheServerMidInspectionLeavesTheRepositoriesIntact) {
  const fs::path bin = root / "bin";
  // A slow git, so that the kill finds the inspections running.
  std::string slow = wrapper_script(root / "calls.log", "true");
  // Puts the pause on a line of its own just before the real Git is started. The search finds that
  // line because the script quotes `"$real"` followed by `"$@"` nowhere earlier.
  slow.insert(slow.find("\"$real\" \"$@\""), "sleep 0.02\n");
  write(bin / "git", slow);
  fs::permissions(bin / "git", fs::perms::owner_all);
  std::vector<fs::path> repos;
  std::vector<std::string> before;
  for (int i = 0; i < 4; ++i) {
    repos.push_back(make_repository("repo" + std::to_string(i)));
    write(repos.back() / "a.txt", "changed\n");
    // Taken before the server starts, with the edit to a.txt already made, so the edit belongs to
    // the state that must survive.
    before.push_back(digest_of(repos.back()));
  }
  start(environment_with({{"PATH", bin.string() + ":" + std::getenv("PATH")}}));
  for (int i = 0; i < 4; ++i) add_project(i + 1, "Repo", repos[static_cast<std::size_t>(i)]);
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    // The result is ignored: the kill may leave a request without an answer, and that is no
    // failure here.
    clients.emplace_back([this, i] { get("/api/projects/" + std::to_string(i + 1) + "/environment"); });
  }
  // Gives the requests time to reach the server and start their Git calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // SIGKILL cannot be caught, so the server has no chance to tidy up. The test therefore asks
  // about the repositories and not about leftover shadow directories.
  server->process().send_signal(SIGKILL);
  for (auto& client : clients) client.join();
  ASSERT_TRUE(server->process().wait(10s));
  // Git processes are separate from the server and may outlive it for a moment; the pause lets
  // them end before the digests are compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (std::size_t i = 0; i < repos.size(); ++i) {
    EXPECT_EQ(digest_of(repos[i]), before[i]) << repos[i];
    // Must follow the digest, because `git status` may refresh the index itself. The output shows
    // that Git can still read the repository and sees just the edit made above, unstaged.
    EXPECT_EQ(git(repos[i], {"status", "--porcelain"}), " M a.txt\n");
  }
}

}  // namespace environment_route_test
}  // namespace vostrek::app_server::testing
