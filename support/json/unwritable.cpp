/*
 * Walks a generic value depth first and returns the first thing in it that JSON text cannot carry;
 * a fault found in a nested value passes up unchanged and ends the walk.
 */
#include "support/json/unwritable.h"

#include <nlohmann/json.hpp>

#include "support/text/utf8.h"

namespace vostrek::json {

std::optional<std::string> unwritable_reason(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::string:
      if (!text::is_valid_utf8(value.get_ref<const nlohmann::json::string_t&>())) {
        return std::string("a JSON string is not valid UTF-8");
      }
      return std::nullopt;
    case Type::array:
      for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
        if (auto fault = unwritable_reason(element)) return fault;
      }
      return std::nullopt;
    case Type::object:
      // Members come in the map's ascending name order, and a name is checked before the value
      // under it.
      for (const auto& [name, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!text::is_valid_utf8(name)) return std::string("a JSON member name is not valid UTF-8");
        if (auto fault = unwritable_reason(member)) return fault;
      }
      return std::nullopt;
    case Type::binary:
      return std::string("binary values have no compact JSON text");
    case Type::discarded:
      return std::string("a discarded value has no compact JSON text");
    // Null, booleans and numbers pass, NaN and infinity included.
    default:
      return std::nullopt;
  }
}

}  // namespace vostrek::json
