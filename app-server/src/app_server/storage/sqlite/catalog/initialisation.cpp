/*
 * Brings the stored catalog in line with the harness list the runtime hands over at start. Rules
 * are validated first; then, in one write transaction, write_catalog reads the previous routes,
 * marks the stored harness rows unavailable and has write_harness rebuild each entry of the
 * prepared list. For each entry, the old route and the ready set decide readiness, and readiness
 * decides availability. Reading must come before marking, since the mark overwrites the
 * availability and digests those decisions compare against. Retirements and the default harness
 * follow once the harness rows exist.
 */
#include "app_server/storage/sqlite/catalog/initialisation.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_server/records/catalog/harness_model_rules.h"
#include "app_server/records/catalog/runtime_product_harness.h"
#include "app_server/storage/sqlite/catalog/execution_plans.h"
#include "app_server/storage/sqlite/catalog/harness_routes.h"
#include "app_server/storage/sqlite/catalog/onboarding_projection.h"
#include "app_server/storage/sqlite/catalog/readers.h"
#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "support/json/writer.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"
#include "support/sqlite/transaction.h"
#include "support/text/utf8.h"

namespace vostrek::app_server::storage::sqlite::catalog {

// Named apart, so that batches compiling several catalog sources together
// never meet helpers of the same name.
namespace {
namespace startup_catalog {

using product::HarnessModelRule;
using product::HarnessModelRules;
using product::RuntimeProductHarness;
using vostrek::sqlite::Session;
using vostrek::sqlite::SqliteError;

template <class T>
using Result = std::expected<T, StorageError>;

struct Reason {
  std::string_view code;
  std::string_view message;
};

constexpr Reason runtime_unavailable{"harness_unavailable", "The harness runtime is unavailable."};
constexpr Reason readiness_pending{"harness_readiness_pending",
                                   "This execution configuration is currently unavailable."};
constexpr Reason access_contract_missing{"harness_access_contract_missing",
                                         "The model-selecting harness has no execution access contract."};
constexpr Reason retired_reason{"harness_retired", "This product harness has been retired."};

// The two configurations that newer ones replaced, each with its successor.
constexpr std::pair<std::string_view, std::string_view> replaced_harnesses[] = {
    {"codex-basic-high", "codex-basic"},
    {"olvex-agent-deep", "olvex-agent-basic"},
};

std::unexpected<StorageError> failed(SqliteError error) {
  return std::unexpected(StorageError::database(std::move(error)));
}

// Drops the success value, so a caller cannot learn from here whether any row matched; only SQLite
// errors are passed on.
template <class... Params>
Result<void> execute(Session& session, std::string_view sql, const Params&... params) {
  auto changed = session.execute(sql, params...);
  if (!changed) return failed(std::move(changed.error()));
  return {};
}

// What this start finds of the routes before it changes anything.
struct LoadedRoute {
  // Read before this start's mark, though an earlier start may have left a mark such as
  // not_loaded_digest here when it did not list the harness.
  std::string runtime_digest;
  bool readiness_update_due = false;
  // Empty means there is no earlier recipe to compare with, and readiness_of then falls back to
  // the ready set.
  std::string runtime_recipe;
};
using LoadedRoutes = std::map<std::string, LoadedRoute, std::less<>>;
// (configuration name, runtime digest) of every route that was ready.
using ReadySet = std::set<std::pair<std::string, std::string>>;

struct ReadyRouteRow {
  std::string name;
  std::string digest;
  static std::expected<ReadyRouteRow, SqliteError> read(const vostrek::sqlite::Row& row) {
    ColumnReader columns(row);
    return columns.finish(ReadyRouteRow{.name = columns.get<std::string>("configuration_name"),
                                        .digest = columns.get<std::string>("runtime_configuration_digest")});
  }
};

// The digest is kept beside the name, so a harness that was ready under another digest is not
// found later. Once write_catalog has set available=0 on every row, this query would return
// nothing.
Result<ReadySet> read_ready_set(Session& session) {
  auto rows = fetch_rows<ReadyRouteRow>(session,
                                        "SELECT configuration_name,runtime_configuration_digest FROM product_harnesses "
                                        "WHERE available=1 AND product_visible=1");
  if (!rows) return std::unexpected(std::move(rows.error()));
  ReadySet ready;
  for (auto& row : *rows) ready.emplace(std::move(row.name), std::move(row.digest));
  return ready;
}

struct LoadedRouteRow {
  std::string name;
  LoadedRoute route;
  static std::expected<LoadedRouteRow, SqliteError> read(const vostrek::sqlite::Row& row) {
    ColumnReader columns(row);
    LoadedRouteRow read;
    read.name = columns.get<std::string>("configuration_name");
    read.route.runtime_digest = columns.get<std::string>("runtime_configuration_digest");
    read.route.readiness_update_due = columns.get<bool>("readiness_update_due");
    read.route.runtime_recipe = columns.get<std::string>("runtime_recipe");
    return columns.finish(std::move(read));
  }
};

// Hidden rows are left out, so a retired harness that the runtime lists again has no stored route
// and is treated as new by the readiness steps.
Result<LoadedRoutes> read_loaded_routes(Session& session) {
  auto rows = fetch_rows<LoadedRouteRow>(
      session,
      "SELECT configuration_name,runtime_configuration_digest,readiness_update_due,runtime_recipe "
      "FROM product_harnesses WHERE product_visible=1");
  if (!rows) return std::unexpected(std::move(rows.error()));
  LoadedRoutes routes;
  for (auto& row : *rows) routes.emplace(std::move(row.name), std::move(row.route));
  return routes;
}

// The runtime's list with the default harness present, sorted by name byte
// for byte, the first of equal names kept.
std::vector<RuntimeProductHarness> prepared_list(std::string_view default_harness,
                                                 const std::vector<RuntimeProductHarness>& harnesses) {
  std::vector<RuntimeProductHarness> list = harnesses;
  const bool listed = std::any_of(list.begin(), list.end(), [&](const RuntimeProductHarness& harness) {
    return harness.configuration_name == default_harness;
  });
  // The default harness gets a row even when the runtime does not offer it. The added entry
  // carries the unavailable digest and a reason, and write_harness leaves its stored rules alone
  // because its name is not in the listed set.
  if (!listed) {
    list.push_back(RuntimeProductHarness{
        .configuration_name = std::string(default_harness),
        .runtime_configuration_digest = std::string(unavailable_digest),
        .runtime_configuration_revision = 1,
        .unavailable_reason = RuntimeProductHarness::Reason{std::string(runtime_unavailable.code),
                                                            std::string(runtime_unavailable.message)},
    });
  }
  // std::string orders by unsigned bytes.
  std::stable_sort(list.begin(), list.end(), [](const RuntimeProductHarness& a, const RuntimeProductHarness& b) {
    return a.configuration_name < b.configuration_name;
  });
  // unique compares neighbours only, so it depends on the sort above, which has to be stable for
  // the runtime's first entry to win. With b (revision 1), a, b (revision 2) the sort gives a, b
  // (revision 1), b (revision 2), and the last one is dropped.
  auto duplicates =
      std::unique(list.begin(), list.end(), [](const RuntimeProductHarness& a, const RuntimeProductHarness& b) {
        return a.configuration_name == b.configuration_name;
      });
  list.erase(duplicates, list.end());
  return list;
}

struct Readiness {
  bool due_from_recipe = false;
  bool pending = false;
};

// Decides whether a coordinated harness may keep the readiness it had; others get neither flag.
// For example, a route that was ready under digest d with recipe r1 and now arrives available with
// d and r2 is due, hence pending. With r1 again and no runtime_updated it is neither, and stays
// ready.
Readiness readiness_of(const RuntimeProductHarness& harness, const LoadedRoute* stored, const ReadySet& ready) {
  if (!harness.coordinated) return {};
  const bool was_ready = ready.contains({harness.configuration_name, harness.runtime_configuration_digest});
  bool due = false;
  // An explicit update outranks the recipe comparison and needs no stored route.
  if (harness.runtime_updated) {
    due = true;
  } else if (!harness.runtime_recipe || stored == nullptr) {
    due = false;
  } else if (!stored->runtime_recipe.empty()) {
    due = *harness.runtime_recipe != stored->runtime_recipe;
  } else {
    // No recipe was stored, so a change cannot be seen directly. The update counts as due only
    // when the runtime reports as unavailable the same name and digest that used to be ready.
    due = !harness.runtime_available && was_ready;
  }
  // A route seen for the first time is not due from its recipe, yet it is pending when the runtime
  // offers it, because it is missing from the ready set. A new digest under a known name has the
  // same effect.
  return {.due_from_recipe = due, .pending = harness.runtime_available && (due || !was_ready)};
}

struct Availability {
  bool available = false;
  std::optional<std::pair<std::string, std::string>> reason;
};

// Picks one reason in a fixed order: missing contract, pending readiness, the runtime's own
// reason, then the general one. An available harness carries no reason.
Availability availability_of(const RuntimeProductHarness& harness, const Readiness& readiness) {
  const bool runtime_ready = harness.runtime_available && !readiness.pending;
  const bool has_contract = !harness.execution_access_contracts.empty();
  // A harness with model rules needs an access contract. One without rules needs it only if it
  // lists model compatibility, so no rules, no contract and an empty compatibility list can still
  // execute.
  const bool can_execute = harness.model_rules ? has_contract : has_contract || harness.model_compatibility.empty();
  if (runtime_ready && can_execute) return {.available = true};
  auto pair = [](Reason reason) { return std::pair{std::string(reason.code), std::string(reason.message)}; };
  if (runtime_ready) return {.reason = pair(access_contract_missing)};
  if (readiness.pending) return {.reason = pair(readiness_pending)};
  // Pending requires runtime_available, so reaching this point means the runtime itself reported
  // the harness unavailable, and its own reason says more than the general one.
  if (harness.unavailable_reason) {
    return {.reason = std::pair{harness.unavailable_reason->code, harness.unavailable_reason->message}};
  }
  return {.reason = pair(runtime_unavailable)};
}

// Gives the next value of the stored flag. For a coordinated harness the flag stays set once it
// is, and a changed digest also sets it, for instance d1 stored and d2 offered. A harness without
// a visible stored route starts with false.
bool readiness_update_due(const RuntimeProductHarness& harness, const LoadedRoute* stored, const Readiness& readiness,
                          bool available) {
  if (stored == nullptr) return false;
  // An uncoordinated harness does not gain the flag here; it only keeps an old one while it is
  // unavailable.
  if (!harness.coordinated) return stored->readiness_update_due && !available;
  if (stored->readiness_update_due || readiness.due_from_recipe) return true;
  // The stored digest has to pass loaded_runtime_digest first, as the column can also hold a mark
  // instead of a configuration's digest.
  return loaded_runtime_digest(stored->runtime_digest) &&
         stored->runtime_digest != harness.runtime_configuration_digest;
}

struct StoredHarness {
  // Set when the user replaced the runtime's rules; this start then leaves the stored rules,
  // compatibility and model_rules_present alone.
  bool rules_modified = false;
  std::int64_t revision = 1;
  std::string digest;
};

struct StoredHarnessRow {
  static std::expected<StoredHarness, SqliteError> read(const vostrek::sqlite::Row& row) {
    ColumnReader columns(row);
    StoredHarness stored;
    stored.rules_modified = columns.get<bool>("model_rules_modified");
    stored.revision = columns.get<std::int64_t>("configuration_revision");
    stored.digest = columns.get<std::string>("configuration_digest");
    return columns.finish(std::move(stored));
  }
};

// An empty optional means the name has no row yet. Hidden rows are found too, unlike in
// read_loaded_routes.
Result<std::optional<StoredHarness>> read_stored_harness(Session& session, std::string_view name) {
  return fetch_optional_row<StoredHarnessRow>(
      session,
      "SELECT model_rules_modified,configuration_revision,configuration_digest FROM product_harnesses "
      "WHERE configuration_name=?1",
      name);
}

Result<HarnessModelRules> read_stored_rules(Session& session, std::string_view name) {
  return stored_harness_model_rules_on(session, name);
}

// Goes into configuration_revision and configuration_digest, while the runtime's own pair has
// separate columns. The two pairs are equal unless the user replaced the rules.
struct Effective {
  std::int64_t revision = 1;
  std::string digest;
};

// Rules the user replaced keep their revision and overlay digest while the
// runtime configuration under them stays the same. The runtime digest is
// the one stored before this start marked every route not loaded:
// comparing with the mark would raise the revision at every start, and a
// run admitted before a restart would no longer match its policy.
Result<Effective> effective_configuration(Session& session, const RuntimeProductHarness& harness,
                                          const LoadedRoute* stored_route) {
  // Has to run before upsert_harness, which overwrites the revision and digest read here.
  auto stored = read_stored_harness(session, harness.configuration_name);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored || !(*stored)->rules_modified) {
    return Effective{harness.runtime_configuration_revision, harness.runtime_configuration_digest};
  }
  if (stored_route != nullptr && stored_route->runtime_digest == harness.runtime_configuration_digest) {
    return Effective{(*stored)->revision, std::move((*stored)->digest)};
  }
  // The runtime configuration under the user's rules changed, or no visible route was stored.
  // Stored revision 4 becomes 5, and the digest is computed from the new runtime digest, the
  // stored rules and 5. If the next start offers the same runtime digest, revision 5 is kept.
  auto rules = read_stored_rules(session, harness.configuration_name);
  if (!rules) return std::unexpected(std::move(rules.error()));
  const std::int64_t revision = (*stored)->revision + 1;
  auto digest = overlay_digest(harness.runtime_configuration_digest, *rules, static_cast<std::uint64_t>(revision));
  if (!digest) return std::unexpected(std::move(digest.error()));
  return Effective{revision, std::move(*digest)};
}

// Each contract is checked before it is written, since JSON text has to be valid Unicode. The
// first bad one fails the whole catalog write, not just this harness.
Result<std::string> access_contracts_json(const std::vector<std::string>& contracts) {
  std::string out;
  json::Writer writer(out);
  writer.begin_array();
  for (const auto& contract : contracts) {
    if (!text::is_valid_utf8(contract)) {
      return std::unexpected(StorageError::serialization("execution access contract is not valid UTF-8"));
    }
    writer.write_string(contract);
  }
  writer.end_array();
  return out;
}

// Inserts the row or refreshes it by name. The conflict branch makes a hidden row visible again
// and does not touch model_rules_modified, so the user's choice survives; model_rules_present then
// keeps its stored value as well.
Result<void> upsert_harness(Session& session, const RuntimeProductHarness& harness, const Availability& availability,
                            const Effective& effective) {
  auto contracts = access_contracts_json(harness.execution_access_contracts);
  if (!contracts) return std::unexpected(std::move(contracts.error()));
  // An available harness leaves both empty, which replaces the reason set by the mark in
  // write_catalog.
  std::optional<std::string> reason_code;
  std::optional<std::string> reason_message;
  if (availability.reason) {
    reason_code = availability.reason->first;
    reason_message = availability.reason->second;
  }
  std::optional<std::string> policy_id;
  std::optional<std::int64_t> policy_version;
  if (harness.family_policy) {
    policy_id = harness.family_policy->id;
    policy_version = harness.family_policy->version;
  }
  return execute(session,
                 "INSERT INTO product_harnesses (configuration_name,label,product_visible,available,"
                 "unavailable_reason_code,unavailable_reason_message,configuration_revision,configuration_digest,"
                 "model_rules_present,execution_access_contracts_json,family_policy_id,family_policy_version,"
                 "runtime_configuration_revision,runtime_configuration_digest) "
                 "VALUES (?1,?2,1,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13) "
                 "ON CONFLICT (configuration_name) DO UPDATE SET label=excluded.label,product_visible=1,"
                 "available=excluded.available,unavailable_reason_code=excluded.unavailable_reason_code,"
                 "unavailable_reason_message=excluded.unavailable_reason_message,"
                 "configuration_revision=excluded.configuration_revision,"
                 "configuration_digest=excluded.configuration_digest,"
                 "model_rules_present=CASE WHEN product_harnesses.model_rules_modified=1 "
                 "THEN product_harnesses.model_rules_present ELSE excluded.model_rules_present END,"
                 "execution_access_contracts_json=excluded.execution_access_contracts_json,"
                 "family_policy_id=excluded.family_policy_id,family_policy_version=excluded.family_policy_version,"
                 "runtime_configuration_revision=excluded.runtime_configuration_revision,"
                 "runtime_configuration_digest=excluded.runtime_configuration_digest",
                 harness.configuration_name, harness_label(harness.configuration_name), availability.available,
                 reason_code, reason_message, effective.revision, effective.digest, harness.model_rules.has_value(),
                 *contracts, policy_id, policy_version, harness.runtime_configuration_revision,
                 harness.runtime_configuration_digest);
}

// Stores the list order as position, counted from 0 separately for each effect, so an allow and a
// deny rule can both have position 0.
Result<void> write_rules(Session& session, std::string_view name, std::string_view effect,
                         const std::vector<HarnessModelRule>& rules) {
  for (std::size_t position = 0; position < rules.size(); ++position) {
    const auto& rule = rules[position];
    // True when both matchers are set or neither is. Past this check exactly one is filled, which
    // is what makes the dereference in the insert valid.
    if (rule.model_id_exact.has_value() == rule.model_id_regex.has_value()) {
      return std::unexpected(StorageError::catalog(product::CatalogError::invalid(
          "harness_model_rule_invalid", "Harness model rule requires exactly one matcher.")));
    }
    const bool exact = rule.model_id_exact.has_value();
    auto written = execute(session,
                           "INSERT INTO harness_model_rules (harness_configuration_name,effect,position,adapter_id,"
                           "match_kind,model_pattern) VALUES (?1,?2,?3,?4,?5,?6)",
                           name, effect, position, rule.adapter_id, exact ? "exact" : "regex",
                           exact ? *rule.model_id_exact : *rule.model_id_regex);
    if (!written) return written;
  }
  return {};
}

// Steps 7.7 to 7.11: the rules and the compatibility of a listed harness
// whose rules the user has not replaced.
Result<void> write_rules_and_compatibility(Session& session, const RuntimeProductHarness& harness) {
  const std::string& name = harness.configuration_name;
  // The rules are deleted and inserted anew, so those the runtime dropped disappear. A harness
  // that no longer has model_rules ends up with no rule rows.
  if (auto deleted = execute(session, "DELETE FROM harness_model_rules WHERE harness_configuration_name=?1", name);
      !deleted) {
    return deleted;
  }
  if (harness.model_rules) {
    if (auto allow = write_rules(session, name, "allow", harness.model_rules->allow); !allow) return allow;
    if (auto deny = write_rules(session, name, "deny", harness.model_rules->deny); !deny) return deny;
  }
  if (auto deleted =
          execute(session, "DELETE FROM harness_provider_compatibility WHERE harness_configuration_name=?1", name);
      !deleted) {
    return deleted;
  }
  for (const auto& entry : harness.model_compatibility) {
    const std::string& provider = entry.provider_id.text();
    // A harness may name a provider that has no row yet. The placeholder uses the id as its label
    // and counts as disconnected; a provider that already has a row keeps it unchanged.
    auto placeholder = execute(session,
                               "INSERT INTO model_providers (id,label,connected,unavailable_reason_code,"
                               "unavailable_reason_message,refreshed_at) VALUES (?1,?1,0,'provider_disconnected',"
                               "'The provider is not connected.','0') ON CONFLICT (id) DO NOTHING",
                               provider);
    if (!placeholder) return placeholder;
    // A missing model list means all models and is stored as all_models=1 without model rows. A
    // list that is present but empty gives all_models=0, also without model rows, so the flag is
    // what tells the two apart.
    auto compatible = execute(session,
                              "INSERT INTO harness_provider_compatibility (harness_configuration_name,provider_id,"
                              "all_models,preferred_model_id) VALUES (?1,?2,?3,?4)",
                              name, provider, !entry.model_ids.has_value(), entry.preferred_model_id);
    if (!compatible) return compatible;
    if (!entry.model_ids) continue;
    for (const auto& model : *entry.model_ids) {
      auto listed = execute(session,
                            "INSERT INTO harness_model_compatibility (harness_configuration_name,provider_id,model_id) "
                            "VALUES (?1,?2,?3)",
                            name, provider, model);
      if (!listed) return listed;
    }
  }
  return {};
}

Result<bool> rules_modified(Session& session, std::string_view name) {
  auto modified = fetch_scalar<bool>(
      session, "SELECT model_rules_modified FROM product_harnesses WHERE configuration_name=?1", name);
  if (!modified) return std::unexpected(std::move(modified.error()));
  return modified->value_or(false);
}

Result<void> write_harness(Session& session, const RuntimeProductHarness& harness, const LoadedRoutes& routes,
                           const ReadySet& ready, const std::set<std::string, std::less<>>& listed) {
  const auto found = routes.find(harness.configuration_name);
  // Null when the harness had no visible row before this start. The pointer stays valid because
  // the map is not changed while the harnesses are written.
  const LoadedRoute* stored = found == routes.end() ? nullptr : &found->second;
  const Readiness readiness = readiness_of(harness, stored, ready);
  const Availability availability = availability_of(harness, readiness);
  const bool due = readiness_update_due(harness, stored, readiness, availability.available);
  auto effective = effective_configuration(session, harness, stored);
  if (!effective) return std::unexpected(std::move(effective.error()));
  // The row has to exist before the update below, which matches by name and would change nothing
  // for a new harness.
  if (auto upserted = upsert_harness(session, harness, availability, *effective); !upserted) return upserted;
  // Stays empty for an uncoordinated harness or one without a recipe; COALESCE then keeps the
  // recipe already stored.
  std::optional<std::string> recipe;
  if (harness.coordinated && harness.runtime_recipe) recipe = *harness.runtime_recipe;
  if (auto marked = execute(session,
                            "UPDATE product_harnesses SET readiness_update_due=?2,"
                            "runtime_recipe=COALESCE(?3,runtime_recipe) WHERE configuration_name=?1",
                            harness.configuration_name, due, recipe);
      !marked) {
    return marked;
  }
  auto modified = rules_modified(session, harness.configuration_name);
  if (!modified) return std::unexpected(std::move(modified.error()));
  // The placeholder, and rules the user replaced, keep what is stored.
  if (!listed.contains(harness.configuration_name) || *modified) return {};
  return write_rules_and_compatibility(session, harness);
}

// Steps 3 to 9, on the caller's write transaction.
Result<void> write_catalog(Session& session, std::string_view default_harness,
                           const std::vector<RuntimeProductHarness>& harnesses) {
  auto ready = read_ready_set(session);
  if (!ready) return std::unexpected(std::move(ready.error()));
  auto routes = read_loaded_routes(session);
  if (!routes) return std::unexpected(std::move(routes.error()));
  // Without a WHERE clause this marks hidden rows too. Rows in the prepared list are rewritten
  // below; a harness the runtime no longer lists keeps the mark and so stays in the catalog as
  // unavailable.
  if (auto marked = execute(session,
                            "UPDATE product_harnesses SET available=0,unavailable_reason_code=?1,"
                            "unavailable_reason_message=?2,runtime_configuration_digest=?3",
                            runtime_unavailable.code, runtime_unavailable.message, not_loaded_digest);
      !marked) {
    return marked;
  }
  // Built from the runtime's own list and not the prepared one, so that write_harness can tell an
  // added default harness apart.
  std::set<std::string, std::less<>> listed;
  for (const auto& harness : harnesses) listed.insert(harness.configuration_name);
  for (const auto& harness : prepared_list(default_harness, harnesses)) {
    if (auto written = write_harness(session, harness, *routes, *ready, listed); !written) return written;
  }
  // Runs after the loop, so the replacement already has its row when threads and defaults begin to
  // name it.
  for (const auto& [retired, replacement] : replaced_harnesses) {
    if (auto moved = retire_absent_product_harness(session, harnesses, retired, replacement); !moved) return moved;
  }
  // Only defaults that are not marked as modified follow the runtime. Completing onboarding sets
  // defaults_modified to 1, after which this update no longer applies.
  return execute(session,
                 "UPDATE product_model_preferences SET default_harness_configuration_name=?1 "
                 "WHERE singleton=1 AND defaults_modified=0",
                 default_harness);
}

}  // namespace startup_catalog
}  // namespace

std::expected<void, StorageError> initialize_model_catalog(
    const vostrek::sqlite::Pool& pool, std::string_view default_harness,
    const std::vector<product::RuntimeProductHarness>& harnesses) {
  // The whole list is validated before a transaction begins, so a bad rule in one harness refuses
  // the entire list without taking the write lock.
  for (const auto& harness : harnesses) {
    if (!harness.model_rules) continue;
    if (auto valid = product::validate_harness_model_rules(*harness.model_rules); !valid) {
      return std::unexpected(StorageError::catalog(std::move(valid.error())));
    }
  }
  auto transaction = pool.begin_write_sync();
  if (!transaction) return startup_catalog::failed(std::move(transaction.error()));
  // Dropped uncommitted on any failure: the catalog keeps what it held.
  if (auto written = startup_catalog::write_catalog(*transaction, default_harness, harnesses); !written) return written;
  // A failed commit is returned as an error too, so success means that the new catalog is stored.
  if (auto committed = transaction->commit(); !committed) return startup_catalog::failed(std::move(committed.error()));
  return {};
}

std::expected<void, StorageError> retire_absent_product_harness(
    vostrek::sqlite::Session& transaction, const std::vector<product::RuntimeProductHarness>& harnesses,
    std::string_view retired, std::string_view replacement) {
  auto named = [&](std::string_view name) {
    return std::any_of(harnesses.begin(), harnesses.end(), [&](const product::RuntimeProductHarness& harness) {
      return harness.configuration_name == name;
    });
  };
  // Without the replacement, the moved rows would name a harness the runtime does not offer; a
  // retired name that is still listed remains in use. With a and b listed, retiring c for a goes
  // ahead, while c for d and b for a do nothing.
  if (!named(replacement) || named(retired)) return {};
  if (auto threads = startup_catalog::execute(
          transaction, "UPDATE threads SET harness_configuration_name=?2 WHERE harness_configuration_name=?1", retired,
          replacement);
      !threads) {
    return threads;
  }
  // Interactions that can still run start their preparation again under
  // the replacement.
  if (auto interactions = interaction_moves::retire_harness_configuration_on(transaction, retired, replacement);
      !interactions) {
    return interactions;
  }
  // Moves the saved default even if the user chose it, as there is no condition on
  // defaults_modified; the flag itself stays as it was.
  if (auto defaults =
          startup_catalog::execute(transaction,
                                   "UPDATE product_model_preferences SET default_harness_configuration_name=?2 "
                                   "WHERE default_harness_configuration_name=?1",
                                   retired, replacement);
      !defaults) {
    return defaults;
  }
  // The row is hidden and not deleted, so its name and rules stay stored, and a later start that
  // lists the name makes it visible again.
  return startup_catalog::execute(
      transaction,
      "UPDATE product_harnesses SET product_visible=0,available=0,unavailable_reason_code=?2,"
      "unavailable_reason_message=?3 WHERE configuration_name=?1",
      retired, startup_catalog::retired_reason.code, startup_catalog::retired_reason.message);
}

}  // namespace vostrek::app_server::storage::sqlite::catalog

namespace vostrek::app_server::storage::sqlite {

std::expected<void, StorageError> SqliteProductStore::initialize_model_catalog(
    std::string_view default_harness, const std::vector<product::RuntimeProductHarness>& harnesses) const {
  return catalog::initialize_model_catalog(pool(), default_harness, harnesses);
}

}  // namespace vostrek::app_server::storage::sqlite
