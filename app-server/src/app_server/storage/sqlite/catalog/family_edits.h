#pragma once
// The user's changes to model families: a new custom family, a changed
// family, the removal of a custom family (a tombstone: rows and members
// stay, the name is freed) and the order of the active families. Each runs
// on the caller's write session and never begins, commits or rolls back;
// the decisive conditions are checked again here, inside the write, since
// the service's own checks read before it. Refusals are Catalog; a family
// that is gone meanwhile answers false or none.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_server/records/catalog/catalog_ids.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::product {
struct ModelFamilyMember;
}

namespace vostrek::app_server::storage::sqlite::catalog {

// Inserts an active custom family of revision 1 after every family,
// writes its members and compacts the order; the new family's id. A lost
// race on the active-name index is model_family_name_duplicate.
[[nodiscard]] std::expected<product::ModelFamilyId, StorageError> create_model_family_on(
    vostrek::sqlite::Session& session, std::string_view name, std::span<const product::ModelFamilyMember> members,
    bool enabled);

struct FamilyChange {
  product::ModelFamilyId id;
  // Custom families only; none keeps the stored name.
  std::optional<std::string> name;
  // None when the membership stays.
  std::optional<std::span<const product::ModelFamilyMember>> members;
  bool enabled = true;
};

// False when the family is no longer active. Disabling the default family
// is default_family_disable_blocked. The revision grows by one when the
// enabled flag or the membership changes.
[[nodiscard]] std::expected<bool, StorageError> update_model_family_on(vostrek::sqlite::Session& session,
                                                                       const FamilyChange& change);

// Tombstones an active custom family that is not the default (removal time
// in whole seconds), then compacts the order; false when nothing matched.
[[nodiscard]] std::expected<bool, StorageError> delete_model_family_on(vostrek::sqlite::Session& session,
                                                                       product::ModelFamilyId id);

// `ids` must name every active family exactly once
// (model_family_order_invalid); they take 0 .. N-1 in that order.
[[nodiscard]] std::expected<void, StorageError> reorder_model_families_on(vostrek::sqlite::Session& session,
                                                                          std::span<const product::ModelFamilyId> ids);

// A unique-index refusal on the active family names, as the catalog names it.
[[nodiscard]] StorageError family_name_conflict_or(StorageError error);

}  // namespace vostrek::app_server::storage::sqlite::catalog
