// The desktop interface's files from the web directory, and nothing
// outside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/app_server.h"

namespace vostrek::app_server::testing {
namespace api_static_files_test {

// Sets up files and links on both sides of the web directory's edge, then asks the running server
// for each target. A refusal looks the same as a missing file: 404 with an empty body.
TEST(StaticFiles, OnlyFilesInsideTheWebDirectoryAreServed) {
  RunningAppServer server;
  const auto& folder = server.folder();
  write_file(folder.web() / "assets" / "app.js", "console.log(1)");
  write_file(folder.web() / "docs" / "index.html", "<p>docs</p>");
  write_file(folder.dir / "secret.txt", "outside");
  // The three links separate where a link stands from where it leads. All stand inside the web
  // directory, but leak.txt and up lead out of it and must give 404, while alias.js leads to a
  // file inside and is served.
  std::filesystem::create_symlink(folder.dir / "secret.txt", folder.web() / "leak.txt");
  std::filesystem::create_symlink(folder.dir.path, folder.web() / "up");
  std::filesystem::create_symlink(folder.web() / "assets" / "app.js", folder.web() / "alias.js");

  struct Case {
    const char* target;
    int status;
    std::string body;
    std::string type;
  };
  // A directory answers with its index.html, as / and /docs show. /assets/../index.html would end
  // at a file that exists inside, yet it is refused, so a dot-dot segment is turned down for
  // itself and not for where it leads. The percent-encoded forms, in either letter case, must fare
  // no better than the plain ones, and an encoded zero byte must not cut the name short to
  // /index.html.
  const std::vector<Case> cases = {
      {"/", 200, "<!doctype html><title>Vostrek</title>", "text/html"},
      {"/index.html", 200, "<!doctype html><title>Vostrek</title>", "text/html"},
      {"/assets/app.js", 200, "console.log(1)", "text/javascript"},
      {"/docs", 200, "<p>docs</p>", "text/html"},
      {"/alias.js", 200, "console.log(1)", "text/javascript"},
      {"/assets/missing.js", 404, "", ""},
      {"/threads/12", 404, "", ""},
      {"/../secret.txt", 404, "", ""},
      {"/assets/../index.html", 404, "", ""},
      {"/%2e%2e/secret.txt", 404, "", ""},
      {"/assets/%2E%2E/%2E%2E/secret.txt", 404, "", ""},
      {"/leak.txt", 404, "", ""},
      {"/up/secret.txt", 404, "", ""},
      {"/index.html%00.js", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = server.request("GET", c.target);
    // Stops the test here when no answer came, because the lines below dereference it.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    // An empty type marks the 404 rows, whose headers are left unchecked.
    if (!c.type.empty()) {
      EXPECT_EQ(answer->header("content-type"), c.type);
      EXPECT_FALSE(answer->header("cache-control").has_value());
    }
  }
}

// /index.html exists as a file, so a POST to it must give 405 and not the 404 of an unknown path.
TEST(StaticFiles, OnlyGetAndHeadAreServed) {
  RunningAppServer server;
  const auto post = server.request("POST", "/index.html", {"Content-Type: text/plain"}, "x");
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->status, 405);
  // A route's own path keeps its own answer to another method.
  const auto del = server.request("DELETE", "/health");
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(del->status, 405);
}

}  // namespace api_static_files_test
}  // namespace vostrek::app_server::testing
