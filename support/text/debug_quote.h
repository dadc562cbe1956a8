#pragma once
// A text quoted the way Rust's `{:?}` prints a str, for messages that must
// match the other program's wording byte for byte.
#include <string>
#include <string_view>

namespace vostrek::text {

// Wraps `text` in double quotes, escaping '"', '\\', \t, \r, \n and \0 with a
// backslash and every non-printable or grapheme-extending character as
// \u{hex}; the single quote and printable characters stay raw. Ill-formed
// UTF-8 bytes, which a Rust str cannot hold, are written as \xHH.
std::string debug_quote(std::string_view text);
void append_debug_quote(std::string& out, std::string_view text);

}  // namespace vostrek::text
