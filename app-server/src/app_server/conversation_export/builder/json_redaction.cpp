/*
 * Decides whether a JSON value may go into an export by testing its strings one at a time, run
 * together, and as the text that its components' html shows. The matching itself is left to
 * ProjectPathRedactor and redact_share_secrets, and the value is never changed. The path test
 * comes first and the credential test builds on it, so a package with both is reported as
 * "private-path".
 */
#include "app_server/conversation_export/builder/json_redaction.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/conversation_export/builder/project_path_redactor.h"
#include "app_server/conversation_export/builder/share_secrets.h"
#include "app_server/conversation_export/builder/text_normalisation.h"

namespace vostrek::app_server::conversation_export_service {

namespace {

// Drops everything from a '<' to the next '>', so "a<b>c</b>" appends "ac". Nothing is put where a
// tag stood, nor between calls, so text split by markup or over two components comes out joined.
// An unclosed '<' drops the rest of that html.
void append_html_text(std::string_view html, std::string& out) {
  bool in_tag = false;
  for (const char c : html) {
    if (in_tag) {
      if (c == '>') in_tag = false;
    } else if (c == '<') {
      in_tag = true;
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

bool json_contains_private_project_path(const nlohmann::json& value, const ProjectPathRedactor& redactor) {
  if (value.is_string()) return redactor.contains_private_path(value.get_ref<const std::string&>());
  if (value.is_array() || value.is_object()) {
    for (const auto& member : value) {
      if (json_contains_private_project_path(member, redactor)) return true;
    }
  }
  return false;
}

void collect_json_strings(const nlohmann::json& value, std::string& out) {
  if (value.is_string()) {
    // No separator goes between strings, so a path split over two neighbouring members reads whole
    // in the result.
    out += value.get_ref<const std::string&>();
  } else if (value.is_array() || value.is_object()) {
    for (const auto& member : value) collect_json_strings(member, out);
  }
}

std::string authored_detail_rendered_text(const nlohmann::json& value) {
  std::string rendered;
  if (!value.is_object()) return rendered;
  const auto components = value.find("components");
  if (components == value.end() || !components->is_array()) return rendered;
  for (const auto& component : *components) {
    if (!component.is_object()) continue;
    const auto html = component.find("html");
    if (html == component.end() || !html->is_string() || html->get_ref<const std::string&>().empty()) continue;
    append_html_text(html->get_ref<const std::string&>(), rendered);
  }
  // Each pass undoes one level of escaping, so "&amp;lt;" becomes "&lt;" and then "<". Tags are
  // already gone by now, so a decoded '<' stays as text. The limit of 16 bounds the work on deeply
  // nested input.
  for (int pass = 0; pass < 16; ++pass) {
    auto decoded = decode_html_character_references_once(rendered);
    if (!decoded.changed) break;
    rendered = std::move(decoded.text);
  }
  return rendered;
}

bool contains_private_path_json(const ProjectPathRedactor& redactor, const nlohmann::json& value) {
  if (json_contains_private_project_path(value, redactor)) return true;
  // With no path to look for and share mode off, the redactor answers false for every text, so the
  // joined copy need not be built.
  if (redactor.private_paths().empty() && !redactor.share_mode()) return false;
  std::string joined;
  collect_json_strings(value, joined);
  if (redactor.contains_private_path(joined)) return true;
  return redactor.contains_private_path(authored_detail_rendered_text(value));
}

bool contains_sensitive_json(const ProjectPathRedactor& redactor, const nlohmann::json& value) {
  if (contains_private_path_json(redactor, value)) return true;
  if (!redactor.share_mode()) return false;
  std::string joined;
  collect_json_strings(value, joined);
  // The credential test is by comparison: a text that redaction alters held something to redact.
  if (redact_share_secrets(joined) != joined) return true;
  const std::string rendered = authored_detail_rendered_text(value);
  return redact_share_secrets(rendered) != rendered;
}

std::optional<std::string_view> authored_detail_omission(const ProjectPathRedactor& redactor,
                                                         const nlohmann::json& package) {
  if (!redactor.share_mode()) {
    // Outside share mode each string is tested only by itself, without the joined and rendered
    // forms.
    if (json_contains_private_project_path(package, redactor)) return "private-path";
    return std::nullopt;
  }
  if (contains_private_path_json(redactor, package)) return "private-path";
  // The path test inside this call has just failed, so a hit here can only come from a credential.
  if (contains_sensitive_json(redactor, package)) return "sensitive-data";
  return std::nullopt;
}

}  // namespace vostrek::app_server::conversation_export_service
