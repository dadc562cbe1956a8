#pragma once
// The model catalog's stored rows that no constraint holds to: checked when
// the product database opens. Reads only.
#include <expected>

#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Pool;
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::storage::sqlite {

// The first violation found is `IncompatibleSchema` with its fixed text; a
// failed query is `Database`.
[[nodiscard]] std::expected<void, StorageError> validate_catalog_rows(vostrek::sqlite::Session& session);
[[nodiscard]] std::expected<void, StorageError> validate_catalog_rows(const vostrek::sqlite::Pool& pool);

}  // namespace vostrek::app_server::storage::sqlite
