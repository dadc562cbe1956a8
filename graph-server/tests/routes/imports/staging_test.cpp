// The three staging routes of a conversation import from outside: what each
// stores, the refusals in their order with exact answers, and the body read
// before the token.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/control_call.h"
#include "fixtures/running_server.h"
#include "fixtures/store_file.h"
#include "support/text/base64.h"
#include "support/text/digest.h"

namespace vostrek::graph_server {
namespace routes_imports_staging_test {

using namespace std::chrono_literals;
using testing::control_call;

constexpr std::string_view stages = "/api/control/conversation-import-stages";

// The id goes into the path exactly as given, without percent-encoding. A caller whose id holds a
// blank therefore passes "with%20space", and a case can also send a sequence that decodes to no
// valid text, such as "%FF".
std::string turns_of(std::string_view import_id) { return fmt::format("{}/{}/turns", stages, import_id); }
std::string contents_of(std::string_view import_id) {
  return fmt::format("{}/{}/visual-asset-contents", stages, import_id);
}

// Success has this same body on all three routes, so what was kept can be seen only by reading the
// tables back.
const std::string staged = R"({"staged":true})";

// The optional rest is spliced in after createdAt and must bring its own leading comma:
// ,"projectId":4 becomes the fifth member. Nothing is JSON-escaped, so an id holding a quote would
// break the body.
std::string stage(std::string_view import_id, std::int64_t thread, std::string_view rest = "") {
  return fmt::format(R"({{"importId":"{}","sourceSha256":"src","threadId":{},"createdAt":"2026-01-02T03:04:05Z"{}}})",
                     import_id, thread, rest);
}

// The text is fixed, so rows built from this differ by turn id and position. As in stage, rest has
// to begin with a comma.
std::string turn(std::string_view id, std::string_view rest = "") {
  return fmt::format(R"({{"sourceTurnId":"{}","text":"hello"{}}})", id, rest);
}

// The arguments are numbered because all three appear twice, once in the issue and once on the
// error itself. For code x, path p and message m the answer is
// {"error":{"code":"x","issues":[{"code":"x","message":"m","path":"p"}],"message":"m","path":"p"}}.
std::string finding(std::string_view code, std::string_view path, std::string_view message) {
  return fmt::format(R"({{"error":{{"code":"{0}","issues":[{{"code":"{0}","message":"{2}","path":"{1}"}}],)"
                     R"("message":"{2}","path":"{1}"}}}})",
                     code, path, message);
}

// The shorter envelope without issues or a path serves the 401, 403 and 500 answers here; a
// refusal of one member's value answers 422 through finding.
std::string error(std::string_view code, std::string_view message) {
  return fmt::format(R"({{"error":{{"code":"{}","message":"{}"}}}})", code, message);
}

// A body that parses but does not fit the expected shape is answered with plain text, not the
// error envelope. Cases using this text set prefix, so whatever follows the expected beginning is
// left open.
const std::string reader_prefix = "Failed to deserialize the JSON body into the target type: ";

// Cases of one table run in order against one server and one store, so a case may depend on what
// an earlier one stored. Moving a row can change the answer of a later one.
struct Case {
  std::string name;
  std::string target;
  std::string body;
  int status;
  std::string answer;
  // Compare only the answer's beginning (texts of the database layer).
  bool prefix = false;
};

void expect_answers(const testing::RunningServer& server, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = control_call(server, "POST", c.target, c.body);
    // Without an answer there is nothing to compare, so the remaining cases are skipped. The
    // assertion leaves this helper only: the calling test goes on to its row checks, which may
    // then fail as a consequence.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    if (c.prefix) {
      EXPECT_TRUE(answer->body.starts_with(c.answer)) << answer->body;
    } else {
      EXPECT_EQ(answer->body, c.answer);
    }
  }
}

// One asset's body from its bytes; the parts may be overridden to break it.
struct Asset {
  std::string bytes;
  // With png as the default, an asset given by its bytes alone claims to be a png whatever those
  // bytes are.
  std::string media_type = "image/png";

  // Digest, length and text all come from the same bytes, so when a case changes just the media
  // type, that claim is the one thing wrong with the body.
  std::string body() const { return body_with(text::base64_encode(bytes)); }
  // Digest, length and media type still describe the real bytes while the text is replaced, which
  // leaves the base64 form as the sole fault.
  std::string body_with(std::string_view base64) const {
    return body_as(base64, text::sha256_hex(bytes), media_type, bytes.size());
  }
  // Nothing is derived or checked here, so a case can make any one of the four claims disagree
  // with the others.
  static std::string body_as(std::string_view base64, std::string_view digest, std::string_view media,
                             std::size_t length) {
    return fmt::format(R"({{"digestSha256":"{}","mediaType":"{}","byteLength":{},"contentBase64":"{}"}})", digest,
                       media, length, base64);
  }
};

// Eight bytes with no zero among them, so building the string from a plain literal keeps the whole
// signature. The byte counts expected further down rely on this length.
const std::string png_signature = "\x89PNG\r\n\x1a\n";
const std::string jpeg_signature = "\xFF\xD8\xFF\xE0";

std::string upper(std::string text) {
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Each test starts its own server. The tests all begin an import named import-a on thread 10,
// which would be refused as taken if they shared a store.
class ImportStaging : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::RunningServer::start();
    // Port 0 means the server did not come up, and its stderr is added to tell why. A fatal
    // failure here skips the test body, but TearDown still runs.
    ASSERT_NE(server_.port, 0) << server_.process->read_stderr_to_end(1s);
  }

  void TearDown() override {
    // This covers a start that left no process behind, since TearDown runs after a failed SetUp as
    // well.
    if (!server_.process) return;
    // Closing stdin is the only stop signal given here, so it has to come before the wait. The
    // exit status then makes a crash during the test fail even when all answers were right.
    server_.process->close_stdin();
    EXPECT_EQ(server_.process->wait(), (testing::ExitStatus{0, std::nullopt}));
  }

  // The store is read directly while the server is still running. Columns come back joined by "|",
  // and an SQL null reads as NULL.
  std::vector<std::string> rows(std::string_view sql) const { return testing::read_rows(server_.database(), sql); }

  testing::RunningServer server_;
};

// Four cases succeed, on threads 10, 12, 13 and 14, and the closing query expects exactly those
// rows. A refusal that had stored something on thread 11 or 15 would show up there as an extra
// row.
TEST_F(ImportStaging, BeginStoresTheStageAndRefusesIdentitiesInOrder) {
  // Thread 30 already holds a graph node.
  testing::write_sql(server_.database(),
                     "INSERT INTO nodes(thread_id,kind,icon,title,detail,state) "
                     "VALUES (30,'user-interaction','user','t','d','accepted')");
  const std::string path(stages);
  const std::string blank = error("internal", "graph engine failed: graph import identity is empty");
  // A repeated id and a repeated thread share one message, so each case repeats one of the two and
  // keeps the other free: import-a comes with unused thread 11, import-b with used thread 10.
  const std::string taken = error("forbidden", "graph import identity already exists");
  // The order of checks shows where a request breaks two rules at once: the reserved thread comes
  // with an empty id and still gets the thread's 422. In the digest case the raw string holds JSON
  // escapes, so the server receives an em space and a tab and treats the two as blank.
  expect_answers(
      server_,
      {
          {"first stage", path, stage("import-a", 10), 200, staged},
          {"reserved thread, before the blank identity", path, stage("", 9223372036854775807), 422,
           finding("reserved_personal_presentation_thread", "threadId",
                   "The personal-presentation profile thread cannot be used for conversation import.")},
          {"import id of spaces", path, stage("   ", 11), 500, blank},
          {"source digest of Unicode white space", path,
           R"({"importId":"b","sourceSha256":"\u2003\t","threadId":11,"createdAt":"t"})", 500, blank},
          {"repeated import id", path, stage("import-a", 11), 403, taken},
          {"repeated thread", path, stage("import-b", 10), 403, taken},
          {"thread with graph rows", path, stage("import-c", 30), 403,
           error("forbidden", "graph import thread already holds graph records")},
          {"an id with spaces around it", path, stage(" a ", 12), 200, staged},
          {"the bare id is another stage", path, stage("a", 13), 200, staged},
          {"lists stored compactly, members sorted", path,
           stage("import-d", 14,
                 R"(,"projectId":4,"inertInvocations":[1, "x", {"b":1,"a":{"d":2,"c":1}}],)"
                 R"("standaloneInputs":[{"id":"i","sourceNodeId":"n","kind":"input","label":"L","variant":"chip",)"
                 R"("extra":1}],"unlisted":true)"),
           200, staged},
          {"project 0", path, stage("import-e", 15, R"(,"projectId":0)"), 422,
           reader_prefix + "projectId: ProjectId must be a positive integer", true},
      });
  // Ids keep their outer blanks, and absent lists are stored as []. In the inert invocations
  // member names are sorted at every depth while array order stays. A standalone input instead has
  // a fixed member order, with null for what was absent and the extra member dropped.
  EXPECT_EQ(rows("SELECT import_id,source_sha256,project_id,thread_id,created_at,inert_invocations_json,"
                 "standalone_inputs_json FROM graph_imports ORDER BY thread_id"),
            (std::vector<std::string>{
                "import-a|src|NULL|10|2026-01-02T03:04:05Z|[]|[]",
                " a |src|NULL|12|2026-01-02T03:04:05Z|[]|[]",
                "a|src|NULL|13|2026-01-02T03:04:05Z|[]|[]",
                R"(import-d|src|4|14|2026-01-02T03:04:05Z|[1,"x",{"a":{"c":1,"d":2},"b":1}]|)"
                R"([{"id":"i","sourceNodeId":"n","sourceLayerId":null,"kind":"input","relation":null,"label":"L",)"
                R"("variant":"chip","icon":null,"description":null,"targetLayerId":null,"interactionText":null,)"
                R"("input":null}])",
            }));
}

// Positions count from 0 within each import. In import-a, turn:1 to turn:3 take 0 to 2, the
// repeated turn:1 and the unreadable turn:5 are refused, and turn:4 gets 3, which shows that
// neither refusal left a gap.
TEST_F(ImportStaging, TurnsTakeTheNextPositionAndARepeatedTurnTakesNone) {
  ASSERT_EQ(control_call(server_, "POST", stages, stage("import-a", 10))->status, 200);
  ASSERT_EQ(control_call(server_, "POST", stages, stage("with space", 11))->status, 200);
  expect_answers(
      server_,
      {
          {"never begun", turns_of("import-z"), turn("turn:1"), 500,
           error("internal", "graph engine failed: graph import stage does not exist")},
          {"first", turns_of("import-a"), turn("turn:1", R"(,"origin":{"kind":"user"},"contexts":[])"), 200, staged},
          {"second", turns_of("import-a"), turn("turn:2"), 200, staged},
          {"third", turns_of("import-a"), turn("turn:3"), 200, staged},
          {"repeats the first", turns_of("import-a"), turn("turn:1"), 500,
           R"({"error":{"code":"internal","message":"graph storage failed: )", true},
          {"unreadable", turns_of("import-a"), turn("turn:5", R"(,"contexts":null)"), 422,
           reader_prefix + "contexts: invalid type: null, expected a sequence", true},
          {"fourth", turns_of("import-a"), turn("turn:4"), 200, staged},
          {"percent-encoded import id", turns_of("with%20space"), turn("turn:1"), 200, staged},
          {"over the default body limit, its unlisted member dropped", turns_of("with%20space"),
           turn("turn:2", R"(,"origin":")" + std::string(3 * 1024 * 1024, 'o') + R"(")"), 200, staged},
      });
  // The stored turn is rebuilt from what was read: origin and the empty contexts are gone, and
  // acceptedView is added as null. The second import is stored under its decoded id, with a real
  // blank.
  EXPECT_EQ(
      rows("SELECT import_id,position,source_turn_id,turn_json FROM graph_import_turns ORDER BY import_id,position"),
      (std::vector<std::string>{
          R"(import-a|0|turn:1|{"sourceTurnId":"turn:1","text":"hello","acceptedView":null})",
          R"(import-a|1|turn:2|{"sourceTurnId":"turn:2","text":"hello","acceptedView":null})",
          R"(import-a|2|turn:3|{"sourceTurnId":"turn:3","text":"hello","acceptedView":null})",
          R"(import-a|3|turn:4|{"sourceTurnId":"turn:4","text":"hello","acceptedView":null})",
          R"(with space|0|turn:1|{"sourceTurnId":"turn:1","text":"hello","acceptedView":null})",
          R"(with space|1|turn:2|{"sourceTurnId":"turn:2","text":"hello","acceptedView":null})",
      }));

  // The byte FF cannot occur in UTF-8, so the path itself is refused although the turn is
  // readable. Only the status is compared.
  const auto not_utf8 = control_call(server_, "POST", turns_of("%FF"), turn("turn:9"));
  ASSERT_TRUE(not_utf8);
  EXPECT_EQ(not_utf8->status, 400);
}

// Two refusals are told apart: text that is not canonical base64 is reported at contentBase64, and
// everything the decoded bytes fail to live up to is reported at content.
TEST_F(ImportStaging, AssetContentsMustBeCanonicalBoundedAndWhatTheyClaim) {
  ASSERT_EQ(control_call(server_, "POST", stages, stage("import-a", 10))->status, 200);
  const std::string target = contents_of("import-a");
  const std::string not_base64 =
      finding("import_asset_content_invalid", "contentBase64", "Imported content must be canonical base64.");
  // One answer covers size, digest, length and media type, so it does not tell which check failed.
  // A case proves its point only if the rest of its body is right.
  const std::string mismatch = finding("import_asset_content_invalid", "content",
                                       "Imported content must match its bounded supported-media digest and length.");

  // The stored lengths expected below come from here: 8 + 6 = 14 bytes for the png, 4 + 4 = 8 for
  // the jpeg, and 47 for the svg, of which six precede the tag.
  const Asset png{png_signature + "pixels"};
  const Asset jpeg{jpeg_signature + "jfif", "image/jpeg"};
  const Asset svg{"\xEF\xBB\xBF \n\t<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"};
  // The signature counts towards the bound, so this asset is exactly 8 MiB and the next is one
  // byte more. Both encode to 11184812 characters, so the length of the text cannot separate them,
  // and both bodies stay below the 17 MiB request limit.
  const Asset largest{png_signature + std::string(8388608 - png_signature.size(), 'x')};
  const Asset too_large{png_signature + std::string(8388609 - png_signature.size(), 'y')};
  // Ten bytes: the text ends in "==", and the character before the padding
  // carries four unused low bits.
  const Asset padded{png_signature + "ab"};
  const std::string padded_text = text::base64_encode(padded.bytes);
  ASSERT_TRUE(padded_text.ends_with("=="));
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string loose_bits = padded_text;
  const std::size_t last = loose_bits.find('=') - 1;
  // The last byte is "b", 0x62, so the text ends in "Yg==". "g" has index 32 and becomes "h", 33,
  // which a lenient decoder would still read as the same byte. With the low four bits zero the
  // index is at most 48, so adding one stays inside the alphabet.
  loose_bits[last] = alphabet[alphabet.find(loose_bits[last]) + 1];
  const std::string digest = text::sha256_hex(png.bytes);
  const std::string base64 = text::base64_encode(png.bytes);

  // In the line feed case "\\n" is a JSON escape, so the request stays valid JSON and the decoded
  // text ends in a real line feed. The url-safe text would be two well-formed bytes in its own
  // alphabet. Empty text passes as base64, and fails later even though its digest and length
  // agree.
  expect_answers(
      server_,
      {
          {"png", target, png.body(), 200, staged},
          {"jpeg", target, jpeg.body(), 200, staged},
          {"svg after a byte order mark and white space", target, svg.body(), 200, staged},
          {"the largest", target, largest.body(), 200, staged},
          {"the same digest again", target, png.body(), 500,
           R"({"error":{"code":"internal","message":"graph storage failed: )", true},
          {"a stage never begun", contents_of("import-z"), png.body(), 500,
           R"({"error":{"code":"internal","message":"graph storage failed: )", true},
          {"no padding", target, padded.body_with(padded_text.substr(0, padded_text.find('='))), 422, not_base64},
          {"unused bits set", target, padded.body_with(loose_bits), 422, not_base64},
          {"a line feed after it", target, padded.body_with(padded_text + "\\n"), 422, not_base64},
          {"white space inside", target, padded.body_with(padded_text.substr(0, 4) + " " + padded_text.substr(4)), 422,
           not_base64},
          {"url-safe alphabet", target, Asset::body_as("-_8=", digest, "image/png", 2), 422, not_base64},
          {"empty", target, Asset::body_as("", text::sha256_hex(""), "image/png", 0), 422, mismatch},
          {"one byte beyond the bound", target, too_large.body(), 422, mismatch},
          {"length differs", target, Asset::body_as(base64, digest, "image/png", png.bytes.size() + 1), 422, mismatch},
          {"upper-case digest", target, Asset::body_as(base64, upper(digest), "image/png", png.bytes.size()), 422,
           mismatch},
          {"prefixed digest", target, Asset::body_as(base64, "sha256:" + digest, "image/png", png.bytes.size()), 422,
           mismatch},
          {"another file's digest", target,
           Asset::body_as(base64, text::sha256_hex(jpeg.bytes), "image/png", png.bytes.size()), 422, mismatch},
          {"media type in other letter case", target, Asset::body_as(base64, digest, "image/PNG", png.bytes.size()),
           422, mismatch},
          {"media type with parameters", target,
           Asset::body_as(base64, digest, "image/png; charset=binary", png.bytes.size()), 422, mismatch},
          {"unsupported media type", target, Asset{png.bytes, "image/gif"}.body(), 422, mismatch},
          {"jpeg bytes labelled png", target, Asset{jpeg.bytes, "image/png"}.body(), 422, mismatch},
          {"png bytes labelled jpeg", target, Asset{png.bytes + "2", "image/jpeg"}.body(), 422, mismatch},
          {"png bytes labelled svg", target, Asset{png.bytes + "3", "image/svg+xml"}.body(), 422, mismatch},
          {"svg text without a tag", target, Asset{" svg", "image/svg+xml"}.body(), 422, mismatch},
          {"a single byte labelled png", target, Asset{std::string(1, '\x01')}.body(), 422, mismatch},
          {"an unknown member", target,
           R"({"digestSha256":"d","mediaType":"image/png","byteLength":1,"contentBase64":"AQ==","kind":"x"})", 422,
           reader_prefix + "unknown field `kind`", true},
          {"negative length", target,
           R"({"digestSha256":"d","mediaType":"image/png","byteLength":-1,"contentBase64":"AQ=="})", 422,
           reader_prefix + "byteLength: invalid value: integer `-1`, expected u64", true},
      });
  // Ordering by length makes the rows predictable. The second length is measured on the stored
  // content, and the leading bytes show that it is kept decoded, with the svg's byte order mark
  // and blank in place.
  EXPECT_EQ(rows("SELECT media_type,byte_length,length(content),hex(substr(content,1,4)) FROM "
                 "graph_import_asset_contents ORDER BY byte_length"),
            (std::vector<std::string>{
                "image/jpeg|8|8|FFD8FFE0",
                "image/png|14|14|89504E47",
                "image/svg+xml|47|47|EFBBBF20",
                "image/png|8388608|8388608|89504E47",
            }));
  // The png is the sole asset of 14 bytes, so its length selects it.
  EXPECT_EQ(rows("SELECT digest_sha256 FROM graph_import_asset_contents WHERE byte_length=14"),
            (std::vector<std::string>{digest}));
}

// One stage is begun first, so the turn and content targets exist and a refusal cannot be blamed
// on a missing import.
TEST_F(ImportStaging, AnUnreadableRequestIsRefusedForItsBodyWhateverItsToken) {
  ASSERT_EQ(control_call(server_, "POST", stages, stage("import-a", 10))->status, 200);
  const std::vector<std::string> json = {"Content-Type: application/json"};
  const std::vector<std::string> wrong = {"Content-Type: application/json", "Authorization: Bearer wrong"};
  const std::string unauthorized = error("unauthorized", "A valid bearer token is required.");
  struct Request {
    std::string name;
    std::string target;
    std::vector<std::string> headers;
    std::string body;
    int status;
  };
  // Unreadable bodies get 400, 413, 415 or 422 despite a missing or wrong token; the three
  // readable ones reach the token check and get 401. The oversized id and text fill the limits
  // alone, 2097152 and 17825792 bytes, so the JSON around them pushes the body over.
  const std::vector<Request> requests = {
      {"malformed stage, no token", std::string(stages), json, "{", 400},
      {"malformed turn, no token", turns_of("import-a"), json, R"({"sourceTurnId":)", 400},
      {"malformed content, no token", contents_of("import-a"), json, R"({"digestSha256":)", 400},
      {"wrong shape, wrong token", turns_of("import-a"), wrong, R"({"sourceTurnId":1})", 422},
      {"no content type, no token", turns_of("import-a"), {}, turn("turn:1"), 415},
      // The stage keeps the default limit; turns and contents take 17 MiB.
      {"stage over 2 MiB, no token", std::string(stages), json, stage(std::string(2097152, 'i'), 12), 413},
      {"turn over 17 MiB, no token", turns_of("import-a"), json, turn(std::string(17825792, 't')), 413},
      {"readable stage, no token", std::string(stages), json, stage("import-b", 11), 401},
      {"readable turn, wrong token", turns_of("import-a"), wrong, turn("turn:1"), 401},
      {"readable content, no token", contents_of("import-a"), json, Asset{png_signature}.body(), 401},
  };
  for (const Request& r : requests) {
    SCOPED_TRACE(r.name);
    // The request is sent with its own headers because control_call would supply the valid token.
    const auto answer = server_.request("POST", r.target, r.headers, r.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, r.status) << answer->body;
    // The token refusal has one exact body on all routes; for the other statuses the text is just
    // printed on failure.
    if (r.status == 401) {
      EXPECT_EQ(answer->body, unauthorized);
    }
  }
  // The one row is the stage begun at the top. Even the readable requests left nothing behind.
  EXPECT_EQ(testing::read_integer(server_.database(), "SELECT count(*) FROM graph_imports"), 1);
  EXPECT_EQ(testing::read_integer(server_.database(), "SELECT count(*) FROM graph_import_turns"), 0);
  EXPECT_EQ(testing::read_integer(server_.database(), "SELECT count(*) FROM graph_import_asset_contents"), 0);
}

}  // namespace routes_imports_staging_test
}  // namespace vostrek::graph_server
