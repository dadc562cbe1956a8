#pragma once
// A value quoted inside an English message: double quotes around it, a
// backslash before '"' and '\', tab, carriage return, line feed and NUL as
// \t \r \n \0, and every other control, format or separator character but
// the space as \u{hex} (lowercase). Ill-formed UTF-8 bytes are written as
// \xHH.
#include <string>
#include <string_view>

namespace vostrek::text {

std::string quote_value(std::string_view text);

}  // namespace vostrek::text
