#pragma once
// A record as a generic value (members come out sorted when the value is
// written with write_value).
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/json/record.h"

namespace vostrek::json {

namespace detail {
nlohmann::json value_from_written(std::string_view text);
}  // namespace detail

template <class T>
nlohmann::json to_value(const T& value) {
  return detail::value_from_written(write_text(value));
}

}  // namespace vostrek::json
