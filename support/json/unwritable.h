#pragma once
// Whether a generic value has a JSON text: a string or member name that is
// not UTF-8, a binary or a discarded value has none, though the generic
// value can hold it. Checked before such a value is stored, so that no
// column holds what no reader reads back.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vostrek::json {

// The first reason in document order, or none when the value is writable.
std::optional<std::string> unwritable_reason(const nlohmann::json& value);

}  // namespace vostrek::json
