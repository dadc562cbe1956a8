/*
 * Reports whether the saved onboarding defaults still work, and completes onboarding by saving a
 * new set. Completion recomputes the projection, checks that the caller decided on that same
 * revision, turns the chosen family intent into a family id and saves only after harness, provider
 * and family resolve together. Both entry points use the caller's session and neither commits nor
 * rolls back. A family may already be written when a later step fails, so completion needs a
 * transaction that the caller drops on error.
 */
#include "app_server/storage/sqlite/catalog/onboarding_completion.h"

#include <string>
#include <utility>
#include <variant>

#include "app_server/records/catalog/model_family.h"
#include "app_server/records/catalog/model_settings.h"
#include "app_server/records/catalog/onboarding.h"
#include "app_server/records/catalog/onboarding_completion.h"
#include "app_server/records/catalog/provider_catalog.h"
#include "app_server/storage/sqlite/catalog/families.h"
#include "app_server/storage/sqlite/catalog/onboarding_rules.h"
#include "app_server/storage/sqlite/catalog/readers.h"
#include "app_server/storage/sqlite/columns.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::storage::sqlite::catalog {

namespace {

using vostrek::sqlite::Session;

template <class T>
using OnboardingResult = std::expected<T, StorageError>;

constexpr std::string_view provider_connected_sql =
    "SELECT EXISTS(SELECT 1 FROM model_providers WHERE id=?1 AND connected=1 AND lifecycle_state='active')";
// Compares names without regard to case, so Coding clashes with coding. Only active families
// count, so a name held by a family in another lifecycle state can be used again.
constexpr std::string_view active_name_taken_sql =
    "SELECT EXISTS(SELECT 1 FROM model_families WHERE lifecycle_state='active' AND lower(name)=lower(?1))";
// Counts families in every lifecycle state. An empty table gives -1+1=0, and positions 0, 1 and 4
// give 5, so gaps are not filled.
constexpr std::string_view completion_next_position_sql = "SELECT COALESCE(MAX(position),-1)+1 FROM model_families";
constexpr std::string_view completion_insert_family_sql =
    "INSERT INTO model_families(name,kind,system_key,enabled,position,revision,lifecycle_state) "
    "VALUES (?1,'custom',NULL,1,?2,1,'active')";
// Setting defaults_modified=1 keeps the next start from putting its own default harness over this
// choice.
constexpr std::string_view save_defaults_sql =
    "UPDATE product_model_preferences SET default_harness_configuration_name=?1,default_provider_id=?2,"
    "default_family_id=?3,defaults_modified=1 WHERE singleton=1";

StorageError completion_refusal(std::string_view code, std::string_view message) {
  return StorageError::catalog(product::CatalogError::invalid(code, message));
}

OnboardingResult<product::ModelFamilyId> managed_family_on(Session& session,
                                                           const product::CompleteProviderOnboardingCommand& command,
                                                           const product::ProviderOnboardingHarness& harness,
                                                           const product::ManagedOnboardingFamily& intent) {
  auto model_ids = managed_onboarding_family_models(harness, intent.policy_id, intent.policy_version);
  if (!model_ids) return std::unexpected(std::move(model_ids.error()));
  auto snapshot = provider_catalog_snapshot_on(session, command.provider_id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // The candidate has to be present here, as the dereference does not check it;
  // managed_onboarding_family_models has already accepted the harness and policy.
  const product::ProviderOnboardingManagedFamily& candidate = *harness.managed_family_candidate;
  // The key joins policy and version: id base with version 3 gives base@3, so each version has its
  // own key.
  product::SystemFamilySnapshot family{.key = intent.policy_id + "@" + std::to_string(intent.policy_version),
                                       .name = candidate.name,
                                       .model_ids = std::move(*model_ids)};
  snapshot->system_family = family;
  const product::FamilyPolicyReference policy{.id = intent.policy_id, .version = intent.policy_version};
  // The completion saves the defaults itself.
  return replace_system_family(session, *snapshot, family, policy, false);
}

// Makes its checks before the first insert: name and members by themselves, members against the
// harness and provider, then the name against active families. From there on it uses the name
// validate_family returned, not the one in the intent.
OnboardingResult<product::ModelFamilyId> new_family_on(Session& session,
                                                       const product::CompleteProviderOnboardingCommand& command,
                                                       const product::ProviderOnboardingHarness& harness,
                                                       const product::NewOnboardingFamily& intent) {
  auto name = product::validate_family(intent.name, intent.members);
  if (!name) return std::unexpected(StorageError::catalog(std::move(name.error())));
  if (auto members = check_new_onboarding_family_members(harness, command.provider_id, intent.members); !members) {
    return std::unexpected(std::move(members.error()));
  }
  auto taken = fetch_scalar<bool>(session, active_name_taken_sql, *name);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (taken->value_or(false)) {
    return std::unexpected(
        completion_refusal("model_family_name_duplicate", "A model family with this name already exists."));
  }
  auto position = fetch_scalar<std::int64_t>(session, completion_next_position_sql);
  if (!position) return std::unexpected(std::move(position.error()));
  if (auto inserted = session.execute(completion_insert_family_sql, *name, position->value_or(0)); !inserted) {
    return std::unexpected(StorageError::database(std::move(inserted.error())));
  }
  // Has to be read straight after the insert: SQLite reports the connection's latest inserted row,
  // and writing the members could change that value.
  const auto id = product::ModelFamilyId::unchecked(session.last_insert_rowid());
  if (auto written = replace_family_members(session, id, intent.members); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return id;
}

}  // namespace

// An obstacle in the saved defaults comes back as an incomplete status with its own code, while
// errors are kept for failed reads. The first obstacle wins, so a disconnected provider is
// reported before a missing family.
OnboardingResult<product::ProviderOnboardingStatus> provider_onboarding_status_on(Session& session,
                                                                                  const PermittedHarnesses& permitted) {
  auto defaults = load_defaults(session);
  if (!defaults) return std::unexpected(std::move(defaults.error()));
  if (!permitted.contains(defaults->harness_id)) {
    return provider_onboarding_status(*defaults, "onboarding_harness_permission_unavailable",
                                      "The saved harness has no enabled permission profile.");
  }
  auto connected = fetch_scalar<bool>(session, provider_connected_sql, defaults->provider_id.text());
  if (!connected) return std::unexpected(std::move(connected.error()));
  if (!connected->value_or(false)) {
    return provider_onboarding_status(*defaults, "onboarding_provider_unavailable",
                                      "The saved default provider is not connected.");
  }
  if (!defaults->family_id) {
    return provider_onboarding_status(*defaults, "onboarding_family_required",
                                      "Choose a default model family to finish setup.");
  }
  auto resolution =
      onboarding_resolution_on(session, defaults->harness_id, defaults->provider_id.text(), *defaults->family_id);
  if (!resolution) {
    // Only a catalog error means the defaults do not fit together. Other kinds, such as a database
    // failure, go out as errors so they are not mistaken for a bad choice.
    if (resolution.error().kind() != StorageError::Kind::catalog) return std::unexpected(std::move(resolution.error()));
    return provider_onboarding_status(*defaults, "onboarding_defaults_unresolvable",
                                      "The saved provider, harness, and family defaults do not currently resolve.");
  }
  return product::ProviderOnboardingStatus{
      .complete = true, .defaults = std::move(*defaults), .resolution = std::move(*resolution)};
}

OnboardingResult<product::ProviderOnboardingCompletion> complete_provider_onboarding_on(
    Session& session, const product::CompleteProviderOnboardingCommand& command, std::string_view default_harness,
    const PermittedHarnesses& permitted) {
  auto projection = provider_onboarding_projection_on(session, command.provider_id, default_harness, permitted);
  if (!projection) return std::unexpected(std::move(projection.error()));
  // A difference means the choices the user saw may no longer hold. Nothing has been written at
  // this point.
  if (projection->projection_revision != command.expected_projection_revision) {
    return std::unexpected(completion_refusal("onboarding_projection_conflict",
                                              "Provider, harness, or model-family settings changed. Review the current "
                                              "choices before finishing setup."));
  }
  auto harness = selectable_onboarding_harness(*projection, command.harness_id);
  if (!harness) return std::unexpected(std::move(harness.error()));
  // An existing family is only checked, while the other two intents write theirs first. The return
  // type is spelled out because a branch may return a plain id as well as an error.
  OnboardingResult<product::ModelFamilyId> family = std::visit(
      [&](const auto& intent) -> OnboardingResult<product::ModelFamilyId> {
        using Intent = std::decay_t<decltype(intent)>;
        if constexpr (std::is_same_v<Intent, product::ExistingOnboardingFamily>) {
          if (auto listed = check_existing_onboarding_family(**harness, intent.id); !listed) {
            return std::unexpected(std::move(listed.error()));
          }
          return intent.id;
        } else if constexpr (std::is_same_v<Intent, product::ManagedOnboardingFamily>) {
          return managed_family_on(session, command, **harness, intent);
        } else {
          return new_family_on(session, command, **harness, intent);
        }
      },
      command.family);
  if (!family) return std::unexpected(std::move(family.error()));
  // Comes after the family step because a new family has no id to resolve before it is inserted.
  auto resolution = onboarding_resolution_on(session, command.harness_id, command.provider_id, *family);
  if (!resolution) return std::unexpected(std::move(resolution.error()));
  if (auto saved = session.execute(save_defaults_sql, command.harness_id, command.provider_id, family->value());
      !saved) {
    return std::unexpected(StorageError::database(std::move(saved.error())));
  }
  // Reads the defaults back, so the result shows what is stored and not what the command asked
  // for.
  auto defaults = load_defaults(session);
  if (!defaults) return std::unexpected(std::move(defaults.error()));
  return product::ProviderOnboardingCompletion{.defaults = std::move(*defaults), .resolution = std::move(*resolution)};
}

}  // namespace vostrek::app_server::storage::sqlite::catalog
