#include "testing/sql_rows.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace vostrek::testing {

// Reals as fmt writes them (shortest round trip), so tables compare exactly.
std::string cell(const sqlite::Row& row, int index) {
  if (row.is_null(index)) return "NULL";
  if (auto value = row.get<std::int64_t>(index)) return std::to_string(*value);
  if (auto value = row.get<std::string>(index)) return *value;
  if (auto value = row.get<double>(index)) return fmt::format("{}", *value);
  return "<blob>";
}

}  // namespace vostrek::testing
