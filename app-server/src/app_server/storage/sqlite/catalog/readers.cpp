/*
 * Turns rows of the catalog tables into the records that callers work on. Each row type reads its
 * columns through a ColumnReader; the loaders fetch the rows, group child rows in maps by their
 * owner and move each group into its parent record. Families differ: one query lists the ids and
 * load_family then reads each one. A loader stops at its first error, so callers get a complete
 * list or a StorageError, never a partial list. The two store methods at the end take a connection
 * from the pool and run a loader on the blocking pool.
 */
#include "app_server/storage/sqlite/catalog/readers.h"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app_server/records/catalog/harness_model_rules.h"
#include "app_server/records/catalog/model_family.h"
#include "app_server/records/catalog/model_settings.h"
#include "app_server/records/catalog/provider_catalog.h"
#include "app_server/storage/sqlite/catalog/families.h"
#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/store.h"
#include "support/async/blocking_pool.h"
#include "support/json/record.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"
#include "support/text/case.h"
#include "support/text/utf8.h"

namespace vostrek::app_server::storage::sqlite::catalog {

namespace {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;
using vostrek::sqlite::SqliteError;

template <class T>
using ReaderResult = std::expected<T, StorageError>;

// Direct row.get calls fail with a SqliteError; this lifts it into the StorageError that the
// public readers return.
StorageError reader_error(SqliteError error) { return StorageError::database(std::move(error)); }

// Stands in for the error that a missing row does not bring with it: the fetch itself succeeded,
// so there is nothing to pass on.
StorageError reader_row_not_found() {
  return reader_error(SqliteError::column("no rows returned by a query that expected to return at least one row"));
}

using HarnessProviderKey = std::pair<std::string, std::string>;

// A harness as stored, before any check. The reason and policy pairs stay as separate optionals
// because a half-stored pair is refused later, in load_harnesses, with a schema error that a
// SqliteError could not carry.
struct StoredHarnessRow {
  std::string name;
  std::string label;
  bool available = false;
  std::optional<std::string> reason_code;
  std::optional<std::string> reason_message;
  std::int64_t revision = 0;
  // Tells an empty rule set from none at all: when true, a harness without rule rows still gets an
  // empty HarnessModelRules; when false, its rule rows are ignored.
  bool rules_present = false;
  // JSON text that must hold a list of strings; load_harnesses parses it and reports a failure as
  // Serialization.
  std::string contracts_json;
  std::optional<std::string> policy_id;
  std::optional<std::int64_t> policy_version;

  // The get calls return plain values and finish turns them into the record or an error. The
  // braced record is built before finish runs, so all the columns have been read by the time it
  // decides.
  static std::expected<StoredHarnessRow, SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    return columns.finish(StoredHarnessRow{
        .name = columns.get<std::string>("configuration_name"),
        .label = columns.get<std::string>("label"),
        .available = columns.get<bool>("available"),
        .reason_code = columns.get<std::optional<std::string>>("unavailable_reason_code"),
        .reason_message = columns.get<std::optional<std::string>>("unavailable_reason_message"),
        .revision = columns.get<std::int64_t>("configuration_revision"),
        .rules_present = columns.get<bool>("model_rules_present"),
        .contracts_json = columns.get<std::string>("execution_access_contracts_json"),
        .policy_id = columns.get<std::optional<std::string>>("family_policy_id"),
        .policy_version = columns.get<std::optional<std::int64_t>>("family_policy_version"),
    });
  }
};

// Only the two policy columns, for callers that need neither the rest of the harness nor its side
// tables.
struct HarnessPolicyRow {
  std::optional<std::string> policy_id;
  std::optional<std::int64_t> policy_version;

  static std::expected<HarnessPolicyRow, SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    return columns.finish(HarnessPolicyRow{
        .policy_id = columns.get<std::optional<std::string>>("family_policy_id"),
        .policy_version = columns.get<std::optional<std::int64_t>>("family_policy_version"),
    });
  }
};

struct CompatibilityRow {
  std::string harness;
  std::string provider;
  // True leaves the entry's model_ids unset; false gives it a list, which is empty when no model
  // rows exist for the pair.
  bool all_models = false;
  std::optional<std::string> preferred;

  static std::expected<CompatibilityRow, SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    return columns.finish(CompatibilityRow{.harness = columns.get<std::string>("harness_configuration_name"),
                                           .provider = columns.get<std::string>("provider_id"),
                                           .all_models = columns.get<bool>("all_models"),
                                           .preferred = columns.get<std::optional<std::string>>("preferred_model_id")});
  }
};

// One listed model of a harness and provider pair; load_harnesses gathers the rows of a pair into
// one list.
struct ModelListRow {
  std::string harness;
  std::string provider;
  std::string model;

  static std::expected<ModelListRow, SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    return columns.finish(ModelListRow{.harness = columns.get<std::string>("harness_configuration_name"),
                                       .provider = columns.get<std::string>("provider_id"),
                                       .model = columns.get<std::string>("model_id")});
  }
};

// Effect and kind stay as text here. load_harnesses sorts the rules by effect into deny and allow,
// and uses kind to choose between the exact id and the regex.
struct RuleRow {
  std::string harness;
  std::string effect;
  std::string adapter;
  std::string kind;
  std::string pattern;

  static std::expected<RuleRow, SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    return columns.finish(RuleRow{.harness = columns.get<std::string>("harness_configuration_name"),
                                  .effect = columns.get<std::string>("effect"),
                                  .adapter = columns.get<std::string>("adapter_id"),
                                  .kind = columns.get<std::string>("match_kind"),
                                  .pattern = columns.get<std::string>("model_pattern")});
  }
};

// The provider record is filled directly, apart from its reason and its models. The two reason
// columns wait here until load_providers has checked them as a pair.
struct ProviderRow {
  product::Provider provider;
  std::optional<std::string> reason_code;
  std::optional<std::string> reason_message;

  static std::expected<ProviderRow, SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    ProviderRow p;
    p.provider.id = product::ProviderId(columns.get<std::string>("id"));
    p.provider.adapter_id = columns.get<std::string>("adapter_id");
    p.provider.label = columns.get<std::string>("label");
    p.provider.connected = columns.get<bool>("connected");
    p.reason_code = columns.get<std::optional<std::string>>("unavailable_reason_code");
    p.reason_message = columns.get<std::optional<std::string>>("unavailable_reason_message");
    return columns.finish(std::move(p));
  }
};

// Only a holder for read, which returns the ProviderDefinition itself, so fetch_rows yields
// finished definitions with no second mapping pass.
struct ProviderDefinitionRow {
  static std::expected<product::ProviderDefinition, SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    product::ProviderDefinition definition;
    definition.id = product::ProviderId(columns.get<std::string>("id"));
    definition.adapter_id = columns.get<std::string>("adapter_id");
    definition.label = columns.get<std::string>("label");
    // From here on decltype takes the column type from the record's field, so changing a field's
    // type also changes how its column is read.
    definition.endpoint = columns.get<decltype(definition.endpoint)>("endpoint");
    definition.access_contract = columns.get<decltype(definition.access_contract)>("access_contract");
    definition.credential_reference = columns.get<decltype(definition.credential_reference)>("credential_reference");
    definition.lifecycle_state = columns.get<decltype(definition.lifecycle_state)>("lifecycle_state");
    definition.removed_at = columns.get<decltype(definition.removed_at)>("removed_at");
    definition.connection_generation = columns.get<decltype(definition.connection_generation)>("connection_generation");
    return columns.finish(std::move(definition));
  }
};

struct IdRow {
  std::int64_t id = 0;

  static std::expected<IdRow, SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    return columns.finish(IdRow{columns.get<std::int64_t>("id")});
  }
};

// The one place where the pair rule is kept, shared by both row overloads and by the loaders that
// already hold the two texts. The both-missing test comes first, so the second test is left with
// half pairs only.
ReaderResult<std::optional<product::UnavailableReason>> reason_from_pair(std::optional<std::string> code,
                                                                         std::optional<std::string> message) {
  if (!code && !message) return std::nullopt;
  if (!code || !message) {
    return std::unexpected(
        StorageError::incompatible_schema("availability reason code and message must be stored together"));
  }
  return product::UnavailableReason{std::move(*code), std::move(*message)};
}

// What the side tables hold for one harness, collected by name before the harness records are
// built. Each compatibility row adds one element to provider_ids and one to compatibility, so the
// two lists keep the same length and order.
struct HarnessSideRows {
  std::vector<product::ProviderId> provider_ids;
  std::vector<product::HarnessModelCompatibility> compatibility;
  product::HarnessModelRules rules;
};

}  // namespace

// Reading into an optional keeps two cases apart: the outer result fails when the column cannot be
// read, while a stored NULL is a successful read of an empty optional.
ReaderResult<std::optional<product::UnavailableReason>> reason_from_row(const Row& row) {
  auto code = row.get<std::optional<std::string>>("unavailable_reason_code");
  if (!code) return std::unexpected(reader_error(std::move(code.error())));
  auto message = row.get<std::optional<std::string>>("unavailable_reason_message");
  if (!message) return std::unexpected(reader_error(std::move(message.error())));
  return reason_from_pair(std::move(*code), std::move(*message));
}

// Takes the same steps as the overload by name and ends in the same pair check, so a half pair is
// refused alike however the columns are addressed.
ReaderResult<std::optional<product::UnavailableReason>> reason_from_row(const Row& row, int code_column,
                                                                        int message_column) {
  auto code = row.get<std::optional<std::string>>(code_column);
  if (!code) return std::unexpected(reader_error(std::move(code.error())));
  auto message = row.get<std::optional<std::string>>(message_column);
  if (!message) return std::unexpected(reader_error(std::move(message.error())));
  return reason_from_pair(std::move(*code), std::move(*message));
}

ReaderResult<product::ModelSettingsDefaults> load_defaults(Session& session) {
  struct DefaultsRow {
    std::string harness;
    std::string provider;
    // NULL when no default family is set; the record's family_id then stays unset.
    std::optional<std::int64_t> family;
    bool modified = false;

    static std::expected<DefaultsRow, SqliteError> read(const Row& row) {
      ColumnReader columns(row);
      return columns.finish(DefaultsRow{.harness = columns.get<std::string>("default_harness_configuration_name"),
                                        .provider = columns.get<std::string>("default_provider_id"),
                                        .family = columns.get<std::optional<std::int64_t>>("default_family_id"),
                                        .modified = columns.get<bool>("defaults_modified")});
    }
  };
  auto row = fetch_optional_row<DefaultsRow>(
      session,
      "SELECT default_harness_configuration_name,default_provider_id,default_family_id,defaults_modified "
      "FROM product_model_preferences WHERE singleton=1");
  if (!row) return std::unexpected(std::move(row.error()));
  // The outer result has already ruled out a failed statement, so an empty optional here means
  // that the preferences row itself is absent.
  if (!*row) return std::unexpected(reader_row_not_found());
  std::string harness = std::move((*row)->harness);
  std::string provider = std::move((*row)->provider);
  const std::optional<std::int64_t> family = (*row)->family;
  const bool modified = (*row)->modified;
  product::ModelSettingsDefaults defaults;
  defaults.harness_id = std::move(harness);
  defaults.provider_id = product::ProviderId(std::move(provider));
  // The stored id is checked positive at start-up; a broken one still reads
  // as stored rather than being dropped.
  if (family) defaults.family_id = product::ModelFamilyId::unchecked(*family);
  defaults.defaults_modified = modified;
  return defaults;
}

// The filter and the ORDER BY must stay equal to those in load_harnesses: entry i here belongs to
// harness i there only because both queries pick and sort the same rows.
ReaderResult<std::vector<std::optional<product::FamilyPolicyReference>>> load_harness_family_policies(
    Session& session) {
  auto rows = fetch_rows<HarnessPolicyRow>(
      session,
      "SELECT family_policy_id,family_policy_version FROM product_harnesses WHERE product_visible=1 "
      "ORDER BY label,configuration_name");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::optional<product::FamilyPolicyReference>> policies;
  policies.reserve(rows->size());
  for (auto& row : *rows) {
    // True exactly when one of the two columns is NULL: an id without a version is refused, and so
    // is a version without an id.
    if (row.policy_id.has_value() != row.policy_version.has_value()) {
      return std::unexpected(StorageError::incompatible_schema("harness family policy is partially populated"));
    }
    if (!row.policy_id) {
      // Appends an empty optional instead of skipping the row, which would shift every later
      // policy away from its harness.
      policies.emplace_back();
      continue;
    }
    policies.emplace_back(
        product::FamilyPolicyReference{std::move(*row.policy_id), static_cast<std::uint32_t>(*row.policy_version)});
  }
  return policies;
}

// Runs four statements and joins their rows by configuration name. The side tables are read
// without a visibility filter, so rows of hidden harnesses are collected too and dropped at the
// end because no harness claims them.
ReaderResult<std::vector<product::ProductHarness>> load_harnesses(Session& session) {
  // Statement 1, read as stored; the rows are mapped after the side tables.
  auto rows = fetch_rows<StoredHarnessRow>(
      session,
      "SELECT configuration_name,label,available,unavailable_reason_code,unavailable_reason_message,"
      "configuration_revision,model_rules_present,execution_access_contracts_json,family_policy_id,"
      "family_policy_version FROM product_harnesses WHERE product_visible=1 ORDER BY label,configuration_name");
  if (!rows) return std::unexpected(std::move(rows.error()));

  // The order by provider id carries through to the result, since rows are appended to each
  // harness in the order they arrive.
  auto compatibility =
      fetch_rows<CompatibilityRow>(session,
                                   "SELECT harness_configuration_name,provider_id,all_models,preferred_model_id FROM "
                                   "harness_provider_compatibility ORDER BY provider_id");
  if (!compatibility) return std::unexpected(std::move(compatibility.error()));

  // Statement 3 feeds the compatibility entries' model lists.
  auto listed = fetch_rows<ModelListRow>(
      session,
      "SELECT harness_configuration_name,provider_id,model_id FROM harness_model_compatibility ORDER BY model_id");
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Keyed by harness and provider together: the rows (h1,p1,a), (h1,p1,b) and (h2,p1,a) give the
  // list [a,b] under (h1,p1) and [a] under (h2,p1).
  std::map<HarnessProviderKey, std::vector<std::string>> model_lists;
  for (auto& entry : *listed) {
    // The three moves take different members of the row, so the order in which they are evaluated
    // does not matter.
    model_lists[{std::move(entry.harness), std::move(entry.provider)}].push_back(std::move(entry.model));
  }

  // Sorting by position within each effect keeps the deny and allow lists of a harness in their
  // stored order.
  auto rules = fetch_rows<RuleRow>(session,
                                   "SELECT harness_configuration_name,effect,adapter_id,match_kind,model_pattern FROM "
                                   "harness_model_rules ORDER BY harness_configuration_name,effect,position");
  if (!rules) return std::unexpected(std::move(rules.error()));

  std::map<std::string, HarnessSideRows, std::less<>> sides;
  // 2. Compatibility, each entry taking its model list out of the map.
  for (auto& c : *compatibility) {
    product::HarnessModelCompatibility entry;
    // Copies the provider id, because the lookup below and the side's provider list still need it;
    // the last use moves it.
    entry.provider_id = product::ProviderId(c.provider);
    if (!c.all_models) {
      auto found = model_lists.find(HarnessProviderKey{c.harness, c.provider});
      if (found != model_lists.end()) {
        entry.model_ids = std::move(found->second);
        model_lists.erase(found);
      } else {
        // An empty list, not an unset one. With all_models false and no model rows the pair lists
        // no model, whereas an unset list is what all_models true leaves behind.
        entry.model_ids = std::vector<std::string>{};
      }
    }
    entry.preferred_model_id = std::move(c.preferred);
    // The first row that names a harness creates its side entry, so a harness without
    // compatibility or rule rows has none; the mapping step below handles that case.
    auto& side = sides[c.harness];
    side.provider_ids.push_back(product::ProviderId(std::move(c.provider)));
    side.compatibility.push_back(std::move(entry));
  }
  // 3. Rules.
  for (auto& r : *rules) {
    product::HarnessModelRule rule;
    rule.adapter_id = std::move(r.adapter);
    // The kind decides which field receives the pattern: "exact" fills model_id_exact and "regex"
    // fills model_id_regex, so a rule carries at most one of them.
    if (r.kind == "exact") {
      rule.model_id_exact = std::move(r.pattern);
    } else if (r.kind == "regex") {
      rule.model_id_regex = std::move(r.pattern);
    }
    auto& side = sides[r.harness];
    if (r.effect == "deny") {
      side.rules.deny.push_back(std::move(rule));
    } else if (r.effect == "allow") {
      side.rules.allow.push_back(std::move(rule));
    } else {
      // Fails the whole load, even when the rule belongs to a harness that is not visible, because
      // the rules are sorted before any harness is matched.
      return std::unexpected(StorageError::incompatible_schema("unknown harness model rule effect"));
    }
  }
  // 4. Harnesses.
  std::vector<product::ProductHarness> harnesses;
  harnesses.reserve(rows->size());
  for (auto& h : *rows) {
    // The checks on the reason, the contracts and the policy come before the record is built, so a
    // broken row ends the load with nothing half mapped.
    auto reason = reason_from_pair(std::move(h.reason_code), std::move(h.reason_message));
    if (!reason) return std::unexpected(std::move(reason.error()));
    auto contracts = json::read_text<std::vector<std::string>>(h.contracts_json);
    if (!contracts) return std::unexpected(StorageError::serialization(contracts.error().with_path()));
    if (h.policy_id.has_value() != h.policy_version.has_value()) {
      return std::unexpected(StorageError::incompatible_schema("harness family policy is partially populated"));
    }
    product::ProductHarness harness;
    // The lookup needs h.name, so it has to run before the name is moved into harness.id below.
    if (auto found = sides.find(h.name); found != sides.end()) {
      harness.compatible_provider_ids = std::move(found->second.provider_ids);
      harness.model_compatibility = std::move(found->second.compatibility);
      // Compatibility alone is enough to create a side entry, so the flag decides whether its
      // rules, possibly both empty, are handed over.
      if (h.rules_present) harness.model_rules = std::move(found->second.rules);
      sides.erase(found);
    } else if (h.rules_present) {
      // No side rows at all, yet the harness is marked as having rules: it gets an empty set,
      // which differs from the unset rules of a harness with the flag off.
      harness.model_rules = product::HarnessModelRules{};
    }
    harness.id = std::move(h.name);
    harness.label = std::move(h.label);
    harness.available = h.available;
    harness.unavailable_reason = std::move(*reason);
    harness.configuration_revision = static_cast<std::uint32_t>(h.revision);
    harness.execution_access_contracts = std::move(*contracts);
    if (h.policy_id) {
      harness.family_policy =
          product::FamilyPolicyReference{std::move(*h.policy_id), static_cast<std::uint32_t>(*h.policy_version)};
    }
    harnesses.push_back(std::move(harness));
  }
  return harnesses;
}

// Only active providers are returned, but the models of all providers are read; those whose
// provider is not active stay unclaimed in the map and are dropped with it.
ReaderResult<std::vector<product::Provider>> load_providers(Session& session) {
  auto rows =
      fetch_rows<ProviderRow>(session,
                              "SELECT id,adapter_id,label,connected,unavailable_reason_code,unavailable_reason_message "
                              "FROM model_providers WHERE lifecycle_state='active' ORDER BY label,id");
  if (!rows) return std::unexpected(std::move(rows.error()));

  // Returns StorageError instead of SqliteError, because a half-stored reason is a schema error
  // and has to leave through the same result as a failed column.
  struct ModelRow {
    std::string provider;
    product::ProviderModel model;

    static ReaderResult<ModelRow> read(const Row& row) {
      ColumnReader columns(row);
      ModelRow m;
      m.provider = columns.get<std::string>("provider_id");
      m.model.id = columns.get<decltype(m.model.id)>("model_id");
      m.model.label = columns.get<decltype(m.model.label)>("label");
      m.model.visible = columns.get<bool>("visible");
      m.model.available = columns.get<bool>("available");
      // Checks the first five columns before the reason pair is read, so errors come out in column
      // order: a bad label is reported ahead of a broken reason, and that ahead of a bad
      // provider_default.
      auto read = columns.finish(std::move(m));
      if (!read) return std::unexpected(reader_error(std::move(read.error())));
      auto reason = reason_from_row(row);
      if (!reason) return std::unexpected(std::move(reason.error()));
      read->model.unavailable_reason = std::move(*reason);
      // A second reader for the two columns after the reason. They go straight into the finished
      // record, so finish gets a dummy value and is called just for its error.
      ColumnReader tail(row);
      read->model.provider_default = tail.get<bool>("provider_default");
      read->model.replacement_model_id = tail.get<std::optional<std::string>>("replacement_model_id");
      if (auto done = tail.finish(true); !done) return std::unexpected(reader_error(std::move(done.error())));
      return std::move(*read);
    }
  };
  auto listed = fetch_rows<ModelRow>(
      session,
      "SELECT provider_id,model_id,label,visible,available,unavailable_reason_code,unavailable_reason_message,"
      "provider_default,replacement_model_id FROM provider_models ORDER BY provider_id,provider_order,model_id");
  if (!listed) return std::unexpected(std::move(listed.error()));
  // The transparent comparison lets the find below look up the provider's id text without first
  // turning it into a std::string key.
  std::map<std::string, std::vector<product::ProviderModel>, std::less<>> models;
  // The query sorts by provider_order and then model_id within a provider, and appending keeps
  // that order in each list.
  for (auto& entry : *listed) models[entry.provider].push_back(std::move(entry.model));

  std::vector<product::Provider> providers;
  providers.reserve(rows->size());
  for (auto& p : *rows) {
    auto reason = reason_from_pair(std::move(p.reason_code), std::move(p.reason_message));
    if (!reason) return std::unexpected(std::move(reason.error()));
    p.provider.unavailable_reason = std::move(*reason);
    // A provider without model rows is still returned, with the model list it started with.
    if (auto found = models.find(p.provider.id.text()); found != models.end()) {
      p.provider.models = std::move(found->second);
      models.erase(found);
    }
    providers.push_back(std::move(p.provider));
  }
  return providers;
}

// Reads the ids first and then each family in turn, so n active families cost one query plus n
// calls of load_family. The position order of the ids becomes the order of the result.
ReaderResult<std::vector<product::ModelFamily>> load_families(Session& session) {
  auto ids =
      fetch_rows<IdRow>(session, "SELECT id FROM model_families WHERE lifecycle_state='active' ORDER BY position,id");
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::vector<product::ModelFamily> families;
  families.reserve(ids->size());
  for (const auto& row : *ids) {
    auto family = load_family(session, product::ModelFamilyId::unchecked(row.id));
    if (!family) return std::unexpected(std::move(family.error()));
    // The id was listed by the query above, so an empty result is treated as an error; skipping it
    // would silently shorten the list.
    if (!*family) return std::unexpected(reader_row_not_found());
    families.push_back(std::move(**family));
  }
  return families;
}

// There is no mapping step after the fetch: the row reader already yields definitions, so both the
// rows and an error pass through unchanged.
ReaderResult<std::vector<product::ProviderDefinition>> load_provider_definitions(Session& session) {
  return fetch_rows<ProviderDefinitionRow>(
      session,
      "SELECT id,adapter_id,label,endpoint,access_contract,credential_reference,lifecycle_state,removed_at,"
      "connection_generation FROM model_providers ORDER BY label,id");
}

// Walks the identifier from one hyphen to the next. "a--b" gives the pieces "a", "" and "b" and so
// "A B"; "-a" and "a-" both give "A", because the empty piece adds neither text nor a space.
std::string harness_label(std::string_view identifier) {
  std::string label;
  std::size_t start = 0;
  // The bound includes size(), so after a trailing hyphen the loop runs once more on an empty
  // piece, finds no further hyphen and leaves through the break.
  while (start <= identifier.size()) {
    const auto dash = identifier.find('-', start);
    const auto end = dash == std::string_view::npos ? identifier.size() : dash;
    const auto piece = identifier.substr(start, end - start);
    if (!piece.empty()) {
      // The space goes in front of a piece, and only when the label already has text, so none ends
      // up at either end or doubled.
      if (!label.empty()) label.push_back(' ');
      // Length of the first character in bytes, not a fixed 1: in "élan" it is 2, so "é" is
      // upper-cased whole and "lan" is appended as it stands.
      const auto first = text::decode_front(piece).length;
      label += text::uppercase_full(piece.substr(0, first));
      label += piece.substr(first);
    }
    // Has to come before the next assignment: npos + 1 wraps to 0, which would start the walk
    // again from the beginning and never end.
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return label;
}

}  // namespace vostrek::app_server::storage::sqlite::catalog

namespace vostrek::app_server::storage::sqlite {

namespace {

// Declared again because the alias above sits inside the catalog namespace, where unqualified
// lookup from here does not reach.
template <class T>
using ReaderResult = std::expected<T, StorageError>;

// The store is a parameter so that the coroutine's frame keeps its pool.
boost::asio::awaitable<ReaderResult<std::optional<product::ModelFamily>>> get_model_family_on(
    SqliteProductStore store, product::ModelFamilyId id) {
  // The connection is a local of the coroutine, so it stays held until the family has been read
  // and the coroutine ends.
  auto connection = co_await store.pool().acquire();
  if (!connection) co_return std::unexpected(StorageError::database(std::move(connection.error())));
  // Captures connection and id by reference. Both live in the coroutine's frame, which stays in
  // place while the co_await below waits for the job.
  auto job = [&] { return catalog::load_family(*connection, id); };
  co_return co_await async::blocking(store.blocking(), std::move(job));
}

boost::asio::awaitable<ReaderResult<std::vector<product::ProviderDefinition>>> load_provider_definitions_on(
    SqliteProductStore store) {
  auto connection = co_await store.pool().acquire();
  if (!connection) co_return std::unexpected(StorageError::database(std::move(connection.error())));
  // The same arrangement as for a single family: the load runs on the blocking pool, and the
  // connection it refers to stays in this frame.
  auto job = [&] { return catalog::load_provider_definitions(*connection); };
  co_return co_await async::blocking(store.blocking(), std::move(job));
}

}  // namespace

// Not a coroutine itself. It passes a copy of *this to one, so the returned awaitable does not
// depend on this object staying alive.
boost::asio::awaitable<ReaderResult<std::optional<product::ModelFamily>>> SqliteProductStore::get_model_family(
    product::ModelFamilyId id) const {
  return get_model_family_on(*this, id);
}

boost::asio::awaitable<ReaderResult<std::vector<product::ProviderDefinition>>>
SqliteProductStore::load_provider_definitions() const {
  return load_provider_definitions_on(*this);
}

}  // namespace vostrek::app_server::storage::sqlite
