#pragma once
// The compact text of a JSON value for a column, for the store modules
// that take a value still being built (an output, a receipt) rather than a
// shared one. A value that has no JSON text (a string that is not UTF-8, a
// binary value) is Serialization with the writer's message, so no column
// is left that no reader takes.
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app_server/storage/storage_error.h"

namespace vostrek::app_server::storage::sqlite {

[[nodiscard]] std::expected<std::string, StorageError> encode_json_column(const nlohmann::json& value);

}  // namespace vostrek::app_server::storage::sqlite
