/*
 * Turns the body of an error answer into a short message and a diagnostic, falling back to the
 * whole body when it finds no usable error fields.
 */
#include "app_server/runs/answer_texts.h"

#include <string>

#include <nlohmann/json.hpp>

namespace vostrek::app_server::runs {

RunErrorAnswer answer_texts(std::string_view body_text) {
  // With exceptions switched off, malformed JSON gives a discarded value, which is not an object
  // and so drops through to the raw-text fallback.
  const auto body = nlohmann::json::parse(body_text, nullptr, false);
  RunErrorAnswer answer{.diagnostic = {}, .message = "unknown API error"};
  if (body.is_object()) {
    const auto found = body.find("error");
    if (found != body.end() && found->is_string()) {
      answer.message = found->get<std::string>();
      answer.diagnostic = answer.message;
      return answer;
    }
    if (found != body.end() && found->is_object()) {
      // For example, code "busy" and message "later" give "code=busy message=later"; parts that
      // are absent or not strings are skipped.
      for (const char* key : {"code", "path", "message"}) {
        const auto part = found->find(key);
        if (part == found->end() || !part->is_string()) continue;
        if (!answer.diagnostic.empty()) answer.diagnostic += ' ';
        answer.diagnostic += key;
        answer.diagnostic += '=';
        answer.diagnostic += part->get<std::string>();
      }
      if (!answer.diagnostic.empty()) return answer;
    }
  }
  // Compact, whatever spacing a relayed body came with.
  answer.diagnostic = body.is_discarded() ? std::string(body_text) : body.dump();
  return answer;
}

}  // namespace vostrek::app_server::runs
