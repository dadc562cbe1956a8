/*
 * Runs a fixed list of read-only SQL probes against the product database and turns the first one
 * that finds a bad row into an incompatible-schema error. Each probe pairs a query with the text
 * reported for it, so a new rule is one more table entry and the loop stays as it is. The pool
 * overload borrows a connection and hands it to the session overload, which does the checking.
 */
#include "app_server/storage/sqlite/catalog_rows.h"

#include <optional>
#include <string_view>
#include <utility>

#include "app_server/storage/sqlite/columns.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::storage::sqlite {

namespace {

struct RowCheck {
  std::string_view violation;  // answers true when one exists
  std::string_view text;
};

// Table order decides which text is reported when several rules are broken. Stored positions 0, 2
// fail because the second row's place is 1; positions 0, 1, 1 fail because the third row's place
// is 2. IS NOT also catches a NULL position, which a plain <> would let through.
constexpr RowCheck checks[] = {
    {"SELECT EXISTS (SELECT 1 FROM harness_provider_compatibility AS compatibility "
     "WHERE compatibility.all_models = 0 AND ("
     "NOT EXISTS (SELECT 1 FROM harness_model_compatibility AS models "
     "WHERE models.harness_configuration_name = compatibility.harness_configuration_name "
     "AND models.provider_id = compatibility.provider_id) "
     "OR (compatibility.preferred_model_id IS NOT NULL AND NOT EXISTS ("
     "SELECT 1 FROM harness_model_compatibility AS models "
     "WHERE models.harness_configuration_name = compatibility.harness_configuration_name "
     "AND models.provider_id = compatibility.provider_id "
     "AND models.model_id = compatibility.preferred_model_id))))",
     "stored harness model compatibility is empty or excludes its preferred model"},
    {"SELECT EXISTS (SELECT 1 FROM model_family_members GROUP BY family_id HAVING COUNT(*) > 5)",
     "stored model family contains more than five models"},
    // Positions over every family, active and tombstoned, read 0, 1, 2 ...
    {"SELECT EXISTS (SELECT 1 FROM (SELECT position, ROW_NUMBER() OVER (ORDER BY position) - 1 AS place "
     "FROM model_families) WHERE position IS NOT place)",
     "stored model family positions must be contiguous"},
    {"SELECT EXISTS (SELECT 1 FROM interactions WHERE NOT ("
     "(model_provider_id IS NULL AND provider_model_id IS NULL AND model_family_id IS NULL) "
     "OR (model_provider_id IS NOT NULL AND provider_model_id IS NOT NULL AND model_family_id IS NOT NULL "
     "AND model_family_id > 0)))",
     "stored interaction model family, provider, and model ID must be present together"},
};

}  // namespace

std::expected<void, StorageError> validate_catalog_rows(vostrek::sqlite::Session& session) {
  for (const auto& check : checks) {
    auto found = fetch_scalar<std::optional<bool>>(session, check.violation);
    if (!found) return std::unexpected(std::move(found.error()));
    // A missing row and a NULL value both collapse to false, so only an explicit true counts as a
    // violation.
    if (found->value_or(std::nullopt).value_or(false))
      return std::unexpected(StorageError::incompatible_schema(check.text));
  }
  return {};
}

std::expected<void, StorageError> validate_catalog_rows(const vostrek::sqlite::Pool& pool) {
  // The connection stays in this local until every check has returned.
  auto connection = pool.acquire_sync();
  if (!connection) return std::unexpected(StorageError::database(std::move(connection.error())));
  return validate_catalog_rows(*connection);
}

}  // namespace vostrek::app_server::storage::sqlite
