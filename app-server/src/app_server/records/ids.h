#pragma once
// Row ids of the product records that messages name: positive 64-bit
// integers shown as plain decimals, so "interaction " + id reads
// "interaction 42".
#include <compare>
#include <cstdint>
#include <string>

namespace vostrek::app_server::product {

struct InteractionId {
  std::int64_t value = 0;

  std::string to_string() const { return std::to_string(value); }

  friend auto operator<=>(const InteractionId&, const InteractionId&) = default;
};

}  // namespace vostrek::app_server::product
