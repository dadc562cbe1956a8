#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_server/conversation_export/builder/share_secrets.h"

namespace share_secrets_test {

using namespace vostrek::app_server::conversation_export_service;

// Made-up credentials of the published forms.
const std::string share_jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx.abcdEFGH";
const std::string share_github = "ghp_abcdefghijklmnopqrst1234";
const std::string share_openai = "sk-abcdefghijklmnop";

std::string share_percent_encoded(std::string text, int levels) {
  // Each level encodes the slash once and then the escape's own sign.
  std::string out = "%2F" + text;
  for (int level = 1; level < levels; ++level) out.insert(1, "25");
  return out;
}

TEST(ShareSecretRedaction, CredentialsInPlainViewAreReplacedWhereTheyStand) {
  struct Case {
    const char* name;
    std::string text;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"nothing to find", "plain words and /a/b paths", "plain words and /a/b paths"},
      {"a PEM block keeps its surroundings",
       "key:\n-----BEGIN PRIVATE KEY-----\nMIIB\nAb==\n-----END PRIVATE KEY-----\ndone",
       "key:\n[redacted-secret]\ndone"},
      {"two PEM blocks, each to its nearest end line",
       "a -----BEGIN X-----1-----END X----- b -----BEGIN RSA KEY 2-----2-----END Y----- c",
       "a [redacted-secret] b [redacted-secret] c"},
      {"a JWT after a space", "token " + share_jwt + " tail", "token [redacted-secret] tail"},
      {"a JWT after a quote", "\"" + share_jwt + "\"", "\"[redacted-secret]\""},
      {"a JWT at the start", share_jwt + " x", "[redacted-secret] x"},
      {"a key after a backtick", "`" + share_github + "`", "`[redacted-secret]`"},
      {"a key after a parenthesis", "(" + share_openai + ")", "([redacted-secret])"},
      {"a key after a hyphen", "x-" + share_github, "x-[redacted-secret]"},
      {"an Anthropic key", "use sk-ant-api03abcdefghij now", "use [redacted-secret] now"},
      {"an AWS key id takes 16 body characters", "id AKIAABCDEFGHIJKLMNOPQRS more", "id [redacted-secret]QRS more"},
      {"a Stripe key of either case", "SK_LIVE_abcdefghijkl1", "[redacted-secret]"},
      {"a Slack token with a second prefix", "xoxe.xoxp-1-abcdefghij", "[redacted-secret]"},
      {"a key as a link's text", "[" + share_openai + "](https://x)", "[[redacted-secret]](https://x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_share_secrets(c.text), c.redacted);
  }
}

TEST(ShareSecretRedaction, HiddenOrBearerCredentialsReplaceTheWholeText) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a bearer credential", "Authorization: Bearer abc.def~+/=="},
      {"the scheme in capitals", "BEARER abc"},
      {"an ordinary sentence with the word", "the bearer of news"},
      {"a longer word ending in it, through the relaxed pattern", "the forbearer listens"},
      {"a bearer credential after a non-ASCII letter, at no boundary, relaxed", "\u00E9bearer token"},
      {"a JWT after a hyphen", "x-" + share_jwt},
      {"a JWT after a letter", "x" + share_jwt},
      {"a key after a letter", "x" + share_github},
      {"a compound word holding a key prefix", "the task-abcdefghijklmnopq list"},
      {"a key split by emphasis", "sk-**abcdefghijklmnop**"},
      {"a key split by a zero-width space", "sk-abcdef\u200Bghijklmnop"},
      {"a key in character references", "sk&#45;abcdefghijklmnop"},
      {"a key in percent escapes", "sk%2Dabcdefghijklmnop"},
      {"a key in CSS escapes", "sk\\2d abcdefghijklmnop"},
      {"a key interrupted by a script element", "sk-abcdef<script>x</script>ghijklmnop"},
      {"one plain and one hidden", share_github + " and sk%2Dabcdefghijklmnop"},
      {"still unfolding after 16 cycles", share_percent_encoded("x", 16)},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(redact_share_secrets(text), "[redacted-secret]");
  }
  // Fifteen levels unfold within the cycles and hold nothing.
  const std::string fifteen = share_percent_encoded("x", 15);
  EXPECT_EQ(redact_share_secrets(fifteen), fifteen);
}

TEST(ShareSecretRedaction, RawAndMarkdownDetection) {
  EXPECT_TRUE(contains_raw_share_secret("a " + share_openai));
  EXPECT_TRUE(contains_raw_share_secret("bearer x"));
  EXPECT_FALSE(contains_raw_share_secret("forbearer x"));
  EXPECT_FALSE(contains_raw_share_secret("sk-short"));
  EXPECT_FALSE(contains_markdown_share_secret("plain [link](https://example.com) text"));
  EXPECT_TRUE(contains_markdown_share_secret("forbearer x"));
  EXPECT_TRUE(contains_markdown_share_secret("![img](" + share_github + ")"));
}

}  // namespace share_secrets_test
