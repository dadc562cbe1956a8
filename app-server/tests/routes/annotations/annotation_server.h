#pragma once
// The app server binary over a folder that outlives it (so that a test can
// kill it and start it again on the same product.sqlite3), rows of that
// file written beside it by plain SQL, and the reviewer's side of the
// annotation routes: a session registered with the write token, requests
// with both cookies.
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/app_server.h"
#include "support/sqlite/connection.h"
#include "support/text/digest.h"
#include "testing/clean_end.h"
#include "testing/sql_rows.h"

namespace vostrek::app_server::testing::annotation_fixture {

using nlohmann::json;

inline const std::string control = "vostrek_control=" + write_token;
inline const std::string read_only_control = "vostrek_control=" + read_only_token;

// A session token of `bytes` bytes.
inline std::string token_of(char c, std::size_t bytes = 40) { return std::string(bytes, c); }

struct Answer {
  int status = 0;
  std::string body;
  json value() const { return json::parse(body, nullptr, false); }
};

class AnnotationServer {
 public:
  // Started over `folder` with its required options, `extra` after them,
  // and the write token (then, with `read_only`, the read-only token).
  explicit AnnotationServer(AppFolder& folder, bool read_only = true, const std::vector<std::string>& extra = {}) {
    auto args = folder.required_args();
    if (read_only) args.push_back("--read-only-control-token-stdin");
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<Process>(app_server_binary(), args);
    process_->write_stdin(write_token + "\n");
    if (read_only) process_->write_stdin(read_only_token + "\n");
    auto line = process_->read_stdout_line(60s);
    if (!line) throw std::runtime_error("no ready line: " + process_->read_stderr_to_end(1s));
    port_ = vostrek::testing::port_of_ready_line(*line);
  }
  ~AnnotationServer() { vostrek::testing::expect_clean_end(*process_, "vostrek-app-server"); }

  std::uint16_t port() const { return port_; }
  Process& process() { return *process_; }

  // `cookies` as one Cookie header (none when empty), a JSON body when given.
  Answer call(std::string_view method, const std::string& target, const std::string& cookies,
              const std::optional<json>& body = std::nullopt, const std::vector<std::string>& more = {}) {
    std::vector<std::string> headers = more;
    if (!cookies.empty()) headers.push_back("Cookie: " + cookies);
    std::string text;
    if (body) {
      headers.emplace_back("Content-Type: application/json");
      text = body->dump();
    }
    auto answer = vostrek::testing::send_request(port_, vostrek::testing::request_text(method, target, headers, text));
    if (!answer) return {};
    return {answer->status, answer->body};
  }

  // Registers `token` for `threads` as author "rev-1" ("Reviewer One").
  Answer register_session(const std::string& token, const std::vector<std::int64_t>& threads,
                          const std::string& author = "rev-1") {
    return call(
        "POST", "/api/internal/annotation-sessions", control,
        json{{"token", token}, {"threadIds", threads}, {"authorId", author}, {"authorDisplayName", "Reviewer One"}});
  }

 private:
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
};

// Both cookies of a reviewer: the desktop token (the write one unless
// `read_only`) and the session token.
inline std::string reviewer(const std::string& token, bool read_only = false) {
  return (read_only ? read_only_control : control) + "; vostrek_annotation=" + token;
}

inline std::string annotations_of(std::int64_t thread) {
  return "/api/threads/" + std::to_string(thread) + "/annotations";
}

inline json comment_body(std::string_view comment, const json& more = json::object()) {
  json body = {{"anchor", {{"kind", "thread"}}}, {"comment", comment}};
  for (const auto& [name, value] : more.items()) body[name] = value;
  return body;
}

// Rows written beside the running server, in the file it opened.
class ProductFile {
 public:
  explicit ProductFile(AppFolder& folder) {
    auto opened = sqlite::Connection::open({.path = folder.data() / "product.sqlite3", .create_if_missing = false});
    if (!opened) throw std::runtime_error(opened.error().text());
    connection_.emplace(std::move(*opened));
  }

  void exec(const std::string& sql) {
    auto done = connection_->execute_script(sql);
    ASSERT_TRUE(done) << done.error().text() << "\n" << sql;
  }

  // A conversation thread with its root message; its id.
  std::int64_t thread() {
    exec("INSERT INTO threads(title,created_at,updated_at) VALUES ('thread','1000','1000')");
    const std::int64_t id = connection_->last_insert_rowid();
    exec("INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status) VALUES (" +
         std::to_string(id) + ",0,'root','1000','accepted')");
    return id;
  }

  // A message of `thread_id` in `status`, with its graph node and stored
  // completion output when given; its id.
  std::int64_t interaction(std::int64_t thread_id, std::string_view status,
                           std::optional<std::int64_t> graph_node = std::nullopt,
                           std::optional<std::string> output = std::nullopt) {
    exec(
        "INSERT INTO interactions(thread_id,sequence,text,created_at,completion_status,graph_node_id,"
        "completion_output_json) VALUES (" +
        std::to_string(thread_id) + ",(SELECT COALESCE(MAX(sequence),0)+1 FROM interactions WHERE thread_id=" +
        std::to_string(thread_id) + "),'message','1000','" + std::string(status) + "'," +
        (graph_node ? std::to_string(*graph_node) : std::string("NULL")) + "," +
        (output ? "'" + *output + "'" : std::string("NULL")) + ")");
    return connection_->last_insert_rowid();
  }

  // One text per row: the cells joined by "|".
  std::vector<std::string> rows(const std::string& sql) { return vostrek::testing::rows(*connection_, sql); }

  // Both tables, for "nothing was written".
  std::vector<std::string> annotation_rows() {
    auto out = rows("SELECT id,thread_id,anchor_json FROM annotations ORDER BY id");
    auto revisions = rows("SELECT annotation_id,revision,comment FROM annotation_revisions ORDER BY 1,2");
    out.insert(out.end(), revisions.begin(), revisions.end());
    return out;
  }

 private:
  std::optional<sqlite::Connection> connection_;
};

// "sha256:" and the hex SHA-256 of `bytes`.
inline std::string digest_of(std::string_view bytes) { return text::sha256_digest("sha256:", bytes); }

// The exact text of the top-level member `name` of a compact JSON object
// whose value is an array and is the object's last member.
inline std::string last_array_member(const std::string& body, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":";
  const auto at = body.rfind(key);
  if (at == std::string::npos || body.empty() || body.back() != '}') return {};
  return body.substr(at + key.size(), body.size() - 1 - (at + key.size()));
}

}  // namespace vostrek::app_server::testing::annotation_fixture
