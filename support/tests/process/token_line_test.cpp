// Token lines read from a stream: the line end dropped, the bounds, and
// nothing read past the line, which the next reader of the stream needs.
#include "support/process/token_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vostrek::process {
namespace token_line_test {

using Kind = TokenLineError::Kind;

// Keeps the bytes that fmemopen reads in place, so text must stay unchanged and alive while file
// is open. Empty input reads from /dev/null, since a zero-sized memory buffer may be refused.
struct Stream {
  explicit Stream(std::string bytes) : text(std::move(bytes)) {
    file = text.empty() ? std::fopen("/dev/null", "r") : fmemopen(text.data(), text.size(), "r");
  }
  ~Stream() { std::fclose(file); }
  std::string text;
  std::FILE* file = nullptr;
};

TEST(TokenLine, TheLineEndIsDroppedAndTheBoundsHold) {
  const std::string base(32, 'k');
  struct Case {
    const char* name;
    std::string input;
    // None means the read must fail with the kind beside it; otherwise kind is not looked at.
    std::optional<std::string> token;
    Kind kind = Kind::read_failed;
  };
  // The bounds below are 32 and 40 bytes, counted once the carriage returns are gone: 31 letters
  // and a \r are 32 bytes but leave 31, too short. In the last row 0xc3 opens a two-byte character
  // that the following k cannot finish.
  const std::vector<Case> cases = {
      {"exactly the least", base + "\n", base},
      {"carriage returns dropped", base + "\r\r\n", base},
      {"blanks kept", " " + base + " \n", " " + base + " "},
      {"one byte short", std::string(31, 'k') + "\n", std::nullopt, Kind::too_short},
      {"short once the carriage returns go", std::string(31, 'k') + "\r\n", std::nullopt, Kind::too_short},
      {"no newline", base, std::nullopt, Kind::not_terminated},
      {"nothing at all", "", std::nullopt, Kind::not_terminated},
      {"over the most", std::string(41, 'k') + "\n", std::nullopt, Kind::too_long},
      {"not UTF-8", "\xc3" + base + "\n", std::nullopt, Kind::read_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream(c.input);
    const auto token = read_token_line(stream.file, 32, 40);
    if (c.token) {
      ASSERT_TRUE(token.has_value());
      EXPECT_EQ(*token, *c.token);
    } else {
      ASSERT_FALSE(token.has_value());
      EXPECT_EQ(token.error().kind, c.kind);
    }
  }
}

TEST(TokenLine, NothingPastTheLineIsConsumed) {
  Stream stream(std::string(32, 'a') + "\n" + std::string(32, 'b') + "\nrest");
  EXPECT_EQ(read_token_line(stream.file, 32), std::string(32, 'a'));
  EXPECT_EQ(read_token_line(stream.file, 32), std::string(32, 'b'));
  char rest[8] = {};
  // Eight bytes are asked for and four remain, so both lines took exactly their 33 bytes; the
  // zeroed buffer leaves the text terminated.
  EXPECT_EQ(std::fread(rest, 1, sizeof rest, stream.file), 4u);
  EXPECT_EQ(std::string(rest), "rest");
}

}  // namespace token_line_test
}  // namespace vostrek::process
