#pragma once
// Full Unicode case mappings (root locale: no Turkish or Lithuanian rules),
// where one character may grow into several ("ß" upper-cased is "SS").
#include <string>
#include <string_view>

namespace vostrek::text {

// ASCII text takes a fast path without ICU. Ill-formed UTF-8 comes out
// with U+FFFD in place of each ill-formed subpart.
std::string lowercase_full(std::string_view text);
std::string uppercase_full(std::string_view text);

}  // namespace vostrek::text
