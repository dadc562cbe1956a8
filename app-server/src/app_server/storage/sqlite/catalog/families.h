#pragma once
// Model families in the catalog tables: reading one with its members,
// keeping a provider's managed family in step with its catalog, writing
// members, renumbering the family order, tombstoning and the recovery state
// of a managed family whose provider has no eligible model.
//
// Every function runs on the session its caller passes: inside the caller's
// write transaction for the writers, which never begin, commit or roll back,
// so a failure leaves the caller's transaction to be rolled back whole.
// Failed statements are Database; broken stored rows IncompatibleSchema;
// unreadable `roles_json` Serialization; catalog refusals Catalog.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/records/catalog/catalog_ids.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Row;
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::product {
struct CatalogModelSnapshot;
struct FamilyModelSetup;
struct FamilyPolicyReference;
struct ModelFamily;
struct ModelFamilyMember;
struct ProviderCatalogSnapshot;
struct SystemFamilySnapshot;
struct UnavailableReason;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::storage::sqlite::catalog {

// The family with its members in stored position order, whatever its
// lifecycle state; none when no row has the id. The managed columns must be
// all set or all NULL ("managed family policy identity is partially
// populated").
[[nodiscard]] std::expected<std::optional<product::ModelFamily>, StorageError> load_family(
    vostrek::sqlite::Session& session, product::ModelFamilyId id);

// Creates or refreshes the family that `policy` derives for the snapshot's
// provider: `family` carries the derived name and model ids in order (its
// key is not read; the stored key is made here). Retires the provider's
// legacy and superseded families, restores an earlier family of the same
// policy and version instead of making a second one, keeps an orchestrator
// that left the catalog, names the family uniquely among active families,
// renumbers the order and, when `move_defaults`, moves the defaults to it.
// Returns the family's id.
[[nodiscard]] std::expected<product::ModelFamilyId, StorageError> replace_system_family(
    vostrek::sqlite::Session& session, const product::ProviderCatalogSnapshot& snapshot,
    const product::SystemFamilySnapshot& family, const product::FamilyPolicyReference& policy, bool move_defaults);

// Replaces the family's member rows by `members`, numbered 0, 1, 2 ... in
// list order (the members' own positions are not read).
[[nodiscard]] std::expected<void, StorageError> replace_family_members(
    vostrek::sqlite::Session& session, product::ModelFamilyId id, std::span<const product::ModelFamilyMember> members);

// Active families at 0 .. N-1 in their stored order, tombstoned ones after.
[[nodiscard]] std::expected<void, StorageError> compact_family_positions(vostrek::sqlite::Session& session);

// `active_ids` must name every active family once (the caller checks it);
// they take 0 .. N-1 in that order, the tombstoned families follow in their
// previous order.
[[nodiscard]] std::expected<void, StorageError> rewrite_family_positions(
    vostrek::sqlite::Session& session, std::span<const product::ModelFamilyId> active_ids);

enum class ManagedTombstone {
  // The provider's refresh found nothing eligible: the families keep their
  // enabled flag and wait for model setup.
  no_eligible_models,
  // The provider is gone: every family managed for it is disabled and no
  // longer waits.
  outright,
};

// Tombstones the provider's active managed families, then compacts the order.
[[nodiscard]] std::expected<void, StorageError> tombstone_managed_provider_families(vostrek::sqlite::Session& session,
                                                                                    std::string_view provider_id,
                                                                                    ManagedTombstone mode);

// The reason a family in the recovery state shows; none for any other family.
[[nodiscard]] std::expected<std::optional<product::UnavailableReason>, StorageError> family_recovery_on(
    vostrek::sqlite::Session& session, product::ModelFamilyId id);

// True when one of the family's orchestrator members passes the selection
// check on the harness; only a failure of reading the members is an error.
[[nodiscard]] std::expected<bool, StorageError> family_resolves_on(vostrek::sqlite::Session& session,
                                                                   std::string_view harness_id,
                                                                   product::ModelFamilyId id);

// One stored member row as the refresh compares it.
struct StoredMemberRow {
  std::string provider_id;
  std::string model_id;
  std::string roles_json;

  friend bool operator==(const StoredMemberRow&, const StoredMemberRow&) = default;
};

// When the stored orchestrator (first row with that role; rows whose roles
// do not parse are skipped) is no longer visible and available in `models`,
// puts it back in front of `members` as the sole orchestrator, keeping at
// most five members renumbered from 0.
void retain_unavailable_managed_orchestrator(std::vector<product::ModelFamilyMember>& members,
                                             std::span<const StoredMemberRow> stored,
                                             std::span<const product::CatalogModelSnapshot> models);

// provider id, ":", policy id, "@", version in decimal.
std::string managed_system_key(std::string_view provider_id, std::string_view policy_id, std::uint32_t version);

// Candidate `n` (from 1) of a managed family's name: the derived name, then
// its first 80 - |" (n)"| characters, trimmed at the end, with " (n)".
std::string family_name_candidate(std::string_view derived, std::uint64_t n);

// The first candidate that no active family other than `excluded` holds,
// compared without case; Catalog "model_family_name_exhausted" past the
// last counter value.
[[nodiscard]] std::expected<std::string, StorageError> unique_family_name(
    vostrek::sqlite::Session& session, std::string_view derived, std::optional<product::ModelFamilyId> excluded);

// The recovery state over `model_families f` joined with `model_providers p`
// on the managed provider, for queries that list or test it.
inline constexpr std::string_view family_recovery_condition =
    "f.kind='system' AND f.managed_provider_id IS NOT NULL AND f.lifecycle_state='tombstoned' "
    "AND f.tombstone_cause='no_eligible_models' AND f.enabled=1 AND p.lifecycle_state='active' "
    "AND (p.connected=0 OR p.unavailable_reason_code IS 'provider_no_eligible_execution_models')";

// What a family waiting for model setup shows, by whether its provider is
// connected.
product::UnavailableReason recovery_reason(bool provider_connected);

// One listed family in the recovery state: columns family id, family name,
// managed provider id, provider connected, provider reason code and message.
struct FamilyRecoveryRow {
  product::ModelFamilyId family_id;
  std::string family_name;
  std::string provider_id;
  bool provider_connected = false;
  std::optional<std::string> reason_code;
  std::optional<std::string> reason_message;
};

[[nodiscard]] std::expected<FamilyRecoveryRow, StorageError> family_recovery_row(const vostrek::sqlite::Row& row);

// A connected provider gives the no-eligible-models reason; a disconnected
// one its own stored reason when both parts are stored, else
// "provider_disconnected".
product::FamilyModelSetup family_model_setup(const FamilyRecoveryRow& row);

}  // namespace vostrek::app_server::storage::sqlite::catalog
