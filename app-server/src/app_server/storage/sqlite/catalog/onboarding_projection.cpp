/*
 * Works out from the stored catalog which harnesses can run a provider's models, which existing
 * families fit and which managed family could be created. The projection takes a snapshot of one
 * active provider, loads families and harnesses once, and builds a choice per available harness.
 * Each choice collects its eligible models first, because the managed candidate is judged against
 * them. A refused model or family narrows the result, while a failed snapshot, family or harness
 * load ends it. The default harness is marked before the choices are sorted, and sealing comes
 * last so that the revision covers the finished content.
 */
#include "app_server/storage/sqlite/catalog/onboarding_projection.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app_server/records/catalog/harness_model_rules.h"
#include "app_server/records/catalog/model_family.h"
#include "app_server/records/catalog/model_policy.h"
#include "app_server/records/catalog/model_selection.h"
#include "app_server/records/catalog/onboarding.h"
#include "app_server/records/catalog/provider_catalog.h"
#include "app_server/storage/sqlite/catalog/families.h"
#include "app_server/storage/sqlite/catalog/harness_routes.h"
#include "app_server/storage/sqlite/catalog/readers.h"
#include "app_server/storage/sqlite/columns.h"
#include "support/json/record.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"
#include "support/text/digest.h"

namespace vostrek::app_server::storage::sqlite::catalog {

namespace {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;

template <class T>
using ProjectionResult = std::expected<T, StorageError>;

// The lifecycle filter makes a provider in another state look like a missing row, so the snapshot
// refuses both cases with provider_unknown.
constexpr std::string_view projection_snapshot_provider_sql =
    "SELECT label,connected,unavailable_reason_code,unavailable_reason_message FROM model_providers WHERE id=?1 AND "
    "lifecycle_state='active'";

// The model_id tie-break fixes the order of models that share a provider_order. The snapshot and
// each harness's eligible_models keep this order, so without it the projection could change while
// the data had not.
constexpr std::string_view projection_snapshot_models_sql =
    "SELECT model_id,label,provider_order,visible,available,unavailable_reason_code,unavailable_reason_message,"
    "provider_default,replacement_model_id,metadata_json FROM provider_models WHERE provider_id=?1 ORDER BY "
    "provider_order,model_id";

// These two columns are not part of the snapshot. The adapter selects the family policy, and the
// access contract is matched against each harness.
constexpr std::string_view projection_provider_sql =
    "SELECT adapter_id,access_contract FROM model_providers WHERE id=?1 AND lifecycle_state='active'";

// Policy id and version both take part in the match, so members stored under version 1 are not
// returned when the candidate is built for version 2.
constexpr std::string_view projection_stored_members_sql =
    "SELECT member.provider_id,member.model_id,member.roles_json FROM model_family_members member JOIN "
    "model_families family ON family.id=member.family_id WHERE family.managed_provider_id=?1 AND "
    "family.policy_id=?2 AND family.policy_version=?3 ORDER BY member.position";

// The selection query's harness, provider and model facts, without the
// family; the projection_column names are those the stored route check reads.
constexpr std::string_view projection_model_check_sql =
    "SELECT h.product_visible AS harness_visible,h.available AS harness_available,h.model_rules_present AS "
    "model_rules_present,h.execution_access_contracts_json AS execution_access_contracts_json,p.connected AS "
    "provider_connected,p.lifecycle_state='active' AS provider_active,p.adapter_id AS adapter_id,p.access_contract "
    "AS access_contract,m.visible AS model_visible,m.available AS model_available,EXISTS(SELECT 1 FROM "
    "harness_provider_compatibility c WHERE c.harness_configuration_name=h.configuration_name AND c.provider_id=p.id "
    "AND (c.all_models=1 OR EXISTS(SELECT 1 FROM harness_model_compatibility mc WHERE "
    "mc.harness_configuration_name=h.configuration_name AND mc.provider_id=p.id AND mc.model_id=m.model_id))) AS "
    "compatible FROM product_harnesses h JOIN model_providers p ON p.id=?2 JOIN provider_models m ON "
    "m.provider_id=p.id AND m.model_id=?3 WHERE h.configuration_name=?1";

// Serves two places: as the reason for a default harness that is not among the choices, and as the
// blocking reason when no choice is selectable.
constexpr std::string_view projection_no_execution_code = "provider_no_available_execution_configurations";
constexpr std::string_view projection_no_execution_message =
    "This provider currently has no available execution configurations.";
// Compared with the code in the provider's stored unavailable reason. On a match that stored
// reason, with its own message, becomes the blocking reason.
constexpr std::string_view projection_no_eligible_code = "provider_no_eligible_execution_models";

// Makes a catalog refusal, which stays distinct from the database and serialization errors used
// for reads that fail, so a caller can tell a rule's "no" from a broken row.
StorageError projection_refusal(std::string_view code, std::string_view message) {
  return StorageError::catalog(product::CatalogError::invalid(code, message));
}

product::UnavailableReason projection_reason(std::string_view code, std::string_view message) {
  return {std::string(code), std::string(message)};
}

// The name has to be the result column's alias, such as harness_visible, not the table column
// behind it. Nullable columns are read with an optional T, as replacement_model_id is.
template <class T>
ProjectionResult<T> projection_column(const Row& row, std::string_view name) {
  auto value = row.get<T>(name);
  if (!value) return std::unexpected(StorageError::database(std::move(value.error())));
  return std::move(*value);
}

// A check projection_column that may come out NULL, which reads as false.
ProjectionResult<bool> projection_flag(const Row& row, std::string_view name) {
  auto value = row.get<std::optional<bool>>(name);
  if (!value) return std::unexpected(StorageError::database(std::move(value.error())));
  // A NULL check therefore ends in that check's own refusal code and not in a database error.
  return value->value_or(false);
}

// The catalog's checks only decide eligibility here; statement failures of
// the stored member rows do end the projection.
ProjectionResult<std::vector<StoredMemberRow>> stored_managed_members(Session& session, std::string_view provider_id,
                                                                      const product::FamilyPolicyReference& policy) {
  // The roles stay as raw JSON text here; nothing in this step parses or checks them.
  auto read = [](const Row& row) -> ProjectionResult<StoredMemberRow> {
    auto provider = projection_column<std::string>(row, "provider_id");
    if (!provider) return std::unexpected(std::move(provider.error()));
    auto model = projection_column<std::string>(row, "model_id");
    if (!model) return std::unexpected(std::move(model.error()));
    auto roles = projection_column<std::string>(row, "roles_json");
    if (!roles) return std::unexpected(std::move(roles.error()));
    return StoredMemberRow{
        .provider_id = std::move(*provider), .model_id = std::move(*model), .roles_json = std::move(*roles)};
  };
  // The arguments bind to ?1, ?2 and ?3 in this order, so it must follow the placeholders in the
  // query.
  return fetch_rows_with(session, read, projection_stored_members_sql, provider_id, policy.id, policy.version);
}

// The managed family the catalog would create for the provider on this
// harness, when its orchestrator is one the harness can run.
ProjectionResult<std::optional<product::ProviderOnboardingManagedFamily>> managed_family_candidate(
    Session& session, const product::ProductHarness& harness, const product::ProviderOnboardingProvider& provider,
    const product::ProviderCatalogSnapshot& snapshot, const std::vector<product::ProviderOnboardingModel>& eligible) {
  // The harness's own policy is taken if it applies to the provider's adapter, otherwise the
  // adapter's fallback. With neither there is no candidate, which is a normal result and not an
  // error.
  std::optional<product::FamilyPolicyReference> policy;
  if (harness.family_policy && product::applies_to_adapter(harness.family_policy->id, provider.adapter_id)) {
    policy = *harness.family_policy;
  } else {
    policy = product::fallback_for_adapter(provider.adapter_id);
  }
  if (!policy) return std::nullopt;

  // A derivation that fails and one that yields no members are treated alike: the harness gets no
  // candidate and the derivation's error is dropped.
  auto derived = product::derive_managed_family_members(*policy, snapshot);
  if (!derived || derived->empty()) return std::nullopt;

  // The policy fields are copied, not moved, because the stored member lookup below still needs
  // the policy. A provider labelled "Local" gives the family name "Local defaults".
  product::ProviderOnboardingManagedFamily candidate{.provider_id = provider.id,
                                                     .policy_id = policy->id,
                                                     .policy_version = policy->version,
                                                     .name = snapshot.label + " defaults",
                                                     .members = std::move(*derived)};
  auto stored = stored_managed_members(session, provider.id.text(), *policy);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Works on the candidate's member list in place, so it has to run before the runnable test; a
  // test made earlier could judge a different list from the one returned.
  retain_unavailable_managed_orchestrator(candidate.members, *stored, snapshot.models);

  // One orchestrator member whose provider and model are both in the eligible list is enough.
  // Members without that role are not tested: with orchestrator A eligible and another member B
  // not, the candidate is returned with both, but if B alone is eligible there is no candidate.
  const bool runnable = std::any_of(candidate.members.begin(), candidate.members.end(), [&](const auto& member) {
    if (!product::carries_orchestrator_role(member.roles)) return false;
    return std::any_of(eligible.begin(), eligible.end(), [&](const product::ProviderOnboardingModel& model) {
      return model.provider_id == member.provider_id && model.model_id == member.model_id;
    });
  });
  if (!runnable) return std::nullopt;
  return candidate;
}

// The existing families of which a member of the provider passes the
// selection check on the harness and which resolve there.
ProjectionResult<void> existing_families(Session& session, const product::ProductHarness& harness,
                                         const product::ProviderId& provider_id,
                                         const std::vector<product::ModelFamily>& families,
                                         product::ProviderOnboardingHarness& choice) {
  // Two tests in sequence: one member of this provider must pass the selection check, then the
  // family as a whole must resolve on the harness. The order of the families passed in is kept
  // within each list.
  for (const auto& family : families) {
    bool qualified = false;
    for (const auto& member : family.members) {
      // A family may mix providers. It qualifies through this provider's members alone, and one
      // without such a member is left out even if the harness could run it.
      if (member.provider_id != provider_id) continue;
      const product::ModelSelection selection{.harness_id = harness.id,
                                              .family_id = family.id,
                                              .provider_id = member.provider_id,
                                              .model_id = member.model_id};
      // Used as a plain yes or no: a failure of any kind moves on to the next member, unlike the
      // resolve step below, whose error ends the projection.
      if (validate_model_selection_on(session, selection)) {
        qualified = true;
        break;
      }
    }
    if (!qualified) continue;
    auto resolves = family_resolves_on(session, harness.id, family.id);
    if (!resolves) return std::unexpected(std::move(resolves.error()));
    if (!*resolves) continue;
    // Copies the complete member list, including members of other providers and those that were
    // not checked because an earlier one had already passed.
    product::ProviderOnboardingFamily listed{
        .id = family.id, .name = family.name, .revision = family.revision, .members = family.members};
    // Any kind other than custom lands in the managed list, so a new family kind would appear
    // there unless this choice is extended.
    auto& list = family.kind == product::ModelFamilyKind::custom ? choice.existing_custom_families
                                                                 : choice.existing_managed_families;
    list.push_back(std::move(listed));
  }
  return {};
}

// Fills in models, families and candidate before deciding on compatibility, so a harness that
// cannot be selected still shows what it would offer next to its reason.
ProjectionResult<product::ProviderOnboardingHarness> harness_choice(Session& session,
                                                                    const product::ProductHarness& harness,
                                                                    const product::ProviderOnboardingProvider& provider,
                                                                    const product::ProviderCatalogSnapshot& snapshot,
                                                                    const std::vector<product::ModelFamily>& families,
                                                                    const PermittedHarnesses& permitted) {
  product::ProviderOnboardingHarness choice;
  choice.id = harness.id;
  choice.label = harness.label;
  choice.configuration_revision = harness.configuration_revision;

  // The contract must match exactly. When it is not found, matching_access_contract stays unset,
  // and the reason chain below tests for that.
  const auto& contracts = harness.execution_access_contracts;
  if (std::find(contracts.begin(), contracts.end(), provider.access_contract) != contracts.end()) {
    choice.matching_access_contract = provider.access_contract;
  }

  // The snapshot also holds hidden and unavailable models; this check filters them out. It runs a
  // query per model and harness, so 3 harnesses and 20 models mean 60 checks.
  for (const auto& model : snapshot.models) {
    // Any refusal, whatever its cause, only leaves the model out.
    if (!validate_onboarding_model_on(session, harness.id, provider.id.text(), model.id)) continue;
    choice.eligible_models.push_back(
        product::ProviderOnboardingModel{.provider_id = provider.id, .model_id = model.id, .label = model.label});
  }

  if (auto listed = existing_families(session, harness, provider.id, families, choice); !listed) {
    return std::unexpected(std::move(listed.error()));
  }

  // Depends on eligible_models being complete. Moved above the model loop, it would find no
  // eligible orchestrator and the candidate would always be empty.
  auto candidate = managed_family_candidate(session, harness, provider, snapshot, choice.eligible_models);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  choice.managed_family_candidate = std::move(*candidate);

  // The first failing condition supplies the single reason shown, so the order is a priority. A
  // harness that has no permission profile and also no matching access contract reports
  // harness_permission_unavailable.
  if (!permitted.contains(harness.id)) {
    choice.incompatibility_reason =
        projection_reason("harness_permission_unavailable", "The harness has no enabled permission profile.");
  } else if (!choice.matching_access_contract) {
    choice.incompatibility_reason = projection_reason("harness_access_contract_incompatible",
                                                      "The harness does not support this provider access mode.");
  } else if (choice.eligible_models.empty()) {
    choice.incompatibility_reason =
        projection_reason("harness_model_incompatible", "The harness has no eligible models from this provider.");
  }
  // Selectable means no more than the absence of a reason. A harness with eligible models but no
  // existing family and no managed candidate is still selectable.
  choice.selectable = !choice.incompatibility_reason;
  // The projection sets this afterwards, and then just for the default harness.
  choice.selected_initially = false;
  return choice;
}

}  // namespace

// Runs two statements, provider first and then models, so the two agree with each other only as
// far as the caller's transaction keeps the data steady between them.
ProjectionResult<product::ProviderCatalogSnapshot> provider_catalog_snapshot_on(Session& session,
                                                                                std::string_view provider_id) {
  struct ProviderRow {
    std::string label;
    bool connected = false;
    std::optional<std::string> code;
    std::optional<std::string> message;

    static std::expected<ProviderRow, vostrek::sqlite::SqliteError> read(const Row& row) {
      ColumnReader columns(row);
      return columns.finish(
          ProviderRow{.label = columns.get<std::string>("label"),
                      .connected = columns.get<bool>("connected"),
                      .code = columns.get<std::optional<std::string>>("unavailable_reason_code"),
                      .message = columns.get<std::optional<std::string>>("unavailable_reason_message")});
    }
  };
  auto provider = fetch_optional_row<ProviderRow>(session, projection_snapshot_provider_sql, provider_id);
  if (!provider) return std::unexpected(std::move(provider.error()));
  if (!*provider) return std::unexpected(projection_refusal("provider_unknown", "Unknown active provider definition."));
  // Taken out of the row here but checked as a pair after the models are read, so a model row that
  // fails to load is reported ahead of a half-filled provider reason.
  auto code = std::move((*provider)->code);
  auto message = std::move((*provider)->message);

  product::ProviderCatalogSnapshot snapshot;
  snapshot.provider_id = product::ProviderId(std::string(provider_id));
  snapshot.label = std::move((*provider)->label);
  snapshot.connected = (*provider)->connected;

  // Reads column by column and returns the first error, so a model is either complete or not
  // produced at all; no partly filled one reaches the snapshot.
  auto read_model = [](const Row& model_row) -> ProjectionResult<product::CatalogModelSnapshot> {
    product::CatalogModelSnapshot model;
    auto id = projection_column<std::string>(model_row, "model_id");
    if (!id) return std::unexpected(std::move(id.error()));
    model.id = std::move(*id);
    auto model_label = projection_column<std::string>(model_row, "label");
    if (!model_label) return std::unexpected(std::move(model_label.error()));
    model.label = std::move(*model_label);
    auto order = projection_column<std::int64_t>(model_row, "provider_order");
    if (!order) return std::unexpected(std::move(order.error()));
    // The cast relies on that constraint: a stored -1 would otherwise turn into
    // 18446744073709551615 and place the model last for anyone comparing by order.
    model.order = static_cast<std::uint64_t>(*order);  // CHECK (provider_order >= 0)
    auto visible = projection_column<bool>(model_row, "visible");
    if (!visible) return std::unexpected(std::move(visible.error()));
    model.visible = *visible;
    auto available = projection_column<bool>(model_row, "available");
    if (!available) return std::unexpected(std::move(available.error()));
    model.available = *available;
    // This is the model's own reason. The provider's reason is separate and is set after the rows
    // are read.
    auto model_reason = reason_from_row(model_row);
    if (!model_reason) return std::unexpected(std::move(model_reason.error()));
    model.unavailable_reason = std::move(*model_reason);
    auto provider_default = projection_column<bool>(model_row, "provider_default");
    if (!provider_default) return std::unexpected(std::move(provider_default.error()));
    model.provider_default = *provider_default;
    auto replacement = projection_column<std::optional<std::string>>(model_row, "replacement_model_id");
    if (!replacement) return std::unexpected(std::move(replacement.error()));
    model.replacement_model_id = std::move(*replacement);
    auto metadata_text = projection_column<std::string>(model_row, "metadata_json");
    if (!metadata_text) return std::unexpected(std::move(metadata_text.error()));
    // Metadata that does not parse is reported as a serialization error with its position, not
    // replaced by empty metadata.
    auto metadata = product::ModelMetadata::from_text(*metadata_text);
    if (!metadata) return std::unexpected(StorageError::serialization(metadata.error().message_with_position()));
    model.metadata = std::move(*metadata);
    return model;
  };
  auto models = fetch_rows_with(session, read_model, projection_snapshot_models_sql, provider_id);
  if (!models) return std::unexpected(std::move(models.error()));
  snapshot.models = std::move(*models);

  // Code and message must be both set or both NULL. A code with a NULL message is a schema error,
  // and the assignment below depends on this check when it dereferences the message after testing
  // the code alone.
  if (code.has_value() != message.has_value()) {
    return std::unexpected(StorageError::incompatible_schema("provider unavailable reason is partially populated"));
  }
  if (code) snapshot.unavailable_reason = product::UnavailableReason{std::move(*code), std::move(*message)};
  return snapshot;
}

// A single row brings together the harness, provider and model facts. The provider's lifecycle
// state is selected as a fact and not used as a filter, so an inactive provider gets its own
// refusal instead of looking unknown.
ProjectionResult<void> validate_onboarding_model_on(Session& session, std::string_view harness,
                                                    std::string_view provider_id, std::string_view model_id) {
  // The route check runs its own statement while the facts' row is held.
  auto validate = [&](const Row& facts) -> ProjectionResult<bool> {
    struct Check {
      std::string_view column;
      std::string_view code;
      std::string_view message;
    };
    // The order is the priority of the refusals: an unavailable harness with a hidden model yields
    // harness_unavailable. Each column name must match an alias in projection_model_check_sql.
    static constexpr std::array<Check, 6> checks{{
        {"harness_visible", "harness_not_product_visible", "The harness is not product-visible."},
        {"harness_available", "harness_unavailable", "The harness is unavailable."},
        {"provider_connected", "provider_disconnected", "The provider is disconnected."},
        {"provider_active", "provider_removal_pending", "The provider is unavailable for new interactions."},
        {"model_visible", "model_hidden", "The model is hidden."},
        {"model_available", "model_unavailable", "The model is unavailable."},
    }};
    for (const auto& check : checks) {
      auto passes = projection_flag(facts, check.column);
      if (!passes) return std::unexpected(std::move(passes.error()));
      if (!*passes) return std::unexpected(projection_refusal(check.code, check.message));
    }
    // No family takes part; the route check copies these ids into its refusals.
    const product::ModelSelection selection{.harness_id = std::string(harness),
                                            .family_id = product::ModelFamilyId{},
                                            .provider_id = product::ProviderId(std::string(provider_id)),
                                            .model_id = std::string(model_id)};
    // Runs once the six flags have passed, so its refusals concern the route itself. It reads
    // further facts from the same row, which is why the query selects more columns than the table
    // above uses.
    auto route = validate_harness_route(session, harness, model_id, facts, selection);
    if (!route) return std::unexpected(std::move(route.error()));
    // The value carries no meaning beyond "a row was found and passed"; the code after the fetch
    // tests for its presence and does not look at the flag.
    return true;
  };
  auto validated =
      fetch_optional_row_with(session, validate, projection_model_check_sql, harness, provider_id, model_id);
  if (!validated) return std::unexpected(std::move(validated.error()));
  // The inner joins give no row if the harness, the provider or the model is missing, so all three
  // cases share this one code.
  if (!*validated)
    return std::unexpected(projection_refusal("onboarding_model_unknown", "The provider model or harness is unknown."));
  return {};
}

// Refuses outright when the provider itself cannot be used. Problems of a single harness are
// instead recorded as that harness's reason, and the remaining choices are still built.
ProjectionResult<product::ProviderOnboardingProjection> provider_onboarding_projection_on(
    Session& session, std::string_view provider_id, std::string_view default_harness,
    const PermittedHarnesses& permitted) {
  auto snapshot = provider_catalog_snapshot_on(session, provider_id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (!snapshot->connected) {
    return std::unexpected(projection_refusal("onboarding_provider_disconnected",
                                              "The provider must be connected before onboarding can continue."));
  }

  struct ProviderAccessRow {
    std::string adapter_id;
    std::string access_contract;

    static std::expected<ProviderAccessRow, vostrek::sqlite::SqliteError> read(const Row& row) {
      ColumnReader columns(row);
      return columns.finish(ProviderAccessRow{.adapter_id = columns.get<std::string>("adapter_id"),
                                              .access_contract = columns.get<std::string>("access_contract")});
    }
  };
  auto access = fetch_optional_row<ProviderAccessRow>(session, projection_provider_sql, provider_id);
  if (!access) return std::unexpected(std::move(access.error()));
  if (!*access)
    return std::unexpected(
        projection_refusal("onboarding_provider_unavailable", "The provider is not available for onboarding."));

  product::ProviderOnboardingProjection projection;
  // The label is copied because the snapshot is still needed for the managed family names; the
  // access row is not used again, so its strings can be moved.
  projection.provider = product::ProviderOnboardingProvider{.id = product::ProviderId(std::string(provider_id)),
                                                            .label = snapshot->label,
                                                            .adapter_id = std::move((*access)->adapter_id),
                                                            .access_contract = std::move((*access)->access_contract)};
  projection.app_default_harness_id = std::string(default_harness);

  // Loaded once ahead of the loop, so all choices are built from the same family list.
  auto families = load_families(session);
  if (!families) return std::unexpected(std::move(families.error()));
  auto harnesses = load_harnesses(session);
  if (!harnesses) return std::unexpected(std::move(harnesses.error()));

  // An unavailable harness is skipped instead of being listed with a reason. If it is the default,
  // the search below does not find it and the general "no execution" reason is used.
  for (const auto& harness : *harnesses) {
    if (!harness.available) continue;
    auto choice = harness_choice(session, harness, projection.provider, *snapshot, *families, permitted);
    if (!choice) return std::unexpected(std::move(choice.error()));
    projection.harnesses.push_back(std::move(*choice));
  }

  // This has to come before the sort: sorting moves the elements, after which the iterator could
  // point at another harness.
  auto default_choice =
      std::find_if(projection.harnesses.begin(), projection.harnesses.end(),
                   [&](const product::ProviderOnboardingHarness& choice) { return choice.id == default_harness; });
  if (default_choice != projection.harnesses.end()) {
    default_choice->selected_initially = default_choice->selectable;
    // If the default cannot be selected, initial_harness_id stays unset and no other selectable
    // harness takes its place; the default's own reason explains why.
    if (default_choice->selectable) {
      projection.initial_harness_id = default_choice->id;
    } else {
      projection.app_default_reason = default_choice->incompatibility_reason;
    }
  } else {
    projection.app_default_reason = projection_reason(projection_no_execution_code, projection_no_execution_message);
  }

  // With choices labelled Alpha, Beta and Zeta and Zeta as the default, the result is Zeta, Alpha,
  // Beta. The id decides between equal labels, so the order does not depend on how the harnesses
  // were loaded.
  std::stable_sort(projection.harnesses.begin(), projection.harnesses.end(),
                   [&](const product::ProviderOnboardingHarness& a, const product::ProviderOnboardingHarness& b) {
                     const bool a_default = a.id == default_harness;
                     const bool b_default = b.id == default_harness;
                     if (a_default != b_default) return a_default;
                     if (a.label != b.label) return a.label < b.label;
                     return a.id < b.id;
                   });

  // The stored no-eligible-models reason takes precedence, even if a choice came out selectable.
  // Other stored reasons do not block by themselves; then it matters whether at least one choice
  // is selectable.
  if (snapshot->unavailable_reason && snapshot->unavailable_reason->code == projection_no_eligible_code) {
    projection.blocking_reason = snapshot->unavailable_reason;
  } else if (std::none_of(projection.harnesses.begin(), projection.harnesses.end(),
                          [](const product::ProviderOnboardingHarness& choice) { return choice.selectable; })) {
    projection.blocking_reason = projection_reason(projection_no_execution_code, projection_no_execution_message);
  }

  // Keep this as the last change to the projection. A field altered afterwards would no longer be
  // covered by the revision, on which the completion relies to detect a stale projection.
  product::seal_projection_revision(projection);
  return projection;
}

// The revision is part of the input, so saving identical rules again under a higher revision still
// gives a new digest.
ProjectionResult<std::string> overlay_digest(std::string_view base_digest, const product::HarnessModelRules& rules,
                                             std::uint64_t revision) {
  std::string bytes(base_digest);
  // The zero byte marks where the base digest ends. Without it, "ab" followed by "c" would produce
  // the same bytes as "a" followed by "bc".
  bytes.push_back('\0');
  json::append(bytes, rules);
  bytes.push_back('\0');
  // Shifting writes the lowest byte first whatever the machine's own byte order, so the digest is
  // the same on each platform. Revision 258 is written as 02 01 followed by six zero bytes.
  for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<char>((revision >> shift) & 0xFF));
  return text::sha256_digest("sha256:", bytes);
}

}  // namespace vostrek::app_server::storage::sqlite::catalog
