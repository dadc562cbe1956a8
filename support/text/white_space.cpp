/*
 * Trims white space from both ends of UTF-8 text by decoding one scalar at a time, from the front
 * and then from the back. The results are views into the caller's text; nothing is copied.
 */
#include "support/text/white_space.h"

#include "support/text/utf8.h"

namespace vostrek::text {

namespace {

std::string_view trim_front(std::string_view text) noexcept {
  while (!text.empty()) {
    const Utf8Step step = decode_front(text);
    if (!step.scalar || !is_white_space(*step.scalar)) break;
    text.remove_prefix(step.length);
  }
  return text;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  text = trim_front(text);
  while (!text.empty()) {
    const Utf8Step step = decode_back(text);
    if (!step.scalar || !is_white_space(*step.scalar)) break;
    text.remove_suffix(step.length);
  }
  return text;
}

// Stops at the first scalar that is not white space, so long text is rarely read through.
bool is_blank(std::string_view text) noexcept { return trim_front(text).empty(); }

}  // namespace vostrek::text
