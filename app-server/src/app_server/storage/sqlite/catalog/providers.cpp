/*
 * Keeps provider rows, their model rows and their derived families in step with configured
 * definitions and with catalog snapshots. Syncing inserts or updates each definition and polices
 * the path from active through removal_pending to tombstoned. Creating and publishing both write
 * the provider row first, then the models, then the family. The connection_generation column ties
 * these together: lifecycle changes and connection events raise it, and a publication must present
 * the current number. Each operation stops at its first failure without undoing earlier writes,
 * and none begins or ends a transaction, so the caller has to roll back on error.
 */
#include "app_server/storage/sqlite/catalog/providers.h"

#include <string>
#include <utility>
#include <vector>

#include "app_server/records/catalog/model_family.h"
#include "app_server/records/catalog/model_selection.h"
#include "app_server/records/catalog/provider_catalog.h"
#include "app_server/storage/sqlite/catalog/families.h"
#include "app_server/storage/sqlite/catalog/harness_routes.h"
#include "app_server/storage/sqlite/catalog/onboarding_rules.h"
#include "app_server/storage/sqlite/columns.h"
#include "support/json/record.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::storage::sqlite::catalog {

namespace {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;

template <class T>
using ProviderResult = std::expected<T, StorageError>;

// Reads only what a sync compares: the identity columns and the lifecycle state. Label and
// credential reference are overwritten without a look at their old values.
constexpr std::string_view stored_definition_sql =
    "SELECT adapter_id,endpoint,access_contract,lifecycle_state FROM model_providers WHERE id=?1";
// A synced definition starts disconnected with a fixed reason, whatever the caller knows about it.
// The generation is not listed, so the column's default applies.
constexpr std::string_view insert_definition_sql =
    "INSERT INTO model_providers (id,label,adapter_id,access_contract,endpoint,credential_reference,connected,"
    "unavailable_reason_code,unavailable_reason_message,refreshed_at,lifecycle_state,removed_at) "
    "VALUES (?1,?2,?3,?4,?5,?6,0,'provider_disconnected','The provider is not connected.','0','active',NULL)";
// The last parameter is added to the generation, 0 or 1. Connection state, unavailable reason and
// refresh time are left alone; those belong to publication.
constexpr std::string_view update_definition_sql =
    "UPDATE model_providers SET adapter_id=?2,label=?3,endpoint=?4,access_contract=?5,credential_reference=?6,"
    "lifecycle_state=?7,removed_at=?8,connection_generation=connection_generation+?9 WHERE id=?1";
constexpr std::string_view provider_preferences_sql =
    "SELECT default_harness_configuration_name,default_provider_id,default_family_id FROM product_model_preferences "
    "WHERE singleton=1";
// Leaving out the departing provider's members makes the removal guard judge the family as it
// would be afterwards.
constexpr std::string_view other_members_sql =
    "SELECT provider_id,model_id,roles_json FROM model_family_members WHERE family_id=?1 AND provider_id<>?2 "
    "ORDER BY position";
// An attempt blocks only while its outcome is running and its native wait has no end time; once
// that time is set it no longer counts.
constexpr std::string_view running_attempt_sql =
    "SELECT EXISTS(SELECT 1 FROM interaction_attempts WHERE provider_id=?1 AND outcome='running' "
    "AND native_wait_ended_at IS NULL)";
constexpr std::string_view provider_exists_sql = "SELECT EXISTS(SELECT 1 FROM model_providers WHERE id=?1)";
// Unlike the insert used by syncing, this one takes connection state, reason and refresh time from
// the caller. The lifecycle is still fixed to active with no removal time.
constexpr std::string_view insert_staged_sql =
    "INSERT INTO model_providers (id,label,adapter_id,access_contract,endpoint,credential_reference,connected,"
    "unavailable_reason_code,unavailable_reason_message,refreshed_at,lifecycle_state,removed_at) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,'active',NULL)";
constexpr std::string_view publication_row_sql =
    "SELECT lifecycle_state,connection_generation FROM model_providers WHERE id=?1";
constexpr std::string_view raise_generation_sql =
    "UPDATE model_providers SET connection_generation=connection_generation+1 WHERE id=?1";
constexpr std::string_view publish_connection_sql =
    "UPDATE model_providers SET connected=?2,unavailable_reason_code=?3,unavailable_reason_message=?4,"
    "refreshed_at=?5 WHERE id=?1 AND lifecycle_state='active'";
// Marks every model of the provider as gone. The upsert that follows must then restore those that
// the snapshot reports.
constexpr std::string_view unreport_models_sql =
    "UPDATE provider_models SET available=0,unavailable_reason_code='model_not_reported',"
    "unavailable_reason_message='The provider no longer reports this model.' WHERE provider_id=?1";
// A known model has all its columns outside the key replaced, including the availability and
// reason set by the unreport statement.
constexpr std::string_view upsert_model_sql =
    "INSERT INTO provider_models (provider_id,model_id,label,provider_order,visible,available,"
    "unavailable_reason_code,unavailable_reason_message,provider_default,replacement_model_id,metadata_json) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) ON CONFLICT (provider_id,model_id) DO UPDATE SET "
    "label=excluded.label,provider_order=excluded.provider_order,visible=excluded.visible,"
    "available=excluded.available,unavailable_reason_code=excluded.unavailable_reason_code,"
    "unavailable_reason_message=excluded.unavailable_reason_message,provider_default=excluded.provider_default,"
    "replacement_model_id=excluded.replacement_model_id,metadata_json=excluded.metadata_json";

constexpr std::string_view not_active_message = "Only active provider definitions can publish model catalogs.";
// Shared by the refusal and by is_connection_superseded, so the two cannot drift apart.
constexpr std::string_view superseded_code = "provider_connection_superseded";

StorageError provider_refusal(std::string_view code, std::string_view message) {
  return StorageError::catalog(product::CatalogError::invalid(code, message));
}

struct StoredDefinition {
  std::string adapter_id;
  std::optional<std::string> endpoint;
  std::string access_contract;
  std::string lifecycle_state;
};

ProviderResult<StoredDefinition> stored_definition_row(const Row& row) {
  StoredDefinition out;
  // Filled by the read that fails. The chain of || stops at that read, which is why the error can
  // be dereferenced in the branch.
  std::optional<StorageError> error;
  if (!read_column(row, "adapter_id", out.adapter_id, error) || !read_column(row, "endpoint", out.endpoint, error) ||
      !read_column(row, "access_contract", out.access_contract, error) ||
      !read_column(row, "lifecycle_state", out.lifecycle_state, error)) {
    return std::unexpected(std::move(*error));
  }
  return out;
}

struct ProviderPreferences {
  std::string harness;
  std::string provider;
  // Empty when no default family is set, in which case the guard has no family to protect.
  std::optional<std::int64_t> family;
};

ProviderResult<ProviderPreferences> provider_preferences_row(const Row& row) {
  ProviderPreferences out;
  std::optional<StorageError> error;
  if (!read_column(row, "default_harness_configuration_name", out.harness, error) ||
      !read_column(row, "default_provider_id", out.provider, error) ||
      !read_column(row, "default_family_id", out.family, error)) {
    return std::unexpected(std::move(*error));
  }
  return out;
}

struct OtherMember {
  std::string provider_id;
  std::string model_id;
  std::string roles_json;
};

ProviderResult<OtherMember> other_member_row(const Row& row) {
  OtherMember out;
  std::optional<StorageError> error;
  if (!read_column(row, "provider_id", out.provider_id, error) || !read_column(row, "model_id", out.model_id, error) ||
      !read_column(row, "roles_json", out.roles_json, error)) {
    return std::unexpected(std::move(*error));
  }
  return out;
}

// The provider may leave only while the default family can still run
// without it.
ProviderResult<void> removal_guard_on(Session& session, std::string_view provider_id) {
  auto preferences = fetch_rows_with(session, provider_preferences_row, provider_preferences_sql);
  if (!preferences) return std::unexpected(std::move(preferences.error()));
  // Without a preferences row there are no defaults to protect, so removal may go ahead.
  if (preferences->empty()) return {};
  const ProviderPreferences& stored = preferences->front();
  // Comes before the family check, so the default provider is refused even if the default family
  // could run on other members.
  if (stored.provider == provider_id) {
    return std::unexpected(
        provider_refusal("default_provider_removal_blocked", "Change the default provider before removing it."));
  }
  if (!stored.family) return {};
  auto members = fetch_rows_with(session, other_member_row, other_members_sql, *stored.family, provider_id);
  if (!members) return std::unexpected(std::move(members.error()));
  for (const OtherMember& member : *members) {
    // Roles that cannot be read count as lacking the orchestrator role. This errs towards refusing
    // the removal rather than failing with a serialization error.
    auto roles = json::read_text<std::vector<product::ModelFamilyRole>>(member.roles_json);
    if (!roles || !product::carries_orchestrator_role(*roles)) continue;
    // The member is tried under the stored default harness, since that is the combination the
    // defaults would run with.
    const product::ModelSelection selection{.harness_id = stored.harness,
                                            .family_id = product::ModelFamilyId::unchecked(*stored.family),
                                            .provider_id = product::ProviderId(member.provider_id),
                                            .model_id = member.model_id};
    // One valid orchestrator elsewhere is enough. If the family has members from providers A and B
    // and A is leaving, a valid orchestrator from B permits it; a B member with only other roles
    // does not. A validation that fails for any reason just moves on to the next member.
    if (validate_model_selection_on(session, selection)) return {};
  }
  return std::unexpected(provider_refusal("default_family_provider_removal_blocked",
                                          "Change the default model family before removing this provider."));
}

// Asked only when a removal finishes, not when it starts, so attempts already running can end
// while the provider is in removal_pending.
ProviderResult<void> drain_check_on(Session& session, std::string_view provider_id) {
  auto running = fetch_scalar<bool>(session, running_attempt_sql, provider_id);
  if (!running) return std::unexpected(std::move(running.error()));
  if (running->value_or(false)) {
    return std::unexpected(provider_refusal("provider_execution_drain_incomplete",
                                            "Provider removal cannot finish while an execution attempt is running."));
  }
  return {};
}

// Keeps success or the database error and drops the returned number, so an update that matched no
// row still counts as success.
ProviderResult<void> database_step(std::expected<std::int64_t, vostrek::sqlite::SqliteError> done) {
  if (!done) return std::unexpected(StorageError::database(std::move(done.error())));
  return {};
}

ProviderResult<void> sync_one_on(Session& session, const product::ProviderDefinition& definition) {
  // The shape is checked before any row is read, so an inconsistent definition never reaches the
  // database and the state is known to be one of three names from here on.
  if (auto shape = validate_provider_lifecycle_shape(definition); !shape) return shape;
  const std::string& id = definition.id.text();
  auto stored = fetch_rows_with(session, stored_definition_row, stored_definition_sql, id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->empty()) {
    // The insert writes active and no removal time as literals, so any other state has to be
    // turned away here or it would be lost.
    if (definition.lifecycle_state != "active") {
      return std::unexpected(
          provider_refusal("provider_lifecycle_invalid", "New provider definitions must be active."));
    }
    return database_step(session.execute(insert_definition_sql, id, definition.label, definition.adapter_id,
                                         definition.access_contract, definition.endpoint,
                                         definition.credential_reference));
  }
  // The endpoint is compared as an optional, so adding or dropping one is as much an identity
  // change as altering it. Label and credential reference are not part of the identity and may
  // change on any sync.
  const StoredDefinition& row = stored->front();
  // A row from before adapters were recorded takes its identity once.
  if (row.adapter_id != "legacy" && (row.adapter_id != definition.adapter_id || row.endpoint != definition.endpoint ||
                                     row.access_contract != definition.access_contract)) {
    return std::unexpected(provider_refusal("provider_identity_immutable",
                                            "Provider adapter, endpoint, and access contract cannot be changed."));
  }
  // Only two moves are allowed: active to removal_pending, and removal_pending to tombstoned.
  // Skipping a step or going back, such as tombstoned to active, is refused. An unchanged state
  // passes, so a plain sync can still update the label or credential reference.
  const std::string& from = row.lifecycle_state;
  const std::string& to = definition.lifecycle_state;
  if (from == "active" && to == "removal_pending") {
    // The guard runs before the families are retired; in the other order a refused removal would
    // already have tombstoned them.
    if (auto guard = removal_guard_on(session, id); !guard) return guard;
    if (auto retired = tombstone_managed_provider_families(session, id, ManagedTombstone::outright); !retired) {
      return retired;
    }
  } else if (from == "removal_pending" && to == "tombstoned") {
    if (auto drained = drain_check_on(session, id); !drained) return drained;
  } else if (from != to || (to != "active" && to != "removal_pending" && to != "tombstoned")) {
    return std::unexpected(provider_refusal("provider_lifecycle_invalid", "Provider lifecycle transition is invalid."));
  }
  // With generation 4, a lifecycle change stores 5, while a sync in the same state keeps 4 and so
  // does not invalidate a catalog result already under way.
  const std::int64_t raise = from == to ? 0 : 1;
  return database_step(session.execute(update_definition_sql, id, definition.adapter_id, definition.label,
                                       definition.endpoint, definition.access_contract, definition.credential_reference,
                                       definition.lifecycle_state, definition.removed_at, raise));
}

ProviderResult<void> write_models_on(Session& session, const product::ProviderCatalogSnapshot& snapshot) {
  const std::string& provider = snapshot.provider_id.text();
  for (const product::CatalogModelSnapshot& model : snapshot.models) {
    // Both stay empty for a model without a reason, and the upsert then replaces any reason stored
    // earlier.
    std::optional<std::string> code;
    std::optional<std::string> message;
    if (model.unavailable_reason) {
      code = model.unavailable_reason->code;
      message = model.unavailable_reason->message;
    }
    auto written = session.execute(
        upsert_model_sql, provider, model.id, model.label, static_cast<std::int64_t>(model.order), model.visible,
        model.available, code, message, model.provider_default, model.replacement_model_id, model.metadata.compact());
    if (!written) return std::unexpected(StorageError::database(std::move(written.error())));
  }
  return {};
}

// Also guards the dereferences of policy and system_family in both callers, so neither may reach
// replace_system_family without it.
bool has_derived_family(const product::ProviderCatalogSnapshot& snapshot,
                        const std::optional<product::FamilyPolicyReference>& policy) {
  return policy && snapshot.system_family && !snapshot.system_family->model_ids.empty();
}

}  // namespace

ProviderResult<void> sync_provider_definitions_on(Session& session,
                                                  std::span<const product::ProviderDefinition> definitions) {
  // Definitions are applied in the given order and the first refusal ends the loop, with earlier
  // ones already written. Stored providers absent from the span are not touched; removal has to be
  // expressed as a lifecycle state.
  for (const product::ProviderDefinition& definition : definitions) {
    if (auto synced = sync_one_on(session, definition); !synced) return synced;
  }
  return {};
}

ProviderResult<void> create_provider_with_catalog_on(Session& session, const product::ProviderDefinition& definition,
                                                     const product::ProviderCatalogSnapshot& snapshot,
                                                     std::string_view refreshed_at,
                                                     const std::optional<product::FamilyPolicyReference>& policy) {
  const std::string& id = definition.id.text();
  // Asking first turns an id already in use, in whatever lifecycle state, into a refusal with its
  // own code instead of a failing insert.
  auto exists = fetch_scalar<bool>(session, provider_exists_sql, id);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (exists->value_or(false)) {
    return std::unexpected(provider_refusal("provider_definition_exists", "Provider definition already exists."));
  }
  std::optional<std::string> code;
  std::optional<std::string> message;
  if (snapshot.unavailable_reason) {
    code = snapshot.unavailable_reason->code;
    message = snapshot.unavailable_reason->message;
  }
  // The provider row goes in before the models and the family, which are stored under its id.
  if (auto inserted = database_step(session.execute(
          insert_staged_sql, id, definition.label, definition.adapter_id, definition.access_contract,
          definition.endpoint, definition.credential_reference, snapshot.connected, code, message, refreshed_at));
      !inserted) {
    return inserted;
  }
  if (auto models = write_models_on(session, snapshot); !models) return models;
  // A snapshot without a derived family still succeeds, leaving the provider with its models only.
  if (has_derived_family(snapshot, policy)) {
    auto family = replace_system_family(session, snapshot, *snapshot.system_family, *policy, false);
    if (!family) return std::unexpected(std::move(family.error()));
  }
  return {};
}

// Checks run from the provider's existence to its state to its generation, and nothing is written
// until all three pass.
ProviderResult<void> publish_provider_catalog_on(Session& session, const product::ProviderCatalogSnapshot& snapshot,
                                                 std::int64_t generation, bool connection_event,
                                                 std::string_view refreshed_at,
                                                 const std::optional<product::FamilyPolicyReference>& policy) {
  const std::string& id = snapshot.provider_id.text();
  struct Stored {
    std::string lifecycle_state;
    std::int64_t generation = 0;
  };
  auto read = [](const Row& row) -> ProviderResult<Stored> {
    Stored out;
    std::optional<StorageError> error;
    if (!read_column(row, "lifecycle_state", out.lifecycle_state, error) ||
        !read_column(row, "connection_generation", out.generation, error)) {
      return std::unexpected(std::move(*error));
    }
    return out;
  };
  auto stored = fetch_rows_with(session, read, publication_row_sql, id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->empty()) return std::unexpected(provider_refusal("provider_unknown", "Unknown provider definition."));
  if (stored->front().lifecycle_state != "active") {
    return std::unexpected(provider_refusal("provider_not_active", not_active_message));
  }
  // Any difference refuses the result, not just an older number. If a fetch began at generation 4
  // and the row now says 5, its data describes a connection that has since been replaced.
  if (stored->front().generation != generation) {
    return std::unexpected(
        provider_refusal(superseded_code, "The provider connection changed after this catalog result started."));
  }
  // Raised only after the comparison. A connection event accepted at 5 leaves 6, so another result
  // still carrying 5 is refused; an ordinary refresh leaves the number as it is.
  if (connection_event) {
    if (auto raised = database_step(session.execute(raise_generation_sql, id)); !raised) return raised;
  }
  std::optional<std::string> code;
  std::optional<std::string> message;
  // A snapshot without a reason leaves both optionals empty, so the update below also clears what
  // an earlier publication stored.
  if (snapshot.unavailable_reason) {
    code = snapshot.unavailable_reason->code;
    message = snapshot.unavailable_reason->message;
  }
  if (auto updated =
          database_step(session.execute(publish_connection_sql, id, snapshot.connected, code, message, refreshed_at));
      !updated) {
    return updated;
  }
  // Must run before the models are written. With m1 and m2 stored and only m1 in the snapshot,
  // both are marked first, then m1 is rewritten and m2 stays unreported. The other order would
  // mark the fresh rows too. A snapshot with no models leaves them all unavailable.
  if (auto unreported = database_step(session.execute(unreport_models_sql, id)); !unreported) return unreported;
  if (auto models = write_models_on(session, snapshot); !models) return models;
  // There are three outcomes: a derived family replaces the system family, a snapshot lacking
  // eligible models retires the managed families, and otherwise the families stay as they were.
  // The last covers, for instance, a provider that is unavailable for some other reason, or a call
  // without a policy.
  if (has_derived_family(snapshot, policy)) {
    auto family = replace_system_family(session, snapshot, *snapshot.system_family, *policy, true);
    if (!family) return std::unexpected(std::move(family.error()));
  } else if (policy && publication_awaits_eligible_models(snapshot)) {
    return tombstone_managed_provider_families(session, id, ManagedTombstone::no_eligible_models);
  }
  return {};
}

// Goes by the code rather than the message, and answers false for errors that are not catalog
// refusals, such as a failed statement. Callers can thus tell an outdated result from a real
// failure.
bool is_connection_superseded(const StorageError& error) {
  const auto* catalog = error.get_if<StorageError::Catalog>();
  return catalog && catalog->error.code() == superseded_code;
}

}  // namespace vostrek::app_server::storage::sqlite::catalog
