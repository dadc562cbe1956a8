/*
 * Turns a model family into the routes that a harness can execute, and reads a harness's execution
 * policy. The plan resolver asks whether the family awaits recovery, loads and validates it,
 * checks its orchestrator, reads its revision and then puts each member through the same selection
 * check, so the roster holds just the members that passed. The functions ending in _on work on a
 * session handed to them; the two store methods at the end run the same logic through the store's
 * read. Failures travel as StorageError, and the catalog kind among them means a refusal rather
 * than a failed read.
 */
#include "app_server/storage/sqlite/catalog/execution_plans.h"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app_server/records/catalog/catalog_error.h"
#include "app_server/records/catalog/execution_plan.h"
#include "app_server/records/catalog/harness_model_rules.h"
#include "app_server/records/catalog/model_family.h"
#include "app_server/records/catalog/model_selection.h"
#include "app_server/records/catalog/provider_catalog.h"
#include "app_server/storage/sqlite/catalog/families.h"
#include "app_server/storage/sqlite/catalog/harness_routes.h"
#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/store.h"
#include "support/json/record.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::catalog {

namespace {

using vostrek::sqlite::Session;

template <class T>
using PlanResult = std::expected<T, StorageError>;

// Adds the harness to a request's ids. The result goes into refusals and the route check, while
// the selection query binds the request's own fields.
product::ModelSelection plan_selection_ids(std::string_view harness,
                                           const product::InteractionModelSelection& selection) {
  return product::ModelSelection{.harness_id = std::string(harness),
                                 .family_id = selection.family_id,
                                 .provider_id = selection.provider_id,
                                 .model_id = selection.model_id};
}

// For refusals that concern one concrete selection and carry its ids. Where no ids are attached,
// the code below uses CatalogError::invalid directly.
StorageError refuse_plan(std::string_view code, std::string message, const product::ModelSelection& selection) {
  return StorageError::catalog(product::CatalogError::selection(code, std::move(message), selection));
}

// The policy's columns as read inside the transaction; the contracts text
// is parsed after the commit.
struct StoredHarnessPolicy {
  std::uint32_t configuration_revision = 0;
  std::string configuration_digest;
  // Not filled by the row read: read_plan_stored_policy adds it with a second lookup, when the
  // row's flag asks for it.
  std::optional<product::HarnessModelRules> model_rules;
  std::string contracts_json;
};

// rules_present stands beside the policy because it only decides whether the rules are looked up
// and is no part of the result.
struct PlanPolicyRow {
  StoredHarnessPolicy policy;
  bool rules_present = false;

  // The getters hand back plain values and finish() delivers the error, so the record has to leave
  // through finish() or a failed column would go unnoticed.
  static std::expected<PlanPolicyRow, vostrek::sqlite::SqliteError> read(const vostrek::sqlite::Row& row) {
    ColumnReader columns(row);
    PlanPolicyRow read;
    // SQLite integers are 64-bit and signed; the cast relies on the stored revision fitting 32
    // bits.
    read.policy.configuration_revision =
        static_cast<std::uint32_t>(columns.get<std::int64_t>("configuration_revision"));
    read.policy.configuration_digest = columns.get<std::string>("configuration_digest");
    read.rules_present = columns.get<bool>("model_rules_present");
    read.policy.contracts_json = columns.get<std::string>("execution_access_contracts_json");
    return columns.finish(std::move(read));
  }
};

// An unknown name, a hidden harness and an unavailable one all give no row and therefore the same
// refusal. Row and rules come from two statements, so both should run in one transaction to
// describe the same state.
PlanResult<StoredHarnessPolicy> read_plan_stored_policy(Session& session, std::string_view harness_configuration_name) {
  auto found = fetch_optional_row<PlanPolicyRow>(
      session,
      "SELECT configuration_revision,configuration_digest,model_rules_present,execution_access_contracts_json "
      "FROM product_harnesses WHERE configuration_name=?1 AND product_visible=1 AND available=1",
      harness_configuration_name);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    return std::unexpected(StorageError::catalog(
        product::CatalogError::invalid("harness_unavailable", "The selected harness is not available.")));
  }
  // Only the policy member is moved from, so rules_present is still intact for the test that
  // follows.
  StoredHarnessPolicy policy = std::move((*found)->policy);
  if (!(*found)->rules_present) return policy;

  auto rules = stored_harness_model_rules_on(session, harness_configuration_name);
  if (!rules) return std::unexpected(std::move(rules.error()));
  policy.model_rules = std::move(*rules);
  return policy;
}

// Needs no session, which is what lets the store method call it once its read is over. A text of
// [] gives an empty list and passes.
PlanResult<product::ExecutionHarnessPolicy> finish_plan_policy(StoredHarnessPolicy stored) {
  // The whole text, untrimmed: an empty text is no JSON array.
  auto contracts = json::read_text<std::vector<std::string>>(stored.contracts_json);
  if (!contracts) return std::unexpected(StorageError::serialization(contracts.error().with_path()));
  return product::ExecutionHarnessPolicy{.configuration_revision = stored.configuration_revision,
                                         .configuration_digest = std::move(stored.configuration_digest),
                                         .model_rules = std::move(stored.model_rules),
                                         .execution_access_contracts = std::move(*contracts)};
}

// Returns the first member with the role, which is the one at the lowest position because
// load_family sorts by it. The pointer refers into family.members, so the family must stay alive
// and unchanged while it is used.
const product::ModelFamilyMember* plan_orchestrator_of(const product::ModelFamily& family) {
  for (const auto& member : family.members) {
    if (product::carries_orchestrator_role(member.roles)) return &member;
  }
  return nullptr;
}

// Keeps the plan's family but takes provider and model from the member, so the provider and model
// of the original request play no part in the check.
product::InteractionModelSelection plan_member_selection(const product::ModelFamilyMember& member,
                                                         product::ModelFamilyId family_id) {
  return product::InteractionModelSelection{
      .family_id = family_id, .provider_id = member.provider_id, .model_id = member.model_id};
}

// The roles come from the stored member, as the check does not return any; the other fields come
// from the checked selection, which adds the adapter and the access contract.
product::ExecutionModelRoute plan_route_of(const product::ModelFamilyMember& member,
                                           const product::ExecutionModelSelection& checked) {
  return product::ExecutionModelRoute{.roles = member.roles,
                                      .provider_id = checked.provider_id,
                                      .adapter_id = checked.adapter_id,
                                      .access_contract = checked.access_contract,
                                      .model_id = checked.model_id};
}

}  // namespace

// Reads one row for the four ids and judges it in steps: the checks held in the row, then the
// harness route, then the columns of the answer. This order decides which refusal is reported when
// several apply.
PlanResult<product::ExecutionModelSelection> validate_execution_model_selection_on(
    Session& session, std::string_view harness_configuration_name,
    const product::InteractionModelSelection& selection) {
  const auto ids = plan_selection_ids(harness_configuration_name, selection);
  // The route check runs its own statement while the selection row is held.
  auto validate = [&](const vostrek::sqlite::Row& row) -> PlanResult<product::ExecutionModelSelection> {
    // Two layers: an error means that the row could not be read, a filled optional names the check
    // that failed, and an empty one means that the row passed.
    auto failed = first_failed_selection_check(row);
    if (!failed) return std::unexpected(std::move(failed.error()));
    if (*failed) return std::unexpected(refuse_plan((*failed)->code, std::string((*failed)->message), ids));
    if (auto route = validate_harness_route(session, harness_configuration_name, selection.model_id, row, ids);
        !route) {
      return std::unexpected(std::move(route.error()));
    }
    ColumnReader columns(row);
    // Family, provider and model are echoed from the request. Adapter and access contract come
    // from the very row that was just judged, so they belong to the checked state.
    product::ExecutionModelSelection checked{.family_id = selection.family_id,
                                             .provider_id = selection.provider_id,
                                             .adapter_id = columns.get<std::string>("adapter_id"),
                                             .access_contract = columns.get<std::string>("access_contract"),
                                             .model_id = selection.model_id};
    return database_result(columns.finish(std::move(checked)));
  };
  // The values bind in the order harness, provider, model, family; a change to the placeholders of
  // selection_check_query must be mirrored here.
  auto checked = fetch_optional_row_with(session, validate, selection_check_query, harness_configuration_name,
                                         selection.provider_id.text(), selection.model_id, selection.family_id.value());
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (!*checked)
    return std::unexpected(
        refuse_plan("model_selection_unknown", "The selected harness, provider, or model is unknown.", ids));
  return std::move(**checked);
}

// Uses several statements. Without a surrounding transaction, a change between them could pair an
// older roster with a newer revision.
PlanResult<ResolvedExecutionModelPlan> resolve_execution_model_plan_on(
    Session& session, std::string_view harness_configuration_name,
    const product::InteractionModelSelection& selection) {
  const auto ids = plan_selection_ids(harness_configuration_name, selection);
  const auto family_id = selection.family_id;

  // Asked first, so that a family awaiting recovery is refused with the advice to reconnect or
  // refresh, and not with a message about one of its members.
  auto recovery = family_recovery_on(session, family_id);
  if (!recovery) return std::unexpected(std::move(recovery.error()));
  if (*recovery) return std::unexpected(refuse_plan((*recovery)->code, (*recovery)->message, ids));

  // The load filters neither by state nor by the enabled flag; a retired or disabled family is
  // stopped by the revision query below at the latest.
  auto loaded = load_family(session, family_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) {
    return std::unexpected(StorageError::catalog(
        product::CatalogError::invalid("model_family_removed", "The selected model family no longer exists.")));
  }
  const product::ModelFamily& family = **loaded;
  // Only the verdict counts here; the name that validate_family returns is dropped.
  if (auto valid = product::validate_family(family.name, family.members); !valid) {
    return std::unexpected(StorageError::catalog(std::move(valid.error())));
  }
  const product::ModelFamilyMember* orchestrator = plan_orchestrator_of(family);
  if (orchestrator == nullptr) {
    // A valid family always has one; guard the stored rows all the same.
    return std::unexpected(StorageError::catalog(
        product::CatalogError::stored_invariant("stored model family has no orchestrator member")));
  }

  auto orchestrator_checked = validate_execution_model_selection_on(session, harness_configuration_name,
                                                                    plan_member_selection(*orchestrator, family_id));
  if (!orchestrator_checked) {
    // No catalog source means a failure such as a database error. It passes through unchanged, so
    // that it is not presented as an unavailable model.
    const product::CatalogError* cause = orchestrator_checked.error().catalog_source();
    if (cause == nullptr) return std::unexpected(std::move(orchestrator_checked.error()));
    // The cause is followed by just a space, so its text should end as a sentence. Its code is
    // kept for the new refusal, and the ids name the orchestrator instead of the requested model.
    std::string message = "The family orchestrator " + orchestrator->model_id +
                          " is unavailable or incompatible: " + cause->display() +
                          " Reconnect its provider or choose an available orchestrator in a custom family in Settings.";
    const product::ModelSelection orchestrator_ids{.harness_id = std::string(harness_configuration_name),
                                                   .family_id = family_id,
                                                   .provider_id = orchestrator->provider_id,
                                                   .model_id = orchestrator->model_id};
    return std::unexpected(refuse_plan(cause->code(), std::move(message), orchestrator_ids));
  }

  // Besides fetching the revision, this is the test that the family is enabled and active: no row
  // means that it is not.
  auto revision = fetch_scalar<std::int64_t>(
      session, "SELECT revision FROM model_families WHERE id=?1 AND enabled=1 AND lifecycle_state='active'",
      family_id.value());
  if (!revision) return std::unexpected(std::move(revision.error()));
  if (!*revision) {
    return std::unexpected(
        refuse_plan("model_family_unresolvable", "The selected model family is unavailable for execution.", ids));
  }

  std::vector<product::ExecutionModelRoute> roster;
  roster.reserve(family.members.size());
  // The orchestrator is checked again here to take its place in member order. With members A, B
  // and C and a catalog refusal for B, the roster is A, C.
  for (const auto& member : family.members) {
    auto checked = validate_execution_model_selection_on(session, harness_configuration_name,
                                                         plan_member_selection(member, family_id));
    // Only a catalog refusal leaves a member out. Other failures end the resolve, since a failed
    // read would otherwise shrink the roster silently.
    if (checked) {
      roster.push_back(plan_route_of(member, *checked));
    } else if (checked.error().kind() != StorageError::Kind::catalog) {
      return std::unexpected(std::move(checked.error()));
    }
  }

  // Built from the first check and compared with the routes of the second pass, so a plan is
  // returned only if its orchestrator is also a roster entry.
  product::ExecutionModelRoute orchestrator_route = plan_route_of(*orchestrator, *orchestrator_checked);
  bool in_roster = false;
  for (const auto& route : roster) in_roster = in_roster || route == orchestrator_route;
  if (!in_roster) {
    return std::unexpected(refuse_plan("orchestrator_not_in_resolved_family",
                                       "The selected orchestrator is not in the executable family roster.", ids));
  }

  product::ExecutionModelPlan plan{.schema_version = product::current_model_plan_schema_version,
                                   .family_id = family_id,
                                   .family_revision = **revision,
                                   .orchestrator = std::move(orchestrator_route),
                                   .roster = std::move(roster)};
  // The checked selection is moved last, after the orchestrator route has been copied from it.
  return ResolvedExecutionModelPlan{std::move(plan), std::move(*orchestrator_checked)};
}

PlanResult<product::ExecutionHarnessPolicy> load_execution_harness_policy_on(
    Session& session, std::string_view harness_configuration_name) {
  auto stored = read_plan_stored_policy(session, harness_configuration_name);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return finish_plan_policy(std::move(*stored));
}

// For example, "sha256:ab12" passes, while "SHA256:ab12" and an empty text do not.
bool loaded_runtime_digest(std::string_view digest) noexcept {
  return digest.starts_with("sha256:") && digest != "sha256:not-loaded" && digest != "sha256:unavailable";
}

}  // namespace vostrek::app_server::storage::sqlite::catalog

namespace vostrek::app_server::storage::sqlite {

// The arguments are taken by value so that they live in the coroutine frame; the lambda refers to
// them while the read is awaited.
boost::asio::awaitable<std::expected<catalog::ResolvedExecutionModelPlan, StorageError>>
SqliteProductStore::resolve_execution_model_plan(std::string harness_configuration_name,
                                                 product::InteractionModelSelection selection) const {
  auto work = [&](vostrek::sqlite::Session& session) {
    return catalog::resolve_execution_model_plan_on(session, harness_configuration_name, selection);
  };
  auto resolved = co_await read<catalog::ResolvedExecutionModelPlan>(work);
  co_return resolved;
}

// Only the rows are fetched inside the read. A malformed contracts text is therefore reported
// after the read itself has succeeded.
boost::asio::awaitable<std::expected<product::ExecutionHarnessPolicy, StorageError>>
SqliteProductStore::load_execution_harness_policy(std::string harness_configuration_name) const {
  auto work = [&](vostrek::sqlite::Session& session) {
    return catalog::read_plan_stored_policy(session, harness_configuration_name);
  };
  auto stored = co_await read<catalog::StoredHarnessPolicy>(work);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return catalog::finish_plan_policy(std::move(*stored));
}

}  // namespace vostrek::app_server::storage::sqlite
