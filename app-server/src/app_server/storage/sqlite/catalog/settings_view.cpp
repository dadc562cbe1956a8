/*
 * Builds the model settings view and works out what can run at the moment. load_model_settings_on
 * reads defaults, harnesses, providers, families and pending family setups on one session, then
 * two passes finish the loaded records in place: one fills the usability lists of the harnesses,
 * the other sets or clears a single reason on connected providers. Both passes ask
 * harness_route_is_usable about a harness, provider and model, so they must follow the loads that
 * supply those records. An error at any step is returned in place of a partly filled view.
 */
#include "app_server/storage/sqlite/catalog/settings_view.h"

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "app_server/records/catalog/model_settings.h"
#include "app_server/storage/sqlite/catalog/families.h"
#include "app_server/storage/sqlite/catalog/harness_routes.h"
#include "app_server/storage/sqlite/catalog/readers.h"
#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/store.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::catalog {

namespace {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;
using vostrek::sqlite::SqliteError;

template <class T>
using ViewResult = std::expected<T, StorageError>;

// System families that were retired for lack of eligible models but are still enabled, and whose
// active owner is either disconnected or marked with the no-eligible reason. A connected owner
// with a NULL reason does not match, since 0 OR NULL is NULL. The inner owner hides the outer
// alias, yet both name the same provider row.
constexpr std::string_view view_families_needing_setup_sql =
    "SELECT f.id,f.name,f.managed_provider_id,owner.connected,owner.unavailable_reason_code,"
    "owner.unavailable_reason_message FROM model_families f JOIN model_providers owner ON "
    "owner.id=f.managed_provider_id WHERE (f.kind='system' AND f.managed_provider_id IS NOT NULL AND "
    "f.lifecycle_state='tombstoned' AND f.tombstone_cause='no_eligible_models' AND f.enabled=1 AND EXISTS(SELECT 1 "
    "FROM model_providers owner WHERE owner.id=f.managed_provider_id AND owner.lifecycle_state='active' AND "
    "(owner.connected=0 OR owner.unavailable_reason_code='provider_no_eligible_execution_models'))) ORDER BY f.id";

// One row per active, enabled family and member with the orchestrator role whose provider and
// model are usable. EXISTS keeps a member to one row even if its roles name orchestrator twice,
// which a join on json_each would not. The ORDER BY sets the order of the usable lists built from
// these rows.
constexpr std::string_view view_orchestrator_routes_sql =
    "SELECT f.id AS family_id,p.id AS provider_id,p.adapter_id,p.access_contract,m.model_id FROM model_families f "
    "JOIN model_family_members fm "
    "ON fm.family_id=f.id JOIN model_providers p ON p.id=fm.provider_id JOIN provider_models m ON "
    "m.provider_id=p.id AND m.model_id=fm.model_id WHERE f.lifecycle_state='active' AND f.enabled=1 AND "
    "EXISTS(SELECT 1 FROM json_each(fm.roles_json) role WHERE json_extract(role.value,'$.name')='orchestrator') "
    "AND p.lifecycle_state='active' AND p.connected=1 AND m.visible=1 AND m.available=1 ORDER BY "
    "f.position,f.id,fm.position";

// Like the orchestrator query but without families, because a repair only asks whether a provider
// has a model that the harness could run.
constexpr std::string_view view_runnable_models_sql =
    "SELECT p.id AS provider_id,p.adapter_id,p.access_contract,m.model_id FROM model_providers p JOIN provider_models "
    "m ON "
    "m.provider_id=p.id WHERE p.lifecycle_state='active' AND p.connected=1 AND m.visible=1 AND m.available=1 "
    "ORDER BY p.label,p.id,m.provider_order,m.model_id";

// COALESCE matters for harnesses without a reason code: NULL NOT IN (...) yields NULL, which would
// drop them from the result.
constexpr std::string_view view_unavailable_harnesses_sql =
    "SELECT configuration_name,runtime_configuration_digest FROM product_harnesses WHERE product_visible=1 AND "
    "available=0 AND COALESCE(unavailable_reason_code,'') NOT IN "
    "('managed_runtime_unsupported_target','harness_access_contract_missing')";

// load_providers does not select this column, so the execution check fetches it for each provider
// it examines.
constexpr std::string_view view_provider_access_contract_sql =
    "SELECT access_contract FROM model_providers WHERE id=?1";

// The one reason that check_provider_execution_on sets, and the only one it may replace or clear;
// the code is how it recognises its own earlier mark.
constexpr std::string_view view_no_execution_code = "provider_no_available_execution_configurations";
constexpr std::string_view view_no_execution_message =
    "This provider currently has no available execution configurations.";

StorageError view_no_row() {
  return StorageError::database(
      SqliteError::column("no rows returned by a query that expected to return at least one row"));
}

// Reads one column by name and lifts a failed read into the StorageError that the view functions
// return.
template <class T>
ViewResult<T> view_column(const Row& row, std::string_view name) {
  auto value = row.get<T>(name);
  if (!value) return std::unexpected(StorageError::database(std::move(value.error())));
  return std::move(*value);
}

// A family id as stored; ids are positive by the table's AUTOINCREMENT, and
// the stored-row check at start-up holds every reference to that.
ViewResult<product::ModelFamilyId> view_family_id(const Row& row, std::string_view name) {
  auto raw = view_column<std::int64_t>(row, name);
  if (!raw) return std::unexpected(std::move(raw.error()));
  // Unlike the readers that wrap a stored id unchecked, this one validates it, so an id that is
  // refused surfaces as a Catalog error rather than a Database one.
  auto id = product::ModelFamilyId::try_from_value(*raw);
  if (!id) return std::unexpected(StorageError::catalog(std::move(id.error())));
  return *id;
}

// One family member that can act as orchestrator. Families and providers repeat across rows, so
// the consumer has to remove duplicates.
struct OrchestratorRoute {
  product::ModelFamilyId family_id;
  product::ProviderId provider_id;
  std::string adapter_id;
  std::string access_contract;
  std::string model_id;

  static ViewResult<OrchestratorRoute> read(const Row& row) {
    // Read ahead of the other columns because it can fail with a Catalog error, which the
    // ColumnReader result could not carry.
    auto family = view_family_id(row, "family_id");
    if (!family) return std::unexpected(std::move(family.error()));
    ColumnReader columns(row);
    return database_result(
        columns.finish(OrchestratorRoute{.family_id = *family,
                                         .provider_id = product::ProviderId(columns.get<std::string>("provider_id")),
                                         .adapter_id = columns.get<std::string>("adapter_id"),
                                         .access_contract = columns.get<std::string>("access_contract"),
                                         .model_id = columns.get<std::string>("model_id")}));
  }
};

struct RunnableModel {
  product::ProviderId provider_id;
  std::string adapter_id;
  std::string access_contract;
  std::string model_id;

  static std::expected<RunnableModel, SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    return columns.finish(RunnableModel{.provider_id = product::ProviderId(columns.get<std::string>("provider_id")),
                                        .adapter_id = columns.get<std::string>("adapter_id"),
                                        .access_contract = columns.get<std::string>("access_contract"),
                                        .model_id = columns.get<std::string>("model_id")});
  }
};

struct UnavailableHarnessRow {
  std::string name;
  std::string digest;

  static std::expected<UnavailableHarnessRow, SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    return columns.finish(UnavailableHarnessRow{.name = columns.get<std::string>("configuration_name"),
                                                .digest = columns.get<std::string>("runtime_configuration_digest")});
  }
};

// Routes the runtime has loaded and could run again once repaired; rows of
// a route never loaded at this start, or of the missing default's
// placeholder, describe no runtime configuration.
bool repair_eligible_digest(std::string_view digest) {
  // Both excluded values begin with "sha256:" themselves, so the prefix test alone would let them
  // through.
  return digest.starts_with("sha256:") && digest != "sha256:not-loaded" && digest != "sha256:unavailable";
}

// A linear search keeps the order of first appearance, which a set would lose, so the lists follow
// the ORDER BY of the query behind them.
template <class T>
void append_once_to(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

bool reason_has_code(const std::optional<product::UnavailableReason>& reason, std::string_view code) {
  return reason && reason->code == code;
}

// The store is a parameter so that the coroutine's frame keeps its state.
boost::asio::awaitable<ViewResult<product::ModelSettings>> read_model_settings(SqliteProductStore store) {
  // The whole view is loaded inside one store.read call, so all its statements run on the same
  // session.
  auto read = [](Session& transaction) { return load_model_settings_on(transaction); };
  co_return co_await store.read<product::ModelSettings>(std::move(read));
}

}  // namespace

// Maps each row in two steps: family_recovery_row reads the columns and family_model_setup turns
// the result into the record. The column list of the query has to go on supplying what the first
// step reads.
ViewResult<std::vector<product::FamilyModelSetup>> load_families_needing_model_setup(Session& session) {
  auto read = [](const Row& row) -> ViewResult<product::FamilyModelSetup> {
    auto recovery = family_recovery_row(row);
    if (!recovery) return std::unexpected(std::move(recovery.error()));
    return family_model_setup(*recovery);
  };
  return fetch_rows_with(session, read, view_families_needing_setup_sql);
}

// Fills the computed members of each harness in place. The three queries run once up front, and
// each harness is then matched against their rows in memory, so the number of statements does not
// grow with the number of harnesses.
ViewResult<void> project_harness_usability_on(Session& session, std::vector<product::ProductHarness>& harnesses) {
  auto orchestrators = fetch_rows<OrchestratorRoute>(session, view_orchestrator_routes_sql);
  if (!orchestrators) return std::unexpected(std::move(orchestrators.error()));

  auto runnable = fetch_rows<RunnableModel>(session, view_runnable_models_sql);
  if (!runnable) return std::unexpected(std::move(runnable.error()));

  auto unavailable = fetch_rows<UnavailableHarnessRow>(session, view_unavailable_harnesses_sql);
  if (!unavailable) return std::unexpected(std::move(unavailable.error()));
  std::unordered_set<std::string> repair_eligible;
  for (auto& row : *unavailable) {
    if (repair_eligible_digest(row.digest)) repair_eligible.insert(std::move(row.name));
  }

  for (auto& harness : harnesses) {
    // A harness without access contracts is skipped. The query behind the set takes only rows with
    // available=0, so on one consistent read a harness gets either repair providers or usable
    // routes, not both.
    if (repair_eligible.contains(harness.id) && !harness.execution_access_contracts.empty()) {
      for (const auto& model : *runnable) {
        auto usable = harness_route_is_usable(harness, model.provider_id.text(), model.adapter_id,
                                              model.access_contract, model.model_id);
        if (!usable) return std::unexpected(std::move(usable.error()));
        if (*usable) append_once_to(harness.repair_provider_ids, model.provider_id);
      }
    }
    if (harness.available) {
      for (const auto& route : *orchestrators) {
        auto usable = harness_route_is_usable(harness, route.provider_id.text(), route.adapter_id,
                                              route.access_contract, route.model_id);
        if (!usable) return std::unexpected(std::move(usable.error()));
        if (!*usable) continue;
        // With routes (F1,P1), (F1,P2) and (F2,P1) all usable, the providers become [P1,P2] and
        // the families [F1,F2].
        append_once_to(harness.usable_provider_ids, route.provider_id);
        append_once_to(harness.usable_family_ids, route.family_id);
      }
    }
    // Runs for unavailable harnesses as well; their family list was left empty above, so they come
    // out as not usable.
    harness.usable_now = !harness.usable_family_ids.empty();
  }
  return {};
}

// Looks for at least one available harness that can run a visible, available model of each
// connected provider. It changes the loaded records only and writes nothing back, so the stored
// reason stays as it was.
ViewResult<void> check_provider_execution_on(Session& session, std::span<const product::ProductHarness> harnesses,
                                             std::vector<product::Provider>& providers) {
  for (auto& provider : providers) {
    if (!provider.connected) continue;
    // A reason with another code was set elsewhere and is kept, so such a provider is not
    // examined; one with this check's own code is tested again and may recover.
    if (provider.unavailable_reason && provider.unavailable_reason->code != view_no_execution_code) continue;

    auto contract = fetch_scalar<std::string>(session, view_provider_access_contract_sql, provider.id.text());
    if (!contract) return std::unexpected(std::move(contract.error()));
    // The provider came from an earlier read on the same session, so a missing row is an error and
    // not a provider to skip.
    if (!*contract) return std::unexpected(view_no_row());

    bool found = false;
    for (const auto& harness : harnesses) {
      if (!harness.available) continue;
      for (const auto& model : provider.models) {
        // load_providers returns hidden and unavailable models too, so they have to be filtered
        // out here.
        if (!model.visible || !model.available) continue;
        auto usable = harness_route_is_usable(harness, provider.id.text(), provider.adapter_id, **contract, model.id);
        if (!usable) return std::unexpected(std::move(usable.error()));
        if (*usable) {
          found = true;
          break;
        }
      }
      // The inner break leaves only the model loop; this one ends the search over harnesses, since
      // a single usable route settles the question.
      if (found) break;
    }
    if (found) {
      // By now the reason is either unset or this check's own code, so a provider with a usable
      // route ends up without a reason.
      if (reason_has_code(provider.unavailable_reason, view_no_execution_code)) provider.unavailable_reason.reset();
    } else {
      provider.unavailable_reason =
          product::UnavailableReason{std::string(view_no_execution_code), std::string(view_no_execution_message)};
    }
  }
  return {};
}

// Loads the stored parts first and computes the rest last. The session is the caller's, and the
// function neither opens nor ends a transaction.
ViewResult<product::ModelSettings> load_model_settings_on(Session& session) {
  product::ModelSettings view;
  auto defaults = load_defaults(session);
  if (!defaults) return std::unexpected(std::move(defaults.error()));
  view.defaults = std::move(*defaults);
  auto harnesses = load_harnesses(session);
  if (!harnesses) return std::unexpected(std::move(harnesses.error()));
  view.harnesses = std::move(*harnesses);
  auto providers = load_providers(session);
  if (!providers) return std::unexpected(std::move(providers.error()));
  view.providers = std::move(*providers);
  auto families = load_families(session);
  if (!families) return std::unexpected(std::move(families.error()));
  view.families = std::move(*families);
  auto setups = load_families_needing_model_setup(session);
  if (!setups) return std::unexpected(std::move(setups.error()));
  view.families_needing_model_setup = std::move(*setups);

  // The families list holds active families only, so a retired default is not found there. It is
  // looked up among the pending setups instead; when it is in neither place the recovery stays
  // unset.
  if (view.defaults.family_id) {
    const auto& list = view.families_needing_model_setup;
    auto entry = std::find_if(list.begin(), list.end(), [&](const product::FamilyModelSetup& setup) {
      return setup.family_id == *view.defaults.family_id;
    });
    if (entry != list.end()) view.default_family_recovery = *entry;
  }

  if (auto usability = project_harness_usability_on(session, view.harnesses); !usability) {
    return std::unexpected(std::move(usability.error()));
  }
  // Needs each provider's model list and each harness's availability and contracts, so it cannot
  // move ahead of the loads above.
  if (auto execution = check_provider_execution_on(session, view.harnesses, view.providers); !execution) {
    return std::unexpected(std::move(execution.error()));
  }
  return view;
}

}  // namespace vostrek::app_server::storage::sqlite::catalog

namespace vostrek::app_server::storage::sqlite {

// A plain function that copies the store into the coroutine's parameter, so the awaitable does not
// refer back to this object.
boost::asio::awaitable<std::expected<product::ModelSettings, StorageError>> SqliteProductStore::load_model_settings()
    const {
  return catalog::read_model_settings(*this);
}

}  // namespace vostrek::app_server::storage::sqlite
