// POST /api/internal/conversation-imports on the real binary: the answers
// and the rows each upload leaves in product.sqlite3, the session checks,
// the memory a largest file takes, and a server killed mid-upload.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/conversation_export/record_stream.h"
#include "app_server/conversation_export/validator.h"
#include "fixtures/app_server.h"
#include "fixtures/composer.h"
#include "fixtures/runtime_options.h"
#include "graph_records/graph_server_process.h"
#include "routes/imports/upload_files.h"
#include "support/process/run.h"
#include "support/text/digest.h"
#include "testing/raw_http.h"
#include "testing/stand_in_server.h"

namespace vostrek::app_server::testing {
namespace import_upload_test {

namespace files = upload_files;
namespace records = conversation_export;
using Rows = std::vector<std::string>;

// Drives the upload route of a running app server over HTTP and reads its database file from
// outside. ImportWorld starts the server with what it depends on; the tests send a body whole, in
// chunks, or on a raw connection they leave open, then compare the answer's text and the table
// counts. Where several accepted uploads share one server, earlier imports are deleted first,
// since the expected counts are absolute. A large body on a raw connection is written by a second
// thread while the test reads the answer.
constexpr std::string_view upload_path = "/api/internal/conversation-imports";
// Counted without the LF but with a CR: a line of exactly this size passes before LF and is
// refused before CR LF.
constexpr std::size_t line_limit = 16'777'216;
// Sixteen times the line limit, counted over the whole body with its line ends.
constexpr std::size_t file_limit = 268'435'456;

std::string invalid_body(std::string_view text) {
  // The result is compared byte for byte. nlohmann::json sorts object keys, so "code" comes before
  // "error" whatever the order written here.
  return nlohmann::json{{"code", "invalid_input"}, {"error", text}}.dump();
}

// What an upload leaves: counts of every table it writes.
Rows staged_counts(ProductFile& file) {
  // One row per table, in the order imports, threads, interactions, turns, asset contents. UNION
  // ALL is needed because UNION would merge equal counts, and five zeros would come back as a
  // single row.
  return file.rows(
      "SELECT count(*) FROM conversation_imports UNION ALL SELECT count(*) FROM threads WHERE conversation_import_id "
      "IS NOT NULL UNION ALL SELECT count(*) FROM interactions i JOIN threads t ON t.id=i.thread_id WHERE "
      "t.conversation_import_id IS NOT NULL UNION ALL SELECT count(*) FROM imported_turns UNION ALL SELECT count(*) "
      "FROM conversation_import_asset_contents");
}
const Rows nothing_staged = {"0", "0", "0", "0", "0"};

// The head of a chunked upload with the write session.
std::string chunked_head(const std::vector<std::string>& more = {}) {
  // The head carries no chunk, so the caller decides how much body follows and whether it ever
  // ends.
  std::string head = "POST " + std::string(upload_path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + write_cookie + "\r\n";
  for (const auto& line : more) head += line + "\r\n";
  return head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
}

// The head of an upload of `length` declared bytes with the write session.
std::string sized_head(std::size_t length) {
  return "POST " + std::string(upload_path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + write_cookie +
         "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

// Sends `bytes` as chunks of at most 64 KiB.
void send_chunks(vostrek::testing::RawConnection& connection, std::string_view bytes) {
  constexpr std::size_t chunk = 64 * 1024;
  // An empty `bytes` sends nothing, which matters because a chunk of size zero would end the body.
  // The closing chunk is left to the caller, so a test can stop in the middle of an upload.
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const auto piece = bytes.substr(at, chunk);
    char size[32];
    // Chunk sizes are hexadecimal: a full piece of 65,536 bytes is announced as 10000.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    std::string framed = size;
    framed.append(piece).append("\r\n");
    connection.send(framed);
  }
}

// The graph server and a harness stand-in the flag needs, and the app
// server started against them, with or without the import flag.
struct ImportWorld {
  // The server's arguments hold the ports of the graph server and the harness and the catalog's
  // path, so those members have to stay declared above `server`, or they would be read before they
  // are built.
  explicit ImportWorld(bool flag = true, const std::optional<std::vector<std::string>>& environment = {})
      : server(arguments(flag), true, environment) {}

  std::vector<std::string> arguments(bool flag) const {
    auto args = runtime_args(
        {"http://127.0.0.1:" + std::to_string(graph.port()), "http://127.0.0.1:" + std::to_string(harness.port())},
        catalog.path);
    if (flag) args.push_back("--allow-conversation-import");
    return args;
  }

  GraphServerProcess graph{{}};
  // The server needs an address for its harness, but no upload test needs a useful answer from it,
  // so any request gets a 404.
  vostrek::testing::StandInServer harness{[](const vostrek::testing::RecordedRequest&) {
    return vostrek::testing::ScriptedReply::answer(404, "Not Found", "{}", {{"Content-Type", "application/json"}});
  }};
  CatalogFile catalog{catalog_text({catalog_entry("codex-basic")})};
  RunningAppServer server;
  // Declared after `server` because it opens the database in the folder of the server already
  // started.
  ProductFile file{server.folder().data()};
};

class UploadServer : public ::testing::Test {
 protected:
  std::optional<RawResponse> upload(std::string_view body, std::vector<std::string> headers = {write_cookie}) {
    return server.request("POST", upload_path, headers, body);
  }
  // The body chunked in 64 KiB pieces, sent beside the answer's read.
  std::optional<RawResponse> upload_chunked(std::string_view body) {
    vostrek::testing::RawConnection connection(server.port());
    connection.send(chunked_head());
    // Sending all of a 16 MiB body before reading could block once the socket buffers are full, as
    // the server may refuse the upload and stop reading early.
    std::thread sender([&] {
      send_chunks(connection, body);
      connection.send("0\r\n\r\n");
    });
    auto answer = connection.receive(120s);
    // The thread uses `connection` and `body` by reference, so it has to end before this function
    // returns.
    sender.join();
    return answer;
  }

  ImportWorld world;
  // Short names into `world`, which is declared first so that the references have something to
  // bind to.
  RunningAppServer& server = world.server;
  ProductFile& file = world.file;
};

// Accepted and refused bodies go through one server, so a refusal that left rows behind, or an
// upload that upset the next one, would show in the counts. The bodies are cut from the fixture's
// lines or made of one plain header and turn.
TEST_F(UploadServer, EachUploadAnswersExactlyAndLeavesItsRows) {
  const std::string fixture = files::fixture();
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < fixture.size();) {
    // Relies on a LF after the last line too: without one, find would give npos, `feed + 1` would
    // wrap to zero and the loop would start over.
    const auto feed = fixture.find('\n', at);
    lines.push_back(fixture.substr(at, feed - at));
    at = feed + 1;
  }
  // The cases pick lines by position: 0 is the header, 1 the picture's content, 2 to 4 the turns.
  ASSERT_EQ(lines.size(), 5U);
  // The validator's own text for an uppercase digest.
  std::string upper = lines[1];
  // The 16 is the length of the searched text, that is the quoted key, the colon and the opening
  // quote, so the index lands on the value's first character.
  const auto digest_at = upper.find(R"("digestSha256":")") + 16;
  for (std::size_t i = digest_at; i < digest_at + 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  std::string upper_text;
  {
    // The altered line still has to parse as a record; the refusal is expected from the push
    // alone. Taking its text from the validator keeps the expected answer in step with the wording
    // there.
    auto header = records::read_export_line(lines[0], 1);
    auto content = records::read_export_line(upper, 2);
    ASSERT_TRUE(header && content);
    auto validator = records::ConversationExportValidator::with_policy(*std::get<0>(*header),
                                                                       records::ExportValidationPolicy::Import);
    ASSERT_TRUE(validator);
    auto checked = validator->push_visual_asset_content(*std::get<1>(*content));
    ASSERT_FALSE(checked);
    upper_text = checked.error().text();
  }
  // Padded to the limit exactly, so the added LF or CR LF decides whether the line passes.
  const std::string padded_header = files::padded(files::plain_header(1), line_limit);
  const std::string one_turn = files::plain_turn(1) + "\n";
  struct Case {
    std::string name;
    std::string body;
    bool chunked;
    std::string error;  // empty: accepted
  };
  // A CR before the LF is dropped before the test for emptiness, so a line of CR alone is reported
  // as empty. The last line needs no LF. Line numbers in the errors start at 1 and count the
  // header.
  const std::vector<Case> cases = {
      {"an empty body", "", false, "JSONL line 1 is empty"},
      {"a single LF", "\n", false, "JSONL line 1 is empty"},
      {"a turn first", lines[3] + "\n", false, "the first JSONL record must be the single header"},
      {"a later header", lines[0] + "\n" + lines[1] + "\n" + lines[0] + "\n", false,
       "only the first JSONL record may be a header"},
      {"an empty third line", lines[0] + "\n" + lines[1] + "\n\n" + lines[2] + "\n", false, "JSONL line 3 is empty"},
      {"a line that only held CR", lines[0] + "\n\r\n", false, "JSONL line 2 is empty"},
      {"an uppercase asset digest", lines[0] + "\n" + upper + "\n", false, upper_text},
      {"a turn the header did not announce", lines[0] + "\n" + files::plain_turn(9) + "\n", false, ""},
      {"the header alone", lines[0] + "\n", false, ""},
      {"a 16,777,216-byte line", padded_header + "\n" + one_turn, false, ""},
      {"the same line chunked", padded_header + "\n" + one_turn, true, ""},
      {"the same line with CR", padded_header + "\r\n" + one_turn, false,
       "conversation export line exceeds the V1 line limit"},
      {"the same line with CR, chunked", padded_header + "\r\n" + one_turn, true,
       "conversation export line exceeds the V1 line limit"},
      {"no final LF", files::plain_header(1) + "\n" + files::plain_turn(1), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exact counts below need the turns, interactions and asset contents of the previous case
    // to go along with these rows.
    file.exec("DELETE FROM threads WHERE conversation_import_id IS NOT NULL; DELETE FROM conversation_imports;");
    const auto answer = c.chunked ? upload_chunked(c.body) : upload(c.body);
    ASSERT_TRUE(answer);
    // These two cases are refused as well, but their text is not pinned, so `error` is empty for
    // them and they are recognised by name. A change of either name has to be made here too.
    const bool accepted_case =
        c.error.empty() && c.name != "a turn the header did not announce" && c.name != "the header alone";
    if (!accepted_case) {
      EXPECT_EQ(answer->status, 422) << answer->body;
      if (!c.error.empty()) {
        EXPECT_EQ(answer->body, invalid_body(c.error));
      } else {
        // Refused by the validator, at the turn or at the end: its text.
        const auto body = nlohmann::json::parse(answer->body);
        EXPECT_EQ(body["code"], "invalid_input");
      }
      EXPECT_EQ(staged_counts(file), nothing_staged);
      continue;
    }
    EXPECT_EQ(answer->status, 200) << answer->body.substr(0, 500);
    const auto receipt = nlohmann::json::parse(answer->body);
    // The digest covers the bytes as sent, with padding and line ends, not the parsed records.
    EXPECT_EQ(receipt["sourceSha256"], text::sha256_digest("sha256:", c.body));
    // An accepted upload stops at the state "staging". The columns of a row come back joined by a
    // bar, so one string checks id, digest and state together.
    EXPECT_EQ(
        file.rows("SELECT id,source_sha256,state FROM conversation_imports"),
        Rows{receipt["importId"].get<std::string>() + "|" + receipt["sourceSha256"].get<std::string>() + "|staging"});
    // One import, thread, interaction and turn; the last count is zero because plain turns carry
    // no pictures.
    EXPECT_EQ(staged_counts(file), (Rows{"1", "1", "1", "1", "0"}));
    EXPECT_EQ(receipt["turns"].size(), 1U);
  }
}

// The line ends may change the digest and nothing else. The LF pass records the stored columns and
// the receipt's turns, and the CR LF pass has to match them.
TEST_F(UploadServer, TheFixtureAndItsCrlfCopyStageAlikeUnderTheirOwnDigests) {
  Rows staged;
  std::string first_turns;
  for (const bool crlf : {false, true}) {
    SCOPED_TRACE(crlf ? "CRLF" : "LF");
    file.exec("DELETE FROM threads WHERE conversation_import_id IS NOT NULL; DELETE FROM conversation_imports;");
    const std::string body = files::fixture(crlf);
    const auto answer = upload(body);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    auto receipt = nlohmann::json::parse(answer->body);
    const std::string id = receipt["importId"];
    // A UUID in text form has 36 characters; after 8 digits, a hyphen, 4 digits and a hyphen,
    // index 14 holds the version digit.
    EXPECT_EQ(id.size(), 36U);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(receipt["sourceSha256"], text::sha256_digest("sha256:", body));
    EXPECT_EQ(file.rows("SELECT source_sha256 FROM conversation_imports WHERE id='" + id + "'"),
              Rows{receipt["sourceSha256"].get<std::string>()});
    EXPECT_EQ(file.rows("SELECT id FROM threads WHERE conversation_import_id='" + id + "'"),
              Rows{std::to_string(receipt["threadId"].get<std::int64_t>())});
    // Staged turns have no graph node or layer yet. The interaction id is a row id that may differ
    // between the passes, so it is removed before the turns are compared.
    for (auto& turn : receipt["turns"]) {
      EXPECT_TRUE(turn["graphNodeId"].is_null());
      EXPECT_TRUE(turn["rootLayerId"].is_null());
      turn.erase("interactionId");
    }
    EXPECT_FALSE(receipt.contains("skippedSubmittedInputs"));
    // Left out of the selection are the ids and the source digest, which belong to one upload; the
    // remaining columns have to be equal in both passes.
    const auto rows = file.rows(
        "SELECT ci.export_version,ci.producer_json,ci.header_json,ci.created_at,t.title,t.created_at,t.updated_at,"
        "i.sequence,i.text,i.completion_status,it.source_turn_id,it.source_origin_json,it.source_completion_json "
        "FROM conversation_imports ci JOIN threads t ON t.conversation_import_id=ci.id JOIN imported_turns it ON "
        "it.conversation_import_id=ci.id JOIN interactions i ON i.id=it.product_interaction_id ORDER BY i.sequence");
    EXPECT_EQ(rows.size(), 3U);
    const auto contents =
        file.rows("SELECT digest_sha256,content_json FROM conversation_import_asset_contents ORDER BY digest_sha256");
    Rows all = rows;
    all.insert(all.end(), contents.begin(), contents.end());
    // Empty only in the first pass: the fixture's three turns fill it from then on.
    if (staged.empty()) {
      staged = all;
      first_turns = receipt["turns"].dump();
    } else {
      EXPECT_EQ(all, staged);
      EXPECT_EQ(receipt["turns"].dump(), first_turns);
    }
  }
}

// The order shows where two refusals apply: without a cookie the answer is 401 even with the flag
// off, and a read-only session is told so before the flag is mentioned. Only a write session hears
// that the import is unavailable.
TEST(UploadSessions, TheSessionThenTheFlagAreCheckedAndNothingIsStaged) {
  const std::string body = files::fixture();
  const std::string unauthorized = R"({"error":"A valid Vostrek desktop session is required."})";
  const std::string read_only = R"({"code":"read_only_session","error":"This Vostrek session is read-only."})";
  const std::string unavailable =
      R"({"code":"forbidden","error":"conversation import is available only in Vostrek Eval"})";
  const std::string cross_site =
      R"({"code":"cross_site_request","error":"Vostrek accepts changes only from its own window. Reload Vostrek )"
      R"(and try again."})";
  struct Case {
    std::string name;
    bool flag;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no cookie", true, {}, 401, unauthorized},
      {"no cookie, flag off", false, {}, 401, unauthorized},
      {"a wrong cookie", true, {"Cookie: vostrek_control=nope"}, 401, unauthorized},
      {"the write token as bearer", true, {"Authorization: Bearer " + write_token}, 401, unauthorized},
      {"read-only", true, {read_only_cookie}, 403, read_only},
      {"read-only, flag off", false, {read_only_cookie}, 403, read_only},
      {"flag off", false, {write_cookie}, 403, unavailable},
      {"a foreign origin", true, {write_cookie, foreign_origin}, 403, cross_site},
  };
  // One server per flag value serves all the cases for that value, which avoids a start-up for
  // each case.
  for (const bool flag : {true, false}) {
    ImportWorld world(flag);
    auto& server = world.server;
    auto& file = world.file;
    for (const auto& c : cases) {
      if (c.flag != flag) continue;
      SCOPED_TRACE(c.name);
      for (const bool chunked : {false, true}) {
        std::optional<RawResponse> answer;
        if (chunked) {
          // Refused from the head, before a body byte is read.
          vostrek::testing::RawConnection connection(server.port());
          // Written out because chunked_head would add the write cookie. No chunk follows, not
          // even the closing one, so a server that waited for the body could not answer here.
          std::string head = "POST " + std::string(upload_path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
          for (const auto& line : c.headers) head += line + "\r\n";
          connection.send(head + "Transfer-Encoding: chunked\r\n\r\n");
          answer = connection.receive();
        } else {
          answer = server.request("POST", upload_path, c.headers, body);
        }
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
      }
      EXPECT_EQ(staged_counts(file), nothing_staged);
    }
  }
}

// ---- The file limit and memory ------------------------------------------

std::uint64_t status_kib(pid_t pid, std::string_view field) {
  // VmRSS is the memory resident now and VmHWM its highest value so far, both given in KiB.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // `field` includes its colon, and one more character is the separator. The number parser skips
    // further blanks and stops before the unit, so "VmRSS:", a tab and "1234 kB" give 1234.
    if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1));
  }
  // Reached when the process is gone or has no such field.
  return 0;
}

// The sanitizer's quarantine keeps freed blocks resident; the server's own
// holding is what is measured.
std::vector<std::string> small_quarantine_environment() {
  std::vector<std::string> environment;
  // Used as it stands when the variable is not set.
  std::string asan = "ASAN_OPTIONS=quarantine_size_mb=4";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("ASAN_OPTIONS=")) {
      // Appended to the present options, so those are kept; the old entry is skipped so that the
      // variable appears once.
      asan = std::string(text) + ":quarantine_size_mb=4";
      continue;
    }
    environment.emplace_back(text);
  }
  environment.push_back(asan);
  return environment;
}

// One byte more is refused by the route's own count, also when the body
// declares its length: the HTTP layer leaves a streamed body to its route.
TEST(UploadLimits, ALargestFileStreamsInBoundedMemoryAndOneByteMoreIsRefused) {
  ImportWorld world(true, small_quarantine_environment());
  auto& server = world.server;
  auto& file = world.file;
  // With the header this makes 16 lines. The first 15 take 15 x 16,777,217 = 251,658,255 bytes,
  // which leaves 16,777,200 and a LF for the last, just under the line limit.
  constexpr std::size_t turns = 15;
  struct Case {
    std::string name;
    bool one_more;
    bool chunked;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", false, true},
      {"one byte more", true, true},
      {"one byte more with its length declared", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool one_more = c.one_more;
    file.exec("DELETE FROM threads WHERE conversation_import_id IS NOT NULL; DELETE FROM conversation_imports;");
    const auto before = status_kib(server.process().pid(), "VmRSS:");
    vostrek::testing::RawConnection connection(server.port());
    // In the sized case the declared length includes the extra byte, so head and body agree and
    // the refusal is about the size alone.
    connection.send(c.chunked ? chunked_head() : sized_head(file_limit + (one_more ? 1 : 0)));
    const auto send_body = [&](std::string_view bytes) {
      if (c.chunked) {
        send_chunks(connection, bytes);
      } else {
        connection.send(bytes);
      }
    };
    text::Sha256Hasher hash;
    std::thread sender([&] {
      // Lines are made, hashed and sent one at a time, so the test itself does not hold the 256
      // MiB either.
      const bool made = files::generate(turns, line_limit, file_limit, [&](std::string_view line) {
        hash.update(line);
        send_body(line);
      });
      EXPECT_TRUE(made);
      // The extra byte is a lone LF after a finished line. The expected text is the file limit's
      // and not the one for an empty line, so the size has to be counted first.
      if (one_more) send_body("\n");
      if (c.chunked) connection.send("0\r\n\r\n");
    });
    auto answer = connection.receive(300s);
    // The hasher is updated on the sender's thread; joining first makes it sound to finish it
    // here.
    sender.join();
    ASSERT_TRUE(answer);
    // A peak since the process started, so the measured case has to be the first: any upload
    // before it would count towards its peak.
    const auto peak = status_kib(server.process().pid(), "VmHWM:");
    if (one_more) {
      EXPECT_EQ(answer->status, 422);
      EXPECT_EQ(answer->body, invalid_body("conversation export exceeds the V1 file limit"));
      EXPECT_EQ(staged_counts(file), nothing_staged);
      continue;
    }
    ASSERT_EQ(answer->status, 200) << answer->body;
    const auto receipt = nlohmann::json::parse(answer->body);
    EXPECT_EQ(receipt["sourceSha256"], "sha256:" + text::hex_lower(hash.finish()));
    EXPECT_EQ(receipt["turns"].size(), turns);
    ::testing::Test::RecordProperty("resident_growth_kib", std::to_string(peak - before));
    // 64 MiB of growth is a quarter of the file but four times the longest line, so holding a line
    // passes and holding the body fails.
    EXPECT_LT(peak - before, 64U * 1024U) << "resident before " << before << " KiB, peak " << peak << " KiB";
  }
  EXPECT_EQ(server.end_cleanly(), "");
}

// ---- A stalled upload -------------------------------------------------------

// This process's environment with the upload silence shortened.
std::vector<std::string> short_silence_environment(std::string_view milliseconds) {
  auto environment = process::current_environment();
  environment.push_back("VOSTREK_UPLOAD_SILENCE_MS=" + std::string(milliseconds));
  return environment;
}

// A client that stops sending without closing is given up once it has been
// silent for the limit: its staging goes as a cut-off upload's does, and it
// is told so. One that sends slowly, never silent that long, is staged.
TEST(StalledUpload, AClientSilentForTheLimitEndsAsACutOffUploadDoes) {
  // A limit of 800 ms keeps the test short and still leaves room for pauses of half that length in
  // the second part.
  ImportWorld world(true, short_silence_environment("800"));
  auto& server = world.server;
  auto& file = world.file;
  vostrek::testing::RawConnection stalled(server.port());
  stalled.send(chunked_head());
  // Three turns are announced, two are sent and the closing chunk is withheld, so the server is
  // left waiting with rows already staged.
  send_chunks(stalled, files::plain_header(3) + "\n" + files::plain_turn(1) + "\n" + files::plain_turn(2) + "\n");
  const auto answer = stalled.receive(30s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 422);
  EXPECT_EQ(answer->body, invalid_body("could not read conversation import: the client sent nothing for 800 ms"));
  EXPECT_TRUE(stalled.closed_by_server());
  EXPECT_EQ(staged_counts(file), nothing_staged);

  vostrek::testing::RawConnection slow(server.port());
  slow.send(chunked_head());
  // Four pauses of 400 ms, counting the one before the closing chunk, add up to 1,600 ms. That is
  // twice the limit, so the upload passes only if the silence is timed anew after the bytes that
  // arrive.
  for (const auto& line : {files::plain_header(2), files::plain_turn(1), files::plain_turn(2)}) {
    std::this_thread::sleep_for(400ms);
    send_chunks(slow, line + "\n");
  }
  std::this_thread::sleep_for(400ms);
  slow.send("0\r\n\r\n");
  const auto staged = slow.receive(30s);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->status, 200) << staged->body;
  EXPECT_EQ(file.rows("SELECT count(*) FROM imported_turns"), Rows{"2"});
  EXPECT_EQ(server.end_cleanly(), "");
}

// ---- A server killed mid-upload -------------------------------------------

TEST(KilledUpload, TheNextStartRemovesAnImportLeftStaging) {
  // Both cases share the server, which is restarted at the end of each; the clean-up at start-up
  // also empties the tables for the next case.
  ImportWorld world;
  auto& server = world.server;
  auto& file = world.file;
  struct Case {
    std::string name;
    std::string lines;
    std::string turns;
  };
  const std::vector<Case> cases = {
      {"the header and two turns",
       files::plain_header(3) + "\n" + files::plain_turn(1) + "\n" + files::plain_turn(2) + "\n", "2"},
      // Its thread has no interaction yet; the file still opens.
      {"the header alone", files::plain_header(3) + "\n", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vostrek::testing::RawConnection connection(server.port());
    connection.send(chunked_head());
    // No closing chunk follows and the connection stays open, so the server is still inside the
    // upload when it is killed.
    send_chunks(connection, c.lines);
    bool committed = false;
    // There is no answer to wait for, so the rows are polled, with up to 400 x 25 ms = 10 s of
    // sleep.
    for (int tries = 0; tries < 400 && !committed; ++tries) {
      // Both counts have to match, as the import's row can be there before its turns. With the
      // header alone zero turns match at once and the import's row decides.
      committed = file.rows("SELECT count(*) FROM conversation_imports") == Rows{"1"} &&
                  file.rows("SELECT count(*) FROM imported_turns") == Rows{c.turns};
      if (!committed) std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(committed);
    // The digest is known only when the whole body has been read, so a staged row holds "pending"
    // until then.
    EXPECT_EQ(file.rows("SELECT source_sha256,state FROM conversation_imports"), Rows{"pending|staging"});

    // SIGKILL cannot be handled, so the ending process has no chance to tidy up and the rows can
    // go only at the next start.
    server.restart(SIGKILL);
    EXPECT_EQ(staged_counts(file), nothing_staged);
  }
}

}  // namespace import_upload_test
}  // namespace vostrek::app_server::testing
