#pragma once
// Unicode White_Space: the 25 code points that make a text blank.
#include <string_view>

namespace vostrek::text {

constexpr bool is_white_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Removes leading and trailing white space; ill-formed UTF-8 is not white space.
std::string_view trim_white_space(std::string_view text) noexcept;

// True when nothing is left after trimming; the empty text is blank.
bool is_blank(std::string_view text) noexcept;

}  // namespace vostrek::text
