/*
 * Pins the JSONL form of a conversation export, from single records up to a whole file. The first
 * tests cover the header and turn records, then the line reader with its tag, error texts and size
 * limit, then splitting and writing files. After these come the checks for ids and strings, the
 * exact spelling of strings and numbers, and the debug form. The closing test reads a stored file,
 * writes it back and compares the bytes. The shared strings hold record members without braces, so
 * that a case can add a tag or a member at either end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app_server/conversation_export/header.h"
#include "app_server/conversation_export/record_stream.h"
#include "app_server/conversation_export/turn.h"
#include "conversation_export/conformance.h"

namespace record_stream_test {

namespace json = vostrek::json;
using conformance::Case;
using conformance::expect_cases;
using namespace vostrek::app_server::conversation_export;

// These strings build on one another during static initialization, which follows the order of
// definition, so each has to stay below the ones it uses.
const std::string producer =
    R"({"desktopVersion":"1.0","buildCommit":"abc","platform":"linux","architecture":"x86_64"})";
const std::string conversation =
    R"({"id":"conversation:1","title":"T","createdAt":"2026-01-01","harnessConfigurationName":"h","permissionProfileId":"p"})";
// Has neither opening nor closing brace. The optional lists are left out, as the writer does when
// they are empty.
const std::string header_members = R"("exportVersion":1,"exportedAt":"2026-01-02","producer":)" + producer +
                                   R"(,"conversation":)" + conversation + R"(,"turns":[{"id":"turn:1","sequence":1}])";
const std::string header = "{" + header_members + "}";
const std::string completion = R"({"status":"failed","permissionProfileId":"p"})";
// Stops before acceptedView, which may be absent on reading. The writer always adds it, as null
// when unset, so expected outputs append `,"acceptedView":null`.
const std::string turn_members =
    R"("id":"turn:1","sequence":1,"createdAt":"2026-01-01","text":"Hi","origin":{"kind":"user"},"completion":)" +
    completion;
const std::string turn = "{" + turn_members + R"(,"acceptedView":null})";

// Turns both results into one string: the error text, or "ok: " and the record written again. A
// comparison thus covers the reader and the writer together.
std::string read_line_text(std::string_view line, std::size_t number = 1) {
  const auto read = read_export_line(line, number);
  if (!read) return read.error().text();
  return "ok: " + write_export_line(*read);
}

// Opened in binary mode because text mode may translate line ends on some platforms, and the tests
// compare carriage returns and line feeds byte for byte. A file that cannot be opened records a
// failure with its name and yields an empty string.
std::string file_bytes(const std::string& name) {
  std::ifstream in(std::filesystem::path(VOSTREK_EXPORT_DATA) / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Empty visualAssetContents, invocations and boundInputs are left out when written, so an empty
// list and a missing one give the same text; null is refused for the latter two. `turns` is
// required but may be empty.
TEST(ConversationExportHeader, ReadsAndWritesTheHeaderForm) {
  const std::string contents = R"({"digestSha256":"ab","mediaType":"image/png","byteLength":1,"contentBase64":"AA=="})";
  // Reading checks form and not meaning: exportVersion 5 and turn sequence 0 pass. Unknown members
  // are dropped on the header and inside the producer, and so is a null projectName. Errors in
  // nested parts carry the path to the spot, such as turns[0].sequence.
  expect_cases<ConversationExportHeader>({
      {header, "ok"},
      {"{" + header_members + R"(,"visualAssetContents":[],"invocations":[],"boundInputs":[],"future":{"a":1}})",
       "ok: " + header},
      {"{" + header_members + R"(,"visualAssetContents":[)" + contents + "]}", "ok"},
      {"{" + header_members + R"(,"invocations":null})", "error: invocations: invalid type: null, expected a sequence"},
      {"{" + header_members + R"(,"boundInputs":null})", "error: boundInputs: invalid type: null, expected a sequence"},
      {R"({"exportVersion":1,"exportVersion":1})", "error: duplicate field `exportVersion`"},
      {R"({"exportVersion":5,"exportedAt":"x","producer":)" + producer + R"(,"conversation":)" + conversation +
           R"(,"turns":[]})",
       "ok"},
      {R"({"exportVersion":-1})", "error: exportVersion: invalid value: integer `-1`, expected u32"},
      {R"({"exportVersion":1.5})", "error: exportVersion: invalid type: floating point `1.5`, expected u32"},
      {R"({"exportVersion":1,"exportedAt":"x","producer":)" + producer + R"(,"conversation":)" + conversation + "}",
       "error: missing field `turns`"},
      {R"({"exportVersion":1,"exportedAt":"x","producer":{"desktopVersion":"1","buildCommit":"b","platform":"","architecture":"a","x":1},"conversation":{"id":"c","title":"t","createdAt":"c","projectName":null,"harnessConfigurationName":"h","permissionProfileId":"p"},"turns":[{"id":"turn:1","sequence":0}]})",
       R"(ok: {"exportVersion":1,"exportedAt":"x","producer":{"desktopVersion":"1","buildCommit":"b","platform":"","architecture":"a"},"conversation":{"id":"c","title":"t","createdAt":"c","harnessConfigurationName":"h","permissionProfileId":"p"},"turns":[{"id":"turn:1","sequence":0}]})"},
      {R"({"exportVersion":1,"exportedAt":"x","producer":)" + producer + R"(,"conversation":)" + conversation +
           R"(,"turns":[{"id":"turn:1","sequence":-1}]})",
       "error: turns[0].sequence: invalid value: integer `-1`, expected u32"},
      {R"({"exportVersion":1,"exportedAt":"x","producer":)" + producer + R"(,"conversation":{"id":"c","title":null}})",
       "error: conversation.title: invalid type: null, expected a string"},
  });
}

TEST(ConversationExportTurn, ReadsAndWritesTheTurnForm) {
  // A sequence written as 1e3 is a floating point number and is refused, with the value shown as
  // 1000.0. Here too, null is not an empty list. An action origin uses snake case names such as
  // source_action_id, unlike the camel case around it, and an error deep in the completion carries
  // its full path.
  expect_cases<ConversationExportTurn>({
      {turn, "ok"},
      {"{" + turn_members + R"(,"interactionNodeId":null,"contexts":[],"submittedInputs":[],"x":[1,2]})",
       "ok: " + turn},
      {"{" + turn_members + R"(,"contexts":null})", "error: contexts: invalid type: null, expected a sequence"},
      {"{" + turn_members + R"(,"submittedInputs":null})",
       "error: submittedInputs: invalid type: null, expected a sequence"},
      {R"({"id":"turn:1","sequence":1.5})", "error: sequence: invalid type: floating point `1.5`, expected u32"},
      {R"({"id":"turn:1","sequence":1e3})", "error: sequence: invalid type: floating point `1000.0`, expected u32"},
      {R"({"id":"turn:1","sequence":-2})", "error: sequence: invalid value: integer `-2`, expected u32"},
      {R"({"id":"turn:1","sequence":4294967296})",
       "error: sequence: invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"turn:1","id":"turn:1"})", "error: duplicate field `id`"},
      {R"({"sequence":1,"createdAt":"c"})", "error: missing field `id`"},
      {R"([1])", "error: invalid type: sequence, expected struct ConversationExportTurn"},
      {R"({"origin":{"kind":"action","source_turn_id":"turn:1"}})", "error: origin: missing field `source_action_id`"},
      {R"({"completion":{"status":"accepted","permissionProfileId":"p","admittedModelPlan":{"schemaVersion":1}}})",
       "error: completion.admittedModelPlan.schemaVersion: present model plan schemaVersion must be 2; historical v1 "
       "omits the field"},
  });
}

// The tag may stand first, in the middle or last, so the kind of record may be known only once the
// whole object has been read. The writer always puts it first. White space after the object is
// allowed.
TEST(ReadExportLine, ReadsTaggedRecordsWithTheTagAnywhere) {
  EXPECT_EQ(read_line_text(R"({"recordType":"header",)" + header_members + "}"),
            R"(ok: {"recordType":"header",)" + header_members + "}");
  EXPECT_EQ(read_line_text("{" + header_members + R"(,"recordType":"header"})"),
            R"(ok: {"recordType":"header",)" + header_members + "}");
  EXPECT_EQ(
      read_line_text(
          R"({"byteLength":1,"recordType":"visualAssetContent","digestSha256":"ab","mediaType":"image/png","contentBase64":"AA=="})"),
      R"(ok: {"recordType":"visualAssetContent","digestSha256":"ab","mediaType":"image/png","byteLength":1,"contentBase64":"AA=="})");
  EXPECT_EQ(read_line_text("{" + turn_members + R"(,"recordType":"turn"} )"),
            R"(ok: {"recordType":"turn",)" + turn_members + R"(,"acceptedView":null})");
}

TEST(ReadExportLine, GivesTheTextsOfEveryFailure) {
  const std::string prefix = "invalid JSONL record on line 1: ";
  // Columns count bytes from 1. Errors about the tag point at the closing brace:
  // `{"recordType":"Header",` is 23 bytes, so with the members and the brace the column is their
  // size plus 24. Other errors point at the spot itself, as with the stray `x`, or the last letter
  // of the null after `"contexts":`, which is 21 + 16 = 37 bytes plus the turn members. A byte
  // order mark is not skipped, and an array fails at column 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"recordType":"Header",)" + header_members + "}",
       prefix + "unknown variant `Header`, expected one of `header`, `visualAssetContent`, `turn` at line 1 column " +
           std::to_string(header_members.size() + 24)},
      {R"({"recordType":1,)" + header_members + "}",
       prefix + "invalid type: integer `1`, expected variant identifier at line 1 column " +
           std::to_string(header_members.size() + 17)},
      {R"({"recordType":"header","recordType":"header"})", prefix + "duplicate field `recordType` at line 1 column 45"},
      {"{" + header_members + "}",
       prefix + "missing field `recordType` at line 1 column " + std::to_string(header_members.size() + 2)},
      {R"({"recordType":"header"})", prefix + "missing field `exportVersion` at line 1 column 23"},
      {R"({"recordType":"turn",)" + turn_members + "} x",
       prefix + "trailing characters at line 1 column " + std::to_string(turn_members.size() + 24)},
      {R"([])", prefix + "invalid type: sequence, expected internally tagged enum ConversationExportRecord at line 1 "
                         "column 0"},
      {"\xEF\xBB\xBF{}", prefix + "expected value at line 1 column 1"},
      {R"({"recordType":"turn","text":")"
       "\xC3\x28"
       R"("})",
       prefix + "text: invalid unicode code point at line 1 column 32"},
      {R"({"recordType":"turn",)" + turn_members + R"(,"contexts":null})",
       prefix + "contexts: invalid type: null, expected a sequence at line 1 column " +
           std::to_string(turn_members.size() + 37)},
  };
  // The line is printed on a mismatch because the rows share one prefix and are hard to tell apart
  // by the text alone.
  for (const auto& [line, text] : cases) EXPECT_EQ(read_line_text(line), text) << line;
  // Emptiness is checked before parsing and has its own text, without a column.
  EXPECT_EQ(read_line_text("", 3), "JSONL line 3 is empty");
}

TEST(ReadExportLine, HoldsLinesToTheLimitAfterTheirCarriageReturn) {
  // A turn line padded with spaces inside its text to exactly the limit.
  const std::string head = R"({"recordType":"turn","id":"turn:1","sequence":1,"createdAt":"c","text":")";
  // acceptedView is left out, which the reader allows, so head and tail are the whole fixed part
  // of the line.
  const std::string tail = R"(","origin":{"kind":"user"},"completion":)" + completion + "}";
  // The padding is inside the text string, so it is part of the value and no white space that a
  // parser could skip.
  const std::string at_limit = head + std::string(export_line_limit - head.size() - tail.size(), ' ') + tail;
  // Spells out the limit as 2 to the power of 24, so a change of the constant fails here and not
  // just in the message below.
  ASSERT_EQ(at_limit.size(), 16'777'216U);
  const auto read = read_export_line(at_limit, 1);
  // The streamed message is evaluated only on failure, so error() is not called on a good result.
  ASSERT_TRUE(read) << read.error().text();
  // Index 2 is the turn alternative. The length shows that the padded text arrived whole.
  EXPECT_EQ(std::get<2>(*read)->text.size(), export_line_limit - head.size() - tail.size());
  // The one byte too many is a trailing space, which would be valid JSON; the size alone refuses
  // the line.
  EXPECT_EQ(read_line_text(at_limit + " "), "JSONL line 1 exceeds the V1 16777216-byte line limit");
  // A file line of the limit plus its CR plus its LF is within the limit.
  const auto file = read_export_file(at_limit + "\r\n");
  // The terminators do not count: the line is 16777216 bytes once CR and LF are gone.
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->size(), 1U);
}

TEST(ReadExportFile, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
  const std::string header_line = R"({"recordType":"header",)" + header_members + "}";
  const std::string turn_line = R"({"recordType":"turn",)" + turn_members + R"(,"acceptedView":null})";
  // The closing line feed ends the last line and does not begin an empty third one, hence two
  // records.
  const auto plain = read_export_file(header_line + "\n" + turn_line + "\n");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->size(), 2U);
  // Mixes the cases: the first line ends in CR LF, the last has no terminator at all.
  const auto crlf = read_export_file(header_line + "\r\n" + turn_line);
  ASSERT_TRUE(crlf) << crlf.error().text();
  EXPECT_EQ(*crlf, *plain);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "JSONL line 1 is empty"},
      {header_line + "\n" + turn_line + "\n\n" + turn_line, "JSONL line 3 is empty"},
      {header_line + "\n\r\n", "JSONL line 2 is empty"},
      {header_line + "\n\xEF\xBB\xBF" + turn_line, "invalid JSONL record on line 2: expected value at line 1 column 1"},
  };
  for (const auto& [bytes, text] : refused) {
    const auto read = read_export_file(bytes);
    ASSERT_FALSE(read) << bytes;
    EXPECT_EQ(read.error().text(), text);
  }
}

TEST(WriteExportFile, WritesEveryLineWithItsLineFeedWithinTheLimits) {
  // Records are made by reading, so the turn gets no acceptedView from its input and the writer
  // fills it in.
  const auto header_record = read_export_line(R"({"recordType":"header",)" + header_members + "}", 1);
  const auto turn_record = read_export_line(R"({"recordType":"turn",)" + turn_members + "}", 2);
  ASSERT_TRUE(header_record && turn_record);
  // Copies the records out of their results, so this must come after the assertion above.
  const std::vector<ConversationExportRecord> records = {*header_record, *turn_record};
  const std::string header_line = write_export_line(records[0]);
  const std::string turn_line = write_export_line(records[1]);
  const auto written = write_export_file(records);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, header_line + "\n" + turn_line + "\n");

  // Lengths without the line feed: the line limit covers the record alone, while the file limit
  // counts the line feeds too. Both limits are inclusive, so exact sizes pass.
  const std::size_t longest = std::max(header_line.size(), turn_line.size());
  EXPECT_TRUE(write_export_file(records, {.line = longest, .file = written->size()}));
  // One byte below the size of the turn line, so at least that line is too long.
  const auto line_over = write_export_file(records, {.line = turn_line.size() - 1, .file = export_file_limit});
  ASSERT_FALSE(line_over);
  EXPECT_EQ(line_over.error(),
            ExportReadError{ExportLineTooLarge{header_line.size() > turn_line.size() - 1 ? 1U : 2U}});
  // One byte below the full size, with a line limit that both lines keep, so the file limit is
  // what fails.
  const auto file_over = write_export_file(records, {.line = export_line_limit, .file = written->size() - 1});
  ASSERT_FALSE(file_over);
  // The text names the fixed format limit, 2 to the power of 28, even though a smaller one was
  // passed in.
  EXPECT_EQ(file_over.error().text(), "conversation export exceeds the V1 268435456-byte file limit");
}

TEST(RequireId, AcceptsAuthorityFreePortableIdsOnly) {
  // "turn:" takes 5 of the 128 bytes allowed for the whole id, leaving 123. One more letter makes
  // 129 and is refused.
  const std::string long_local(128 - 5, 'a');
  // After the prefix, dots, hyphens, underscores, letters and digits pass. A second colon, a
  // slash, a space or a non-ASCII letter does not, nor does an empty local part. The prefix has to
  // match the wanted kind exactly, case included.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"turn:12", true},
      {"turn:a.b-c_d", true},
      {"turn:" + long_local, true},
      {"turn:" + long_local + "b", false},
      {"turn:", false},
      {"turn:1:2", false},
      {"turn:1/2", false},
      {"Turn:1", false},
      {"turn:\xC3\xA9", false},
      {"turn", false},
      {"node:1", false},
      {"", false},
      {"turn:a b", false},
  };
  for (const auto& [id, passes] : cases) {
    // The path is used for the message, and a valid id of another kind, `node:1`, fails with the
    // same text as a malformed one.
    const auto checked = require_id(id, "turn", "header.turns[0].id");
    EXPECT_EQ(checked.has_value(), passes) << id;
    if (!checked) {
      EXPECT_EQ(checked.error().text(),
                "portable_id_invalid at header.turns[0].id: Expected an authority-free turn:<local-id> identifier.");
    }
  }
}

TEST(RequireString, RefusesBlankAndOverlongTexts) {
  EXPECT_TRUE(require_string("x", "p"));
  // Exactly 2 to the power of 22 bytes pass; the table below has the same string with one byte
  // more.
  EXPECT_TRUE(require_string(std::string(4'194'304, 'a'), "p"));
  // Text made up of white space counts as empty, and that includes Unicode spaces: the third row
  // is an em space followed by a no-break space. The size is measured in UTF-8 bytes, not
  // characters.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "string_empty at a.b: Value must not be empty."},
      {" \n\t\r ", "string_empty at a.b: Value must not be empty."},
      {"\xE2\x80\x83\xC2\xA0", "string_empty at a.b: Value must not be empty."},
      {std::string(4'194'305, 'a'), "string_too_large at a.b: String exceeds 4194304 UTF-8 bytes."},
  };
  for (const auto& [text, error] : refused) {
    const auto checked = require_string(text, "a.b");
    ASSERT_FALSE(checked) << text.size();
    EXPECT_EQ(checked.error().text(), error);
  }
  const ExportValidationError error("turn_sequence_invalid", "header.turns[1].sequence", "Turn sequence must be 2.");
  EXPECT_EQ(error.text(), "turn_sequence_invalid at header.turns[1].sequence: Turn sequence must be 2.");
  // Wrapped in the general read error, a validation error keeps its text without any prefix.
  EXPECT_EQ(ExportReadError{error}.text(), error.text());
}

// Fingerprints depend on the bytes, so another spelling of the same string, though equally valid
// JSON, would be a change.
TEST(ConversationExportRecord, WritesStringsInTheCompactFormThatFingerprintsUse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"a/b", R"("a/b")"},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x8C\xB1", "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x8C\xB1\""},
  };
  for (const auto& [text, written] : cases) {
    ConversationExportTurn record;
    record.text = text;
    const std::string line = json::write_text(record);
    // Includes the quotes and the colon, so `contexts` cannot match. The members before it are
    // default values, which makes the first match the right one.
    const std::string key = R"("text":)";
    const std::size_t at = line.find(key) + key.size();
    // Compares as many bytes as the expected string has, its closing quote included, and ignores
    // the rest of the line.
    EXPECT_EQ(line.substr(at, written.size()), written);
    const auto read = json::read_text<ConversationExportTurn>(line);
    ASSERT_TRUE(read) << read.error().with_path();
    EXPECT_EQ(read->text, text);
  }
  // Doubles take their shortest form that reads back the same: a whole number keeps its .0, and
  // exponents have neither a plus sign nor padding, so 1e21 and not 1e+21.
  ExportLayerLayout layout{.version = 1, .placements = {{"node:1", 1.0, 0.1}, {"node:2", 1e-7, 1e21}}};
  EXPECT_EQ(
      json::write_text(layout),
      R"({"version":1,"placements":[{"nodeId":"node:1","x":1.0,"y":0.1},{"nodeId":"node:2","x":1e-7,"y":1e21}]})");
}

TEST(ConversationExportRecord, DebugFormNamesTheVariant) {
  ConversationExportTurn turn_record;
  turn_record.id = "turn:1";
  // The variant name wraps the record's own debug form. The start and end are checked by length,
  // 44 and 21 characters, so a changed expectation needs a changed count.
  const std::string text = debug(ConversationExportRecord{turn_record});
  EXPECT_EQ(text.substr(0, 44), R"(Turn(ConversationExportTurn { id: "turn:1", )");
  EXPECT_EQ(text.substr(text.size() - 21), "acceptedView: None })");
  EXPECT_EQ(
      debug(ConversationExportRecord{ExportVisualAssetContent{"ab", "image/png", 1, "AA=="}}),
      R"(VisualAssetContent(ExportVisualAssetContent { digestSha256: "ab", mediaType: "image/png", byteLength: 1, contentBase64: "AA==" }))");
}

TEST(ConversationExportFile, TheHandWrittenFileReadsLineByLineAndWritesBackByteForByte) {
  const std::string bytes = file_bytes("conversation.jsonl");
  const auto records = read_export_file(bytes);
  ASSERT_TRUE(records) << records.error().text();
  // Needed before the at() calls below, which would throw on a shorter list.
  ASSERT_EQ(records->size(), 6U);
  // The variant index tells the kind: 0 for the header, 1 for visual asset content, 2 for a turn.
  EXPECT_EQ(records->at(0).index(), 0U);
  EXPECT_EQ(records->at(1).index(), 1U);
  EXPECT_EQ(records->at(2).index(), 1U);
  EXPECT_EQ(records->at(5).index(), 2U);
  const auto written = write_export_file(*records);
  ASSERT_TRUE(written);
  // Holds only while the stored file is in the writer's own form: its member order, its spelling
  // of strings and a line feed after the last record.
  EXPECT_EQ(*written, bytes);

  const auto crlf = read_export_file(file_bytes("conversation.crlf.jsonl"));
  ASSERT_TRUE(crlf) << crlf.error().text();
  // The two lists come from separate reads, so equality has to compare the contents of the records
  // and not where they are stored.
  EXPECT_EQ(*crlf, *records);

  // Copies are deep: a changed copy leaves the original alone.
  std::vector<ConversationExportRecord> copy = *records;
  // Records are reached through a pointer-like holder, so a shallow copy would change the original
  // as well. at(0) needs the stored header to have at least one invocation.
  std::get<0>(copy[0])->invocations.at(0).source.label = "changed";
  EXPECT_NE(copy, *records);
  // Writing the original again proves that the change did not reach it, which the comparison above
  // also relies on.
  EXPECT_EQ(write_export_file(*records).value(), bytes);
}

}  // namespace record_stream_test
