/*
 * Decides whether a provider, harness or family choice may stand, from stored rows or from records
 * already in memory, and names the reason when it may not. The session-based checks read one row
 * or one family and return at the first failure; the others look only at their arguments. The
 * longest path, onboarding_resolution_on, loads the family's revision and members, keeps the
 * members that validate_model_selection_on accepts, and then asks family_resolves_on about the
 * family as a whole. Nothing is remembered between calls, so an answer holds only while the
 * caller's transaction keeps the underlying rows unchanged.
 */
#include "app_server/storage/sqlite/catalog/onboarding_rules.h"

#include <algorithm>
#include <set>
#include <utility>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/records/catalog/model_family.h"
#include "app_server/records/catalog/model_selection.h"
#include "app_server/records/catalog/model_settings.h"
#include "app_server/records/catalog/onboarding.h"
#include "app_server/records/catalog/provider_catalog.h"
#include "app_server/storage/sqlite/catalog/families.h"
#include "app_server/storage/sqlite/catalog/harness_routes.h"
#include "support/json/record.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::storage::sqlite::catalog {

namespace {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;

template <class T>
using RulesResult = std::expected<T, StorageError>;

// The conditions sit in WHERE, so a missing, a disabled and an inactive family all come back as no
// row and share one refusal.
constexpr std::string_view rules_family_revision_sql =
    "SELECT revision FROM model_families WHERE id=?1 AND enabled=1 AND lifecycle_state='active'";
constexpr std::string_view rules_family_members_sql =
    "SELECT provider_id,model_id,position,roles_json FROM model_family_members WHERE family_id=?1 ORDER BY position";
// Visibility filters the row away while availability is returned as its value. That split lets the
// check tell an unknown harness from a known but unavailable one.
constexpr std::string_view rules_default_harness_sql =
    "SELECT available FROM product_harnesses WHERE configuration_name=?1 AND product_visible=1";
// The condition is the selected value, not a filter: no row means an unknown provider, 0 means a
// known one that cannot be used. SQL gives NULL when one operand is NULL and the other is true.
constexpr std::string_view rules_default_provider_sql =
    "SELECT connected AND lifecycle_state='active' FROM model_providers WHERE id=?1";
// CASE has no ELSE, so a family of another kind yields a row holding NULL, while an inactive or
// disabled one yields no row.
constexpr std::string_view rules_default_family_provider_sql =
    "SELECT CASE WHEN kind='system' THEN managed_provider_id END FROM model_families WHERE id=?1 AND "
    "lifecycle_state='active' AND enabled=1";

constexpr std::string_view rules_unresolvable_code = "onboarding_family_unresolvable";
constexpr std::string_view rules_unresolvable_message =
    "The family must contain a currently resolvable model from the connected provider.";

StorageError rules_refusal(std::string_view code, std::string_view message) {
  return StorageError::catalog(product::CatalogError::invalid(code, message));
}

// The first column of the first row, or nothing when there is no row.
template <class T, class... Params>
RulesResult<std::optional<T>> rules_first_value(Session& session, std::string_view sql, const Params&... params) {
  // T may itself be optional for a nullable column. The result then has three layers: statement
  // error, no row, and NULL in the row.
  return fetch_scalar<T>(session, sql, params...);
}

// One stored family member. The roles stay as JSON text so that they are parsed only for members
// that pass the selection check.
struct ResolutionMember {
  std::string provider_id;
  std::string model_id;
  std::int64_t position = 0;
  std::string roles_json;

  static std::expected<ResolutionMember, vostrek::sqlite::SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    return columns.finish(ResolutionMember{.provider_id = columns.get<std::string>("provider_id"),
                                           .model_id = columns.get<std::string>("model_id"),
                                           .position = columns.get<std::int64_t>("position"),
                                           .roles_json = columns.get<std::string>("roles_json")});
  }
};

}  // namespace

// Builds the list of usable members first and judges the family afterwards. Positions are copied,
// not renumbered: with members at 0, 1 and 2 where 1 is refused, the result lists 0 and 2.
RulesResult<product::ProviderOnboardingResolution> onboarding_resolution_on(Session& session, std::string_view harness,
                                                                            std::string_view provider_id,
                                                                            product::ModelFamilyId family) {
  auto revision = rules_first_value<std::int64_t>(session, rules_family_revision_sql, family.value());
  if (!revision) return std::unexpected(std::move(revision.error()));
  if (!*revision)
    return std::unexpected(rules_refusal("onboarding_family_unavailable", "The selected family is unavailable."));

  auto stored = fetch_rows<ResolutionMember>(session, rules_family_members_sql, family.value());
  if (!stored) return std::unexpected(std::move(stored.error()));

  product::ProviderOnboardingResolution resolution;
  resolution.family_id = family;
  // One star opens the expected, the other the optional; both were tested above.
  resolution.family_revision = static_cast<std::uint32_t>(**revision);  // CHECK (revision > 0)
  // Set only by a member that passed the selection check, so a refused member of the wanted
  // provider does not count.
  bool of_provider = false;
  for (auto& member : *stored) {
    // Takes copies of the ids, because the member's own strings are moved into the result below.
    const product::ModelSelection selection{.harness_id = std::string(harness),
                                            .family_id = family,
                                            .provider_id = product::ProviderId(member.provider_id),
                                            .model_id = member.model_id};
    // Whatever refuses one member, statement failures included, only makes
    // that member unresolvable.
    if (!validate_model_selection_on(session, selection)) continue;
    // Unreadable roles fail the whole call here, unlike a refused selection, which only drops the
    // member. Bad JSON in a member already dropped is never noticed.
    auto roles = json::read_text<std::vector<product::ModelFamilyRole>>(member.roles_json);
    if (!roles) return std::unexpected(StorageError::serialization(roles.error().with_path()));
    // Must come before the push below, which moves provider_id out of the member.
    if (member.provider_id == provider_id) of_provider = true;
    resolution.resolvable_members.push_back(
        product::ModelFamilyMember{.roles = std::move(*roles),
                                   .provider_id = product::ProviderId(std::move(member.provider_id)),
                                   .model_id = std::move(member.model_id),
                                   .position = static_cast<std::size_t>(member.position)});  // CHECK 0..4
  }

  // A failure of this family-wide question is returned, whereas the per-member failures above were
  // swallowed. Both conditions are needed: a family that resolves only through another provider's
  // model is still refused.
  auto resolves = family_resolves_on(session, harness, family);
  if (!resolves) return std::unexpected(std::move(resolves.error()));
  if (!*resolves || !of_provider)
    return std::unexpected(rules_refusal(rules_unresolvable_code, rules_unresolvable_message));
  return resolution;
}

product::ProviderOnboardingStatus provider_onboarding_status(const product::ModelSettingsDefaults& defaults,
                                                             std::string code, std::string message) {
  return product::ProviderOnboardingStatus{
      .complete = false,
      .defaults = defaults,
      .resolution = std::nullopt,
      .blocking_reason = product::UnavailableReason{std::move(code), std::move(message)}};
}

RulesResult<void> validate_provider_lifecycle_shape(const product::ProviderDefinition& definition) {
  const auto& state = definition.lifecycle_state;
  // Starting from false refuses any state name outside the three handled below.
  bool valid = false;
  if (state == "active" || state == "removal_pending") {
    // Tests presence, not content: even an empty removal time makes a live provider inconsistent.
    valid = !definition.removed_at;
  } else if (state == "tombstoned") {
    // Presence is tested before the dereference. A removal time of only white space trims to
    // nothing and is refused.
    valid = definition.removed_at && !text::trim_white_space(*definition.removed_at).empty() &&
            !definition.credential_reference;
  }
  if (!valid)
    return std::unexpected(
        rules_refusal("provider_lifecycle_shape_invalid", "Provider lifecycle metadata is inconsistent."));
  return {};
}

RulesResult<const product::ProviderOnboardingHarness*> selectable_onboarding_harness(
    const product::ProviderOnboardingProjection& projection, std::string_view harness_id) {
  for (const auto& choice : projection.harnesses) {
    if (choice.id != harness_id) continue;
    if (choice.selectable) return &choice;
    // The first entry with this id settles the matter, so a later duplicate that is selectable
    // would not be considered.
    break;
  }
  return std::unexpected(rules_refusal("onboarding_harness_incompatible",
                                       "The selected harness is not currently compatible with this provider."));
}

RulesResult<void> check_existing_onboarding_family(const product::ProviderOnboardingHarness& harness,
                                                   product::ModelFamilyId family) {
  auto listed = [&](const std::vector<product::ProviderOnboardingFamily>& families) {
    return std::any_of(families.begin(), families.end(),
                       [&](const product::ProviderOnboardingFamily& entry) { return entry.id == family; });
  };
  // Membership is judged from the projection's two lists without a new query, so the answer is as
  // current as that projection.
  if (listed(harness.existing_custom_families) || listed(harness.existing_managed_families)) return {};
  return std::unexpected(rules_refusal("onboarding_family_incompatible",
                                       "The selected family is no longer resolvable by this harness and provider."));
}

RulesResult<std::vector<std::string>> managed_onboarding_family_models(
    const product::ProviderOnboardingHarness& harness, std::string_view policy_id, std::uint32_t policy_version) {
  const auto& candidate = harness.managed_family_candidate;
  // The version must be equal, not merely recent enough: if the candidate carries 3, a request
  // naming 2 or 4 is refused. Having no candidate gives the same refusal.
  if (!candidate || candidate->policy_id != policy_id || candidate->policy_version != policy_version) {
    return std::unexpected(rules_refusal("onboarding_managed_family_changed",
                                         "The managed family preview changed. Review it before finishing setup."));
  }
  std::vector<std::string> models;
  models.reserve(candidate->members.size());
  for (const auto& member : candidate->members) models.push_back(member.model_id);
  return models;
}

RulesResult<void> check_new_onboarding_family_members(const product::ProviderOnboardingHarness& harness,
                                                      std::string_view provider_id,
                                                      std::span<const product::ModelFamilyMember> members) {
  // Holds views rather than copies; the strings belong to the harness, which outlives this set.
  // Provider and model are paired because a model id alone does not say whose model it is.
  std::set<std::pair<std::string_view, std::string_view>> eligible;
  for (const auto& model : harness.eligible_models) eligible.emplace(model.provider_id.text(), model.model_id);
  for (const auto& member : members) {
    // Eligibility alone is not enough: an eligible model of another provider is refused too. An
    // empty span passes, as no minimum is applied here.
    if (member.provider_id.text() == provider_id && eligible.contains({member.provider_id.text(), member.model_id})) {
      continue;
    }
    return std::unexpected(
        rules_refusal("onboarding_family_member_incompatible",
                      "Every new-family member must be an explicitly selected eligible model from this "
                      "provider."));
  }
  return {};
}

RulesResult<void> check_default_harness_on(Session& session, std::string_view harness) {
  auto available = rules_first_value<bool>(session, rules_default_harness_sql, harness);
  if (!available) return std::unexpected(std::move(available.error()));
  // An empty optional means no visible row; the false value tested next means a row that is not
  // available.
  if (!*available) return std::unexpected(rules_refusal("harness_unknown", "Unknown product harness."));
  if (!**available)
    return std::unexpected(rules_refusal("harness_unavailable", "The selected harness is unavailable."));
  return {};
}

RulesResult<void> check_default_provider_on(Session& session, std::string_view provider_id) {
  auto usable = rules_first_value<std::optional<bool>>(session, rules_default_provider_sql, provider_id);
  if (!usable) return std::unexpected(std::move(usable.error()));
  if (!*usable) return std::unexpected(rules_refusal("provider_unknown", "Unknown provider."));
  // A NULL condition counts as not connected.
  if (!(*usable)->value_or(false)) {
    return std::unexpected(rules_refusal("provider_disconnected", "The selected provider is not connected."));
  }
  return {};
}

RulesResult<void> check_default_family_provider_on(Session& session, product::ModelFamilyId family,
                                                   std::optional<std::string_view> provider_id) {
  auto managing =
      rules_first_value<std::optional<std::string>>(session, rules_default_family_provider_sql, family.value());
  if (!managing) return std::unexpected(std::move(managing.error()));
  // Three cases pass: no provider was given, no active and enabled family was found, or the family
  // has no managing provider. The query has already run, so a statement failure is reported even
  // when no provider was given.
  if (!provider_id || !*managing || !**managing) return {};
  // The three stars open the expected, the row and the nullable column, each tested above.
  if (***managing != *provider_id) {
    return std::unexpected(
        rules_refusal("default_family_provider_mismatch", "The default family belongs to a different provider."));
  }
  return {};
}

// Publication uses this to choose between retiring managed families and leaving them alone; a
// snapshot with no reason, or with another code, answers false.
bool publication_awaits_eligible_models(const product::ProviderCatalogSnapshot& snapshot) {
  return snapshot.unavailable_reason && snapshot.unavailable_reason->code == "provider_no_eligible_execution_models";
}

}  // namespace vostrek::app_server::storage::sqlite::catalog
