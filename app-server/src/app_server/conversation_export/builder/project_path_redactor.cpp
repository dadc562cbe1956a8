/*
 * Finds and replaces the project path, and in share mode home paths and credentials, in text that
 * may disguise them. Plain occurrences are replaced first; what remains is decoded step by step
 * and also examined as rendered markdown. A disguised path costs only the token that hides it
 * where that is enough, otherwise the whole text becomes the placeholder. The constructor prepares
 * the path spellings and their skeletons, which all later tests read.
 */
#include "app_server/conversation_export/builder/project_path_redactor.h"

#include <re2/re2.h>

#include <algorithm>
#include <stdexcept>

#include "app_server/conversation_export/builder/share_secrets.h"
#include "app_server/conversation_export/builder/text_normalisation.h"
#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::conversation_export_service {

namespace {

// Compiled once on first use and kept for the life of the process.
const RE2& share_home_path_regex() {
  static const RE2* regex = [] {
    // Letter case is ignored and a user name must follow, so "/home/" alone does not match. Spaces
    // are allowed, so a match runs on to a line end, a double quote or an angle bracket.
    auto* compiled = new RE2(R"((?i)/(?:Users|home)/[^/\r\n<>"]+(?:/[^\r\n<>"]*)?)"
                             R"(|[A-Z]:\\Users\\[^\\\r\n<>"]+(?:\\[^\r\n<>"]*)?)");
    if (!compiled->ok()) throw std::logic_error("valid home-path redaction regex");
    return compiled;
  }();
  return *regex;
}

// The searched text must not be empty, or the position would never advance. The constructor keeps
// empty paths out of the list. Replacements are not searched again.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t found = text.find(what, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out.append(with);
    at = found + what.size();
  }
  out.append(text.substr(at));
  return out;
}

// Gives the other spelling of a path under macOS's linked directories: "/var/a" becomes
// "/private/var/a" and the reverse. A path outside these prefixes has no alias.
std::optional<std::string> private_alias(std::string_view path) {
  struct Alias {
    std::string_view prefix;
    std::string_view replacement;
  };
  static constexpr Alias aliases[] = {
      {"/private/var/", "/var/"}, {"/var/", "/private/var/"}, {"/private/tmp/", "/tmp/"}, {"/tmp/", "/private/tmp/"}};
  for (const auto& alias : aliases) {
    if (path.starts_with(alias.prefix)) {
      return std::string(alias.replacement) + std::string(path.substr(alias.prefix.size()));
    }
  }
  return std::nullopt;
}

}  // namespace

ProjectPathRedactor::ProjectPathRedactor(std::string_view project_path) {
  // An empty path would be found in every text, so none is stored.
  if (project_path.empty()) return;
  private_paths_.emplace_back(project_path);
  if (auto alias = private_alias(project_path)) private_paths_.push_back(std::move(*alias));
  // Longest first, because "/private/var/a" contains "/var/a": replacing the shorter one first
  // would leave "/private" standing before the placeholder.
  std::stable_sort(private_paths_.begin(), private_paths_.end(),
                   [](const std::string& left, const std::string& right) { return left.size() > right.size(); });
  private_paths_.erase(std::unique(private_paths_.begin(), private_paths_.end()), private_paths_.end());
  for (const auto& path : private_paths_) {
    std::string skeleton = markdown_security_skeleton(path);
    // An empty skeleton would match every candidate.
    if (!skeleton.empty()) path_skeletons_.push_back(std::move(skeleton));
  }
}

bool ProjectPathRedactor::plainly_private(std::string_view text) const {
  for (const auto& path : private_paths_) {
    if (text.find(path) != std::string_view::npos) return true;
  }
  return share_mode_ && RE2::PartialMatch(text, share_home_path_regex());
}

bool ProjectPathRedactor::contains_private_path(std::string_view text) const {
  if (private_paths_.empty() && !share_mode_) return false;
  std::string current(text);
  // Each decoder works on the output of the one before, and the text is tested after every change,
  // so mixed and nested disguises come apart: "%252Fhome" becomes "%2Fhome" in one cycle and
  // "/home" in the next.
  for (int cycle = 0; cycle < 16; ++cycle) {
    if (plainly_private(current)) return true;
    bool changed = false;
    std::string stripped = strip_invisible_code_points(current);
    if (stripped.size() != current.size()) {
      changed = true;
      if (plainly_private(stripped)) return true;
    }
    for (auto* decode : {&decode_html_character_references_once, &percent_decode_once, &decode_css_escapes_once}) {
      auto decoded = decode(stripped);
      if (decoded.changed) {
        changed = true;
        if (plainly_private(decoded.text)) return true;
      }
      stripped = std::move(decoded.text);
    }
    // Nothing changed in a full cycle, so further cycles could reveal nothing new.
    if (!changed) return false;
    current = std::move(stripped);
  }
  // Text that still changes after 16 cycles counts as private, as its final form is unknown.
  return true;
}

bool ProjectPathRedactor::contains_markdown_private_path(std::string_view markdown) const {
  if (private_paths_.empty() && !share_mode_) return false;
  for (const auto& candidate : markdown_candidate_texts(markdown)) {
    if (contains_private_path(candidate)) return true;
    for (const auto& skeleton : path_skeletons_) {
      if (candidate.find(skeleton) != std::string::npos) return true;
    }
  }
  return false;
}

std::string ProjectPathRedactor::text(std::string_view text) const {
  if (private_paths_.empty() && !share_mode_) return std::string(text);
  std::string redacted(text);
  for (const auto& path : private_paths_) redacted = replace_all(redacted, path, project_path_placeholder);
  // Runs after the project path, so a project under a home directory gets the project placeholder
  // and keeps the rest of its path.
  if (share_mode_) RE2::GlobalReplace(&redacted, share_home_path_regex(), std::string(home_path_placeholder));

  const std::string whole(project_path_placeholder);
  std::string result;
  // Plain occurrences are already replaced, so a hit here is one that only decoding reveals.
  if (contains_private_path(redacted)) {
    // The disguise may sit in one token: replace only the tokens that hide it.
    std::string tokens;
    tokens.reserve(redacted.size());
    std::size_t run_start = 0;
    bool run_is_space = false;
    const auto flush = [&](std::size_t end) {
      const std::string_view run = std::string_view(redacted).substr(run_start, end - run_start);
      // Runs of white space are copied as they are, so the spacing between tokens survives.
      if (!run_is_space && contains_private_path(run)) {
        tokens.append(project_path_placeholder);
      } else {
        tokens.append(run);
      }
    };
    const text::Utf8Scalars scalars(redacted);
    for (auto it = scalars.begin(); it != scalars.end(); ++it) {
      const bool space = text::is_white_space(*it);
      if (it.offset() == 0) {
        run_is_space = space;
      } else if (space != run_is_space) {
        flush(it.offset());
        run_start = it.offset();
        run_is_space = space;
      }
    }
    // The last run has no change of kind after it to trigger a flush; an empty text has no run at
    // all.
    if (!redacted.empty()) flush(redacted.size());
    // A path that spans several tokens, such as one with a space in it, or one that appears only
    // once markdown is rendered, escapes the token test. The whole text then gives way to the
    // placeholder.
    if (contains_private_path(tokens) || contains_private_path(markdown_rendered_text(tokens)) ||
        contains_markdown_private_path(tokens)) {
      return whole;
    }
    result = std::move(tokens);
  } else {
    if (contains_private_path(markdown_rendered_text(redacted)) || contains_markdown_private_path(redacted)) {
      return whole;
    }
    result = std::move(redacted);
  }
  // Credentials go last, from text that has passed the path tests; the early returns hold only the
  // placeholder and skip this step.
  if (share_mode_) return redact_share_secrets(result);
  return result;
}

}  // namespace vostrek::app_server::conversation_export_service
