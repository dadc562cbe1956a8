/*
 * Refuses a value that has no JSON text before the writer is called, so the writer runs only on
 * values it can put into a column.
 */
#include "app_server/storage/sqlite/json_columns.h"

#include <nlohmann/json.hpp>

#include "support/json/compact.h"
#include "support/json/unwritable.h"

namespace vostrek::app_server::storage::sqlite {

std::expected<std::string, StorageError> encode_json_column(const nlohmann::json& value) {
  if (auto fault = json::unwritable_reason(value)) return std::unexpected(StorageError::serialization(*fault));
  return json::write_value(value);
}

}  // namespace vostrek::app_server::storage::sqlite
