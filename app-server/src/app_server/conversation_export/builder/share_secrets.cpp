/*
 * Finds credentials by regular expression and takes them out of a text. Redaction first replaces
 * what the strict patterns match, then tests the result again as rendered Markdown, as candidate
 * texts and after repeated decoding; a hit in these later tests gives up the whole text for the
 * placeholder. Strict patterns ask for a boundary before the credential, relaxed ones do not. The
 * compiled patterns are the only shared state, built on first use.
 */
#include "app_server/conversation_export/builder/share_secrets.h"

#include <re2/re2.h>

#include <stdexcept>
#include <optional>
#include <string>

#include "app_server/conversation_export/builder/text_normalisation.h"
#include "support/text/utf8.h"

namespace vostrek::app_server::conversation_export_service {

namespace {

constexpr std::string_view jwt_body = R"(eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,})";
constexpr std::string_view provider_forms =
    R"(sk-(?:ant-)?[A-Za-z0-9_-]{12,}|gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,})"
    R"(|xox[a-z](?:\.xox[a-z])?-[A-Za-z0-9-]{10,}|AKIA[A-Za-z0-9]{16}|ASIA[A-Za-z0-9]{16})"
    R"(|AIza[A-Za-z0-9_-]{20,}|npm_[A-Za-z0-9]{20,}|hf_[A-Za-z0-9]{20,}|(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{12,})";

// Callers keep the result in a function-local static, so a pattern is compiled once. A pattern
// that RE2 rejects throws on first use, not at program start.
const RE2& compiled(const std::string& pattern, const char* fault) {
  // Leaked on purpose: shared by every thread until the process ends.
  const RE2* regex = new RE2(pattern);
  if (!regex->ok()) throw std::logic_error(fault);
  return *regex;
}

// The lazy middle part ends a match at the nearest END line, so two blocks in one text are
// replaced separately and the words between them stay.
const RE2& pem_secret_regex() {
  static const RE2& regex =
      compiled(R"(-----BEGIN [A-Z0-9 ]+-----(?s:.*?)-----END [A-Z0-9 ]+-----)", "valid PEM redaction regex");
  return regex;
}

// The bearer pattern without its leading word boundary: RE2's \b is ASCII
// only, so the boundary is checked in code (`bearer_at_boundary`).
const RE2& relaxed_bearer_secret_regex() {
  static const RE2& regex = compiled("(?i)bearer" + std::string(unicode_white_space_class) + R"(+[A-Za-z0-9._~+/-]+=*)",
                                     "valid relaxed bearer redaction regex");
  return regex;
}

// Group 1 holds the character before the token, or nothing at the start of the text. The
// replacement must write it back as \1, or the `=` of `t=eyJ...` would be lost.
const RE2& jwt_secret_regex() {
  static const RE2& regex = compiled("(^|[^A-Za-z0-9_-])(" + std::string(jwt_body) + ")", "valid JWT redaction regex");
  return regex;
}

// Serves the candidate texts, where dropped punctuation can glue a token to the word before it. A
// strict pattern would then miss the token for lack of a boundary.
const RE2& relaxed_jwt_secret_regex() {
  static const RE2& regex = compiled(std::string(jwt_body), "valid relaxed JWT redaction regex");
  return regex;
}

// Unlike in the JWT pattern, a hyphen counts as a boundary here, so a key that follows `a-` is
// matched. Group 1 has to be written back too.
const RE2& provider_secret_regex() {
  static const RE2& regex =
      compiled("(?i)(^|[^A-Za-z0-9_])(" + std::string(provider_forms) + ")", "valid provider secret redaction regex");
  return regex;
}

const RE2& relaxed_provider_secret_regex() {
  static const RE2& regex =
      compiled("(?i)(?:" + std::string(provider_forms) + ")", "valid relaxed provider secret redaction regex");
  return regex;
}

// A Unicode word boundary before `at`, where a word character (the scheme
// name's first letter) stands.
bool bearer_at_boundary(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const auto before = text::decode_back(text.substr(0, at));
  return !before.scalar || !is_unicode_word_character(*before.scalar);
}

// The leftmost bearer credential at a word boundary, from `from`: its start
// and length.
std::optional<std::pair<std::size_t, std::size_t>> find_bearer(std::string_view text, std::size_t from) {
  re2::StringPiece match;
  while (from <= text.size() && relaxed_bearer_secret_regex().Match(re2::StringPiece(text.data(), text.size()), from,
                                                                    text.size(), RE2::UNANCHORED, &match, 1)) {
    const auto start = static_cast<std::size_t>(match.data() - text.data());
    if (bearer_at_boundary(text, start)) return std::pair{start, match.size()};
    // Going on one byte later, not after the match, keeps overlapping credentials in reach. In
    // `forbearer bearer abc` the first match is `bearer bearer` at 3, which fails the boundary
    // test; the search from 4 then finds `bearer abc` at 10.
    from = start + 1;
  }
  return std::nullopt;
}

// Searches the original text throughout, so the boundary test after a replacement still sees the
// character that really stood there.
std::string replace_bearers(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (const auto found = find_bearer(text, at)) {
    out.append(text.substr(at, found->first - at));
    out.append("Bearer [redacted-secret]");
    at = found->first + found->second;
  }
  out.append(text.substr(at));
  return out;
}

bool hidden_credential(std::string_view text) {
  return contains_raw_share_secret(text) || contains_raw_share_secret(markdown_rendered_text(text)) ||
         contains_markdown_share_secret(text);
}

}  // namespace

bool contains_raw_share_secret(std::string_view text) {
  return RE2::PartialMatch(text, pem_secret_regex()) || find_bearer(text, 0).has_value() ||
         RE2::PartialMatch(text, jwt_secret_regex()) || RE2::PartialMatch(text, provider_secret_regex());
}

bool contains_markdown_share_secret(std::string_view markdown) {
  for (const auto& candidate : markdown_candidate_texts(markdown)) {
    if (RE2::PartialMatch(candidate, pem_secret_regex()) ||
        RE2::PartialMatch(candidate, relaxed_bearer_secret_regex()) ||
        RE2::PartialMatch(candidate, relaxed_jwt_secret_regex()) ||
        RE2::PartialMatch(candidate, relaxed_provider_secret_regex())) {
      return true;
    }
  }
  return false;
}

std::string redact_share_secrets(std::string_view text) {
  std::string visible(text);
  RE2::GlobalReplace(&visible, pem_secret_regex(), "[redacted-secret]");
  visible = replace_bearers(visible);
  RE2::GlobalReplace(&visible, jwt_secret_regex(), R"(\1[redacted-secret])");
  RE2::GlobalReplace(&visible, provider_secret_regex(), R"(\1[redacted-secret])");

  const std::string whole(redacted_secret_placeholder);
  if (contains_raw_share_secret(markdown_rendered_text(visible)) || contains_markdown_share_secret(visible)) {
    return whole;
  }
  std::string current = visible;
  // One cycle strips invisible code points and then feeds each decoder the output of the one
  // before: `&#37;41` becomes `%41` and then `A` in a single cycle. Nested escapes of one kind
  // need more cycles, as `%2541` does.
  for (int cycle = 0; cycle < 16; ++cycle) {
    bool changed = false;
    std::string stripped = strip_invisible_code_points(current);
    if (stripped.size() != current.size()) {
      changed = true;
      if (hidden_credential(stripped)) return whole;
    }
    for (auto* decode : {&decode_html_character_references_once, &percent_decode_once, &decode_css_escapes_once}) {
      auto decoded = decode(stripped);
      if (decoded.changed) {
        changed = true;
        if (hidden_credential(decoded.text)) return whole;
      }
      stripped = std::move(decoded.text);
    }
    // A full cycle without change means nothing is left to unfold. The undecoded `visible` is
    // returned, so harmless escapes reach the export as they were written.
    if (!changed) return visible;
    current = std::move(stripped);
  }
  // A text still changing after 16 cycles has not been examined to its end, so it is given up
  // whole.
  return whole;
}

}  // namespace vostrek::app_server::conversation_export_service
