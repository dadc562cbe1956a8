#pragma once
// The product database's migrations, carried in the program: versions 1 to
// 56, applied in order when the product store opens. A released text is
// fixed by its checksum.
#include <cstdint>
#include <vector>

#include "support/sqlite/migration.h"

namespace vostrek::app_server::storage::sqlite {

// Every migration in ascending version order.
const std::vector<vostrek::sqlite::Migration>& product_migrations();

// The migration of one version; an unknown version is a programming fault
// (std::out_of_range).
const vostrek::sqlite::Migration& product_migration(std::int64_t version);

}  // namespace vostrek::app_server::storage::sqlite
