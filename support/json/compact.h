#pragma once
// Compact JSON text: no white space; in strings only '"' and '\' escaped with
// a backslash, \b \t \n \f \r, other controls as \u00xx (lowercase hex), every
// other character (solidus and non-ASCII included) raw UTF-8.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vostrek::json {

// Appends `text` as a quoted JSON string. `text` must be valid UTF-8.
void append_string(std::string& out, std::string_view text);

// Writes a generic value: object members in ascending byte order of their
// names at every depth, numbers through the shared formatter.
void append_value(std::string& out, const nlohmann::json& value);
std::string write_value(const nlohmann::json& value);

}  // namespace vostrek::json
