/*
 * Changes the default harness, provider and model family together, after testing that the
 * resulting harness and family fit each other. The named parts are checked singly,
 * paired_default_on completes or verifies provider and family, a harness is chosen where the
 * request leaves it open and the family is managed, and the final pair is tested. The one UPDATE
 * comes after all these checks, so a refusal leaves the preferences as they were. The checks hold
 * for the write only if the caller runs the whole sequence in one transaction.
 */
#include "app_server/storage/sqlite/catalog/defaults.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "app_server/records/catalog/model_settings.h"
#include "app_server/storage/sqlite/catalog/families.h"
#include "app_server/storage/sqlite/catalog/harness_routes.h"
#include "app_server/storage/sqlite/catalog/onboarding_rules.h"
#include "app_server/storage/sqlite/catalog/readers.h"
#include "app_server/storage/sqlite/columns.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::storage::sqlite::catalog {

namespace {

using vostrek::sqlite::Session;

template <class T>
using DefaultsResult = std::expected<T, StorageError>;

// Newest means the highest id: of two enabled families 4 and 9 of the provider, 9 is taken.
constexpr std::string_view newest_provider_family_sql =
    "SELECT id FROM model_families WHERE kind='system' AND managed_provider_id=?1 AND lifecycle_state='active' "
    "AND enabled=1 ORDER BY id DESC LIMIT 1";
// Has three outcomes: no row for a family that is missing, inactive or disabled, NULL for one
// without a managing provider, and otherwise that provider's id.
constexpr std::string_view family_manager_sql =
    "SELECT CASE WHEN kind='system' THEN managed_provider_id END FROM model_families WHERE id=?1 "
    "AND lifecycle_state='active' AND enabled=1";
constexpr std::string_view provider_usable_sql =
    "SELECT EXISTS(SELECT 1 FROM model_providers WHERE id=?1 AND connected=1 AND lifecycle_state='active')";
constexpr std::string_view candidate_harnesses_sql =
    "SELECT configuration_name FROM product_harnesses WHERE product_visible=1 AND available=1 "
    "ORDER BY configuration_name";
// A NULL parameter keeps the stored value through COALESCE, so no part can be cleared this way.
// The modified flag is set by every run, even one that binds three NULLs.
constexpr std::string_view update_defaults_sql =
    "UPDATE product_model_preferences SET "
    "default_harness_configuration_name=COALESCE(?1,default_harness_configuration_name),"
    "default_provider_id=COALESCE(?2,default_provider_id),default_family_id=COALESCE(?3,default_family_id),"
    "defaults_modified=1 WHERE singleton=1";

StorageError defaults_refusal(std::string_view code, std::string_view message) {
  return StorageError::catalog(product::CatalogError::invalid(code, message));
}

// The provider and family a request leads to; either may stay as stored.
struct DefaultPair {
  // Empty members become NULL in the UPDATE. The managed flag tells the caller whether it may
  // choose another harness for the family.
  std::optional<std::string> provider;
  std::optional<product::ModelFamilyId> family;
  bool managed = false;
};

// A provider alone brings its newest family along, a family alone brings its managing provider,
// and a request with neither gives an empty pair that changes nothing.
DefaultsResult<DefaultPair> paired_default_on(Session& session, const DefaultsChange& change) {
  if (change.provider && !change.family) {
    auto family = fetch_scalar<std::int64_t>(session, newest_provider_family_sql, *change.provider);
    if (!family) return std::unexpected(std::move(family.error()));
    if (!*family) {
      return std::unexpected(
          defaults_refusal("default_provider_family_unavailable",
                           "The selected provider has no enabled model family yet. Refresh its models, "
                           "then choose it again."));
    }
    return DefaultPair{change.provider, product::ModelFamilyId::unchecked(**family), true};
  }
  if (!change.family) return DefaultPair{};
  auto manager = fetch_scalar<std::optional<std::string>>(session, family_manager_sql, change.family->value());
  if (!manager) return std::unexpected(std::move(manager.error()));
  // The layers are peeled off in turn: the first optional is empty when there was no row, the
  // second when the row held NULL.
  if (!*manager)
    return std::unexpected(defaults_refusal("default_family_unavailable", "The selected family is unavailable."));
  // Without a managing provider there is nothing to compare: the provider passes through as
  // requested, or stays as stored when none was named.
  if (!**manager) return DefaultPair{change.provider, change.family, false};
  const std::string& managing = ***manager;
  if (change.provider && *change.provider != managing) {
    return std::unexpected(
        defaults_refusal("default_family_provider_mismatch", "The default family belongs to a different provider."));
  }
  auto usable = fetch_scalar<bool>(session, provider_usable_sql, managing);
  if (!usable) return std::unexpected(std::move(usable.error()));
  if (!usable->value_or(false)) {
    return std::unexpected(
        defaults_refusal("provider_disconnected", "The selected family's provider is not connected."));
  }
  return DefaultPair{managing, change.family, true};
}

// Keeps the stored harness whenever it can stay, and only then searches the candidates; the first
// that passes every test wins, so their order decides.
DefaultsResult<std::string> default_harness_for_family_on(Session& session, product::ModelFamilyId family,
                                                          const std::string& stored_harness,
                                                          const DefaultsChange& change) {
  auto own_model = harness_uses_configuration_model_on(session, stored_harness);
  if (!own_model) return std::unexpected(std::move(own_model.error()));
  if (*own_model) return stored_harness;
  auto resolves = family_resolves_on(session, stored_harness, family);
  if (!resolves) return std::unexpected(std::move(resolves.error()));
  if (*resolves) return stored_harness;
  auto names = fetch_rows_with(
      session, [](const vostrek::sqlite::Row& row) { return column<std::string>(row, "configuration_name"); },
      candidate_harnesses_sql);
  if (!names) return std::unexpected(std::move(names.error()));
  // The application's default first; the others keep byte order.
  std::stable_sort(names->begin(), names->end(), [&](const std::string& left, const std::string& right) {
    // True only when the default is compared with another name, so all other pairs count as equal
    // and the stable sort leaves them in query order. With c as the default, a, b, c becomes c, a,
    // b.
    return left == change.application_default_harness && right != change.application_default_harness;
  });
  for (const std::string& name : *names) {
    if (!change.permission_available.contains(name)) continue;
    auto runs_own = harness_uses_configuration_model_on(session, name);
    if (!runs_own) return std::unexpected(std::move(runs_own.error()));
    // A candidate that uses its configuration's model is passed over, although a stored harness of
    // that kind is kept above: a switch is made only to a harness that resolves the chosen family.
    if (*runs_own) continue;
    auto can_run = family_resolves_on(session, name, family);
    if (!can_run) return std::unexpected(std::move(can_run.error()));
    if (*can_run) return name;
  }
  return std::unexpected(defaults_refusal("default_provider_harness_unavailable",
                                          "No available harness can run the selected provider's models."));
}

DefaultsResult<void> check_runnable_on(Session& session, const std::string& harness, product::ModelFamilyId family) {
  auto own_model = harness_uses_configuration_model_on(session, harness);
  if (!own_model) return std::unexpected(std::move(own_model.error()));
  if (*own_model) return {};
  auto resolves = family_resolves_on(session, harness, family);
  if (!resolves) return std::unexpected(std::move(resolves.error()));
  if (*resolves) return {};
  // Looks for a more specific refusal before the general one; this runs only after the pair has
  // already failed, so it never turns a refusal into success.
  auto recovery = family_recovery_on(session, family);
  if (!recovery) return std::unexpected(std::move(recovery.error()));
  if (*recovery) return std::unexpected(defaults_refusal((*recovery)->code, (*recovery)->message));
  return std::unexpected(defaults_refusal(
      "default_family_unresolvable", "The default family must contain a model resolvable by the default harness."));
}

}  // namespace

DefaultsResult<product::ModelSettingsDefaults> update_model_settings_defaults_on(Session& session,
                                                                                 const DefaultsChange& change) {
  if (change.harness) {
    if (auto checked = check_default_harness_on(session, *change.harness); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  if (change.provider) {
    if (auto checked = check_default_provider_on(session, *change.provider); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  auto stored = load_defaults(session);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto pair = paired_default_on(session, change);
  if (!pair) return std::unexpected(std::move(pair.error()));

  std::optional<std::string> harness = change.harness;
  // A harness named in the request is never replaced. For a family that is not managed the stored
  // harness stays, and the test below refuses the change if the two do not fit.
  if (!harness && pair->family && pair->managed) {
    auto chosen = default_harness_for_family_on(session, *pair->family, stored->harness_id, change);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    harness = std::move(*chosen);
  }
  const std::string& effective_harness = harness ? *harness : stored->harness_id;
  // A request that changes only the harness is tested against the stored family. With no family in
  // either place there is nothing to test.
  const std::optional<product::ModelFamilyId> effective_family = pair->family ? pair->family : stored->family_id;
  if (effective_family) {
    if (auto runnable = check_runnable_on(session, effective_harness, *effective_family); !runnable) {
      return std::unexpected(std::move(runnable.error()));
    }
  }
  const std::optional<std::int64_t> family_value =
      pair->family ? std::optional<std::int64_t>(pair->family->value()) : std::nullopt;
  // Binds only what this request settled, not the effective values, so untouched columns keep what
  // they hold.
  if (auto updated = session.execute(update_defaults_sql, harness, pair->provider, family_value); !updated) {
    return std::unexpected(StorageError::database(std::move(updated.error())));
  }
  // Reads the row again, so the caller gets the merged defaults, including the parts the request
  // left alone.
  return load_defaults(session);
}

}  // namespace vostrek::app_server::storage::sqlite::catalog
