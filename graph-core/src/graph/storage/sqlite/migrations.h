#pragma once
// The graph store's migrations, carried in the program. Versions 1-21 and
// 24-41; there are no 22 and 23. A released text is fixed by its checksum.
#include <vector>

#include "support/sqlite/migration.h"

namespace vostrek::graph::storage {

// Every migration in ascending version order.
const std::vector<sqlite::Migration>& graph_store_migrations();

}  // namespace vostrek::graph::storage
