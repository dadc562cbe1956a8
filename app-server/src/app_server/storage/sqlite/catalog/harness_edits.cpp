/*
 * Saves the user's model rules for one harness and writes batches of readiness results onto
 * harness rows. A rule save reads the stored revision and digest, compares the revision with the
 * caller's, replaces the rules and lastly stores the next revision with a new digest. A readiness
 * batch checks and writes one update after another, so a refusal can follow writes already made
 * for earlier updates. An update that names provider connections also needs a stored route that
 * harness_route_is_usable accepts. A successful readiness write clears the flag by which the due
 * query finds a harness.
 */
#include "app_server/storage/sqlite/catalog/harness_edits.h"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "app_server/records/catalog/harness_model_rules.h"
#include "app_server/records/catalog/harness_readiness.h"
#include "app_server/records/catalog/model_settings.h"
#include "app_server/storage/sqlite/catalog/harness_routes.h"
#include "app_server/storage/sqlite/catalog/onboarding_projection.h"
#include "app_server/storage/sqlite/catalog/readers.h"
#include "app_server/storage/sqlite/columns.h"
#include "support/sqlite/session.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::storage::sqlite::catalog {

namespace {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;

template <class T>
using HarnessEditResult = std::expected<T, StorageError>;

constexpr std::string_view harness_revision_sql =
    "SELECT configuration_revision,configuration_digest FROM product_harnesses WHERE configuration_name=?1 "
    "AND product_visible=1";
constexpr std::string_view delete_rules_sql = "DELETE FROM harness_model_rules WHERE harness_configuration_name=?1";
constexpr std::string_view insert_rule_sql =
    "INSERT INTO harness_model_rules(harness_configuration_name,effect,position,adapter_id,match_kind,model_pattern) "
    "VALUES (?1,?2,?3,?4,?5,?6)";
// The WHERE clause doesn't test the revision again, so this must run on the same session after the
// comparison has passed. The present flag is set even when both lists are empty;
// validate_harness_route then takes its rules branch and, finding no allow rule, accepts the
// model.
constexpr std::string_view update_revision_sql =
    "UPDATE product_harnesses SET configuration_revision=?1,configuration_digest=?2,model_rules_present=1,"
    "model_rules_modified=1 WHERE configuration_name=?3";
// Matching on the generation means a connection that has been replaced since the evaluation yields
// no rows, even if the provider is connected again. Hidden or unavailable models drop out here
// too.
constexpr std::string_view connection_routes_sql =
    "SELECT p.adapter_id,p.access_contract,m.model_id FROM model_providers p JOIN provider_models m "
    "ON m.provider_id=p.id WHERE p.id=?1 AND p.lifecycle_state='active' AND p.connected=1 "
    "AND p.connection_generation=?2 AND m.visible=1 AND m.available=1";
// The digest in the WHERE clause ties a result to the configuration it was measured on. If that
// digest has changed, no row matches and the due flag stays set, so the harness is still listed
// for another evaluation.
constexpr std::string_view write_readiness_sql =
    "UPDATE product_harnesses SET available=?1,unavailable_reason_code=?2,unavailable_reason_message=?3,"
    "readiness_update_due=0 WHERE configuration_name=?4 AND product_visible=1 AND runtime_configuration_digest=?5";
constexpr std::string_view updates_due_sql =
    "SELECT configuration_name FROM product_harnesses WHERE readiness_update_due=1 AND product_visible=1 "
    "ORDER BY configuration_name";

StorageError harness_refusal(std::string_view code, std::string_view message) {
  return StorageError::catalog(product::CatalogError::invalid(code, message));
}

HarnessEditResult<void> insert_rules_on(Session& session, std::string_view harness, std::string_view effect,
                                        const std::vector<product::HarnessModelRule>& rules) {
  // The position restarts at 0 for each call, and so for each effect: two allow rules and one deny
  // rule are stored at allow 0, allow 1 and deny 0. Readers order by effect and then position,
  // which restores both lists.
  for (std::size_t at = 0; at < rules.size(); ++at) {
    const product::HarnessModelRule& rule = rules[at];
    // Equal flags mean that both matchers are set or neither is. The caller has to rule this out
    // beforehand, because the exception leaves after the old rules were deleted and perhaps some
    // new ones inserted.
    if (rule.model_id_exact.has_value() == rule.model_id_regex.has_value()) {
      throw std::logic_error("internal error: entered unreachable code: model rules are validated before persistence");
    }
    const bool exact = rule.model_id_exact.has_value();
    auto inserted = session.execute(insert_rule_sql, harness, effect, static_cast<std::int64_t>(at), rule.adapter_id,
                                    std::string_view(exact ? "exact" : "regex"),
                                    exact ? *rule.model_id_exact : *rule.model_id_regex);
    if (!inserted) return std::unexpected(StorageError::database(std::move(inserted.error())));
  }
  return {};
}

struct ConnectionRoute {
  std::string adapter_id;
  std::string access_contract;
  std::string model_id;
};

HarnessEditResult<ConnectionRoute> connection_route_row(const Row& row) {
  ConnectionRoute out;
  std::optional<StorageError> error;
  // The chain stops at the first column that fails, so the error returned belongs to that column.
  if (!read_column(row, "adapter_id", out.adapter_id, error) ||
      !read_column(row, "access_contract", out.access_contract, error) ||
      !read_column(row, "model_id", out.model_id, error)) {
    return std::unexpected(std::move(*error));
  }
  return out;
}

// Some connection the evaluation relied on still gives the harness a route.
HarnessEditResult<void> check_provider_connections_on(Session& session,
                                                      const product::HarnessRuntimeAvailabilityUpdate& update,
                                                      const std::vector<product::ProductHarness>& harnesses) {
  const auto refused = [] {
    return std::unexpected(
        harness_refusal("provider_connection_superseded", "No current eligible provider route authorizes readiness."));
  };
  auto harness = std::find_if(harnesses.begin(), harnesses.end(),
                              [&](const product::ProductHarness& entry) { return entry.id == update.harness_id; });
  if (harness == harnesses.end()) return refused();
  // One usable route from one connection is enough. A list that is present but empty therefore
  // ends in the refusal, whereas an update without a list never gets here.
  for (const product::HarnessReadinessProviderConnection& connection : *update.provider_connections) {
    // A harness without access contracts can't be authorized through a connection, although
    // harness_route_is_usable by itself reads an empty contract list as no restriction.
    if (connection.generation < 1 || harness->execution_access_contracts.empty()) continue;
    auto routes = fetch_rows_with(session, connection_route_row, connection_routes_sql, connection.provider_id.text(),
                                  connection.generation);
    if (!routes) return std::unexpected(std::move(routes.error()));
    // A route counts if its model was among those the evaluation saw for this connection. With
    // models a and b evaluated and b and c stored now, only b goes on to the route rule.
    for (const ConnectionRoute& route : *routes) {
      if (std::find(connection.model_ids.begin(), connection.model_ids.end(), route.model_id) ==
          connection.model_ids.end()) {
        continue;
      }
      auto usable = harness_route_is_usable(*harness, connection.provider_id.text(), route.adapter_id,
                                            route.access_contract, route.model_id);
      if (!usable) return std::unexpected(std::move(usable.error()));
      if (*usable) return {};
    }
  }
  return refused();
}

// An available harness must carry no reason, and an unavailable one needs a reason whose code and
// message are both more than white space.
bool reason_agrees(const product::HarnessRuntimeAvailabilityUpdate& update) {
  if (update.available) return !update.unavailable_reason;
  return update.unavailable_reason && !vostrek::text::is_blank(update.unavailable_reason->code) &&
         !vostrek::text::is_blank(update.unavailable_reason->message);
}

}  // namespace

HarnessEditResult<void> update_harness_model_rules_on(Session& session, std::string_view harness,
                                                      std::uint32_t expected_revision,
                                                      const product::HarnessModelRules& rules) {
  struct Stored {
    std::int64_t revision = 0;
    std::string digest;
  };
  auto read = [](const Row& row) -> HarnessEditResult<Stored> {
    Stored out;
    std::optional<StorageError> error;
    if (!read_column(row, "configuration_revision", out.revision, error) ||
        !read_column(row, "configuration_digest", out.digest, error)) {
      return std::unexpected(std::move(*error));
    }
    return out;
  };
  auto stored = fetch_rows_with(session, read, harness_revision_sql, harness);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->empty()) return std::unexpected(harness_refusal("harness_unknown", "Unknown product harness."));
  const Stored& row = stored->front();
  // The stored value is wider than the caller's, so the caller's is widened for the comparison.
  // Nothing has been written yet at this point.
  if (row.revision != static_cast<std::int64_t>(expected_revision)) {
    return std::unexpected(harness_refusal("harness_revision_conflict",
                                           "This harness configuration changed. Refresh Settings before saving."));
  }
  // The old rows go first because the new lists replace them completely; rules absent from the new
  // lists are not kept.
  if (auto deleted = session.execute(delete_rules_sql, harness); !deleted) {
    return std::unexpected(StorageError::database(std::move(deleted.error())));
  }
  if (auto allow = insert_rules_on(session, harness, "allow", rules.allow); !allow) return allow;
  if (auto deny = insert_rules_on(session, harness, "deny", rules.deny); !deny) return deny;
  // With revision 4 stored and expected, 5 is written, and a second save that still expects 4 is
  // refused. The digest takes the old digest and the new number as input, so it must be computed
  // before the update overwrites the row.
  const std::int64_t revision = row.revision + 1;
  auto digest = overlay_digest(row.digest, rules, static_cast<std::uint64_t>(revision));
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (auto updated = session.execute(update_revision_sql, revision, *digest, harness); !updated) {
    return std::unexpected(StorageError::database(std::move(updated.error())));
  }
  return {};
}

HarnessEditResult<void> update_harness_runtime_availability_on(
    Session& session, std::span<const product::HarnessRuntimeAvailabilityUpdate> updates,
    const std::map<std::string, std::uint64_t>& published) {
  // Loaded at most once per batch, when the first update with provider connections turns up.
  // Batches without such updates skip the load.
  std::optional<std::vector<product::ProductHarness>> harnesses;
  std::set<std::string, std::less<>> seen;
  for (const product::HarnessRuntimeAvailabilityUpdate& update : updates) {
    if (update.provider_connections) {
      if (!harnesses) {
        auto loaded = load_harnesses(session);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        harnesses = std::move(*loaded);
      }
      if (auto authorized = check_provider_connections_on(session, update, *harnesses); !authorized) {
        return authorized;
      }
    }
    // The set spans the whole batch, so a second update for the same harness is refused even if it
    // equals the first.
    if (update.generation == 0 || !seen.insert(update.harness_id).second) {
      return std::unexpected(
          harness_refusal("harness_readiness_invalid",
                          "Harness readiness updates require unique harnesses and a positive generation."));
    }
    // An equal generation passes: with 7 published, 7 is accepted and 6 refused. A harness missing
    // from the map has no lower bound other than 1. The map isn't changed here, so recording the
    // new generation is left to the caller.
    if (auto last = published.find(update.harness_id); last != published.end() && update.generation < last->second) {
      return std::unexpected(
          harness_refusal("harness_readiness_superseded",
                          "Harness readiness came from an older readiness evaluation than one already published."));
    }
    if (!reason_agrees(update)) {
      return std::unexpected(harness_refusal("harness_readiness_invalid",
                                             "Harness readiness availability and unavailable reason do not agree."));
    }
    // Both stay empty for an available harness, so the write replaces whatever reason the row held
    // before.
    std::optional<std::string> code;
    std::optional<std::string> message;
    if (!update.available && update.unavailable_reason) {
      code = update.unavailable_reason->code;
      message = update.unavailable_reason->message;
    }
    auto written = session.execute(write_readiness_sql, update.available, code, message, update.harness_id,
                                   update.configuration_digest);
    if (!written) return std::unexpected(StorageError::database(std::move(written.error())));
    // Zero rows means that the digest differs, or that the harness is unknown or hidden; all three
    // give the same refusal.
    if (*written != 1) {
      return std::unexpected(harness_refusal("harness_readiness_stale",
                                             "Harness readiness was measured for a stale runtime configuration."));
    }
  }
  return {};
}

HarnessEditResult<std::vector<std::string>> harness_readiness_updates_due_on(Session& session) {
  return fetch_rows_with(
      session, [](const Row& row) { return column<std::string>(row, "configuration_name"); }, updates_due_sql);
}

}  // namespace vostrek::app_server::storage::sqlite::catalog
