#include "app_server/storage/sqlite/catalog/readers.h"

#include <map>
#include <string>
#include <utility>

#include "app_server/records/catalog/harness_model_rules.h"
#include "app_server/records/catalog/model_family.h"
#include "app_server/records/catalog/model_settings.h"
#include "app_server/records/catalog/provider_catalog.h"
#include "app_server/storage/sqlite/catalog/families.h"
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

StorageError reader_error(SqliteError error) { return StorageError::database(std::move(error)); }

StorageError reader_row_not_found() {
  return reader_error(SqliteError::column("no rows returned by a query that expected to return at least one row"));
}

// Reads column `index` as T into `out`; false (with `error` set) on failure.
template <class T>
bool read_column(const Row& row, int index, T& out, std::optional<StorageError>& error) {
  auto value = row.get<T>(index);
  if (!value) {
    error = reader_error(std::move(value.error()));
    return false;
  }
  out = std::move(*value);
  return true;
}

// Runs `sql` to its end, each row through `each(row)` (returning
// ReaderResult<void>); the first failure ends the walk.
template <class Each>
ReaderResult<void> reader_rows(Session& session, std::string_view sql, Each&& each) {
  auto statement = session.query(sql);
  if (!statement) return std::unexpected(reader_error(std::move(statement.error())));
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(reader_error(std::move(row.error())));
    if (!*row) return {};
    if (auto done = each(**row); !done) return done;
  }
}

using HarnessProviderKey = std::pair<std::string, std::string>;

struct StoredHarnessRow {
  std::string name;
  std::string label;
  bool available = false;
  std::optional<std::string> reason_code;
  std::optional<std::string> reason_message;
  std::int64_t revision = 0;
  bool rules_present = false;
  std::string contracts_json;
  std::optional<std::string> policy_id;
  std::optional<std::int64_t> policy_version;
};

ReaderResult<std::optional<product::UnavailableReason>> reason_from_pair(std::optional<std::string> code,
                                                                         std::optional<std::string> message) {
  if (!code && !message) return std::nullopt;
  if (!code || !message) {
    return std::unexpected(
        StorageError::incompatible_schema("availability reason code and message must be stored together"));
  }
  return product::UnavailableReason{std::move(*code), std::move(*message)};
}

struct HarnessSideRows {
  std::vector<product::ProviderId> provider_ids;
  std::vector<product::HarnessModelCompatibility> compatibility;
  product::HarnessModelRules rules;
};

}  // namespace

ReaderResult<std::optional<product::UnavailableReason>> reason_from_row(const Row& row, int code_column,
                                                                        int message_column) {
  auto code = row.get<std::optional<std::string>>(code_column);
  if (!code) return std::unexpected(reader_error(std::move(code.error())));
  auto message = row.get<std::optional<std::string>>(message_column);
  if (!message) return std::unexpected(reader_error(std::move(message.error())));
  return reason_from_pair(std::move(*code), std::move(*message));
}

ReaderResult<product::ModelSettingsDefaults> load_defaults(Session& session) {
  auto statement = session.query(
      "SELECT default_harness_configuration_name,default_provider_id,default_family_id,defaults_modified "
      "FROM product_model_preferences WHERE singleton=1");
  if (!statement) return std::unexpected(reader_error(std::move(statement.error())));
  auto row = statement->step();
  if (!row) return std::unexpected(reader_error(std::move(row.error())));
  if (!*row) return std::unexpected(reader_row_not_found());
  const Row& r = **row;
  std::optional<StorageError> error;
  std::string harness;
  std::string provider;
  std::optional<std::int64_t> family;
  bool modified = false;
  if (!read_column(r, 0, harness, error) || !read_column(r, 1, provider, error) || !read_column(r, 2, family, error) ||
      !read_column(r, 3, modified, error)) {
    return std::unexpected(std::move(*error));
  }
  product::ModelSettingsDefaults defaults;
  defaults.harness_id = std::move(harness);
  defaults.provider_id = product::ProviderId(std::move(provider));
  // The stored id is checked positive at start-up; a broken one still reads
  // as stored rather than being dropped.
  if (family) defaults.family_id = product::ModelFamilyId::unchecked(*family);
  defaults.defaults_modified = modified;
  return defaults;
}

ReaderResult<std::vector<product::ProductHarness>> load_harnesses(Session& session) {
  // Statement 1, read as stored; the rows are mapped after the side tables.
  std::vector<StoredHarnessRow> rows;
  auto stored = reader_rows(
      session,
      "SELECT configuration_name,label,available,unavailable_reason_code,unavailable_reason_message,"
      "configuration_revision,model_rules_present,execution_access_contracts_json,family_policy_id,"
      "family_policy_version FROM product_harnesses WHERE product_visible=1 ORDER BY label,configuration_name",
      [&](const Row& row) -> ReaderResult<void> {
        std::optional<StorageError> error;
        StoredHarnessRow h;
        if (!read_column(row, 0, h.name, error) || !read_column(row, 1, h.label, error) ||
            !read_column(row, 2, h.available, error) || !read_column(row, 3, h.reason_code, error) ||
            !read_column(row, 4, h.reason_message, error) || !read_column(row, 5, h.revision, error) ||
            !read_column(row, 6, h.rules_present, error) || !read_column(row, 7, h.contracts_json, error) ||
            !read_column(row, 8, h.policy_id, error) || !read_column(row, 9, h.policy_version, error)) {
          return std::unexpected(std::move(*error));
        }
        rows.push_back(std::move(h));
        return {};
      });
  if (!stored) return std::unexpected(std::move(stored.error()));

  struct CompatibilityRow {
    std::string harness;
    std::string provider;
    bool all_models = false;
    std::optional<std::string> preferred;
  };
  std::vector<CompatibilityRow> compatibility;
  auto compatible =
      reader_rows(session,
                  "SELECT harness_configuration_name,provider_id,all_models,preferred_model_id FROM "
                  "harness_provider_compatibility ORDER BY provider_id",
                  [&](const Row& row) -> ReaderResult<void> {
                    std::optional<StorageError> error;
                    CompatibilityRow c;
                    if (!read_column(row, 0, c.harness, error) || !read_column(row, 1, c.provider, error) ||
                        !read_column(row, 2, c.all_models, error) || !read_column(row, 3, c.preferred, error)) {
                      return std::unexpected(std::move(*error));
                    }
                    compatibility.push_back(std::move(c));
                    return {};
                  });
  if (!compatible) return std::unexpected(std::move(compatible.error()));

  // Statement 3 feeds step 1 of the join as it is read.
  std::map<HarnessProviderKey, std::vector<std::string>> model_lists;
  auto listed = reader_rows(
      session,
      "SELECT harness_configuration_name,provider_id,model_id FROM harness_model_compatibility ORDER BY model_id",
      [&](const Row& row) -> ReaderResult<void> {
        std::optional<StorageError> error;
        std::string harness;
        std::string provider;
        std::string model;
        if (!read_column(row, 0, harness, error) || !read_column(row, 1, provider, error) ||
            !read_column(row, 2, model, error)) {
          return std::unexpected(std::move(*error));
        }
        model_lists[{std::move(harness), std::move(provider)}].push_back(std::move(model));
        return {};
      });
  if (!listed) return std::unexpected(std::move(listed.error()));

  struct RuleRow {
    std::string harness;
    std::string effect;
    std::string adapter;
    std::string kind;
    std::string pattern;
  };
  std::vector<RuleRow> rules;
  auto ruled = reader_rows(session,
                           "SELECT harness_configuration_name,effect,adapter_id,match_kind,model_pattern FROM "
                           "harness_model_rules ORDER BY harness_configuration_name,effect,position",
                           [&](const Row& row) -> ReaderResult<void> {
                             std::optional<StorageError> error;
                             RuleRow r;
                             if (!read_column(row, 0, r.harness, error) || !read_column(row, 1, r.effect, error) ||
                                 !read_column(row, 2, r.adapter, error) || !read_column(row, 3, r.kind, error) ||
                                 !read_column(row, 4, r.pattern, error)) {
                               return std::unexpected(std::move(*error));
                             }
                             rules.push_back(std::move(r));
                             return {};
                           });
  if (!ruled) return std::unexpected(std::move(ruled.error()));

  std::map<std::string, HarnessSideRows, std::less<>> sides;
  // 2. Compatibility, each entry taking its model list out of the map.
  for (auto& c : compatibility) {
    product::HarnessModelCompatibility entry;
    entry.provider_id = product::ProviderId(c.provider);
    if (!c.all_models) {
      auto found = model_lists.find(HarnessProviderKey{c.harness, c.provider});
      if (found != model_lists.end()) {
        entry.model_ids = std::move(found->second);
        model_lists.erase(found);
      } else {
        entry.model_ids = std::vector<std::string>{};
      }
    }
    entry.preferred_model_id = std::move(c.preferred);
    auto& side = sides[c.harness];
    side.provider_ids.push_back(product::ProviderId(std::move(c.provider)));
    side.compatibility.push_back(std::move(entry));
  }
  // 3. Rules.
  for (auto& r : rules) {
    product::HarnessModelRule rule;
    rule.adapter_id = std::move(r.adapter);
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
      return std::unexpected(StorageError::incompatible_schema("unknown harness model rule effect"));
    }
  }
  // 4. Harnesses.
  std::vector<product::ProductHarness> harnesses;
  harnesses.reserve(rows.size());
  for (auto& h : rows) {
    auto reason = reason_from_pair(std::move(h.reason_code), std::move(h.reason_message));
    if (!reason) return std::unexpected(std::move(reason.error()));
    auto contracts = json::read_text<std::vector<std::string>>(h.contracts_json);
    if (!contracts) return std::unexpected(StorageError::serialization(contracts.error().with_path()));
    if (h.policy_id.has_value() != h.policy_version.has_value()) {
      return std::unexpected(StorageError::incompatible_schema("harness family policy is partially populated"));
    }
    product::ProductHarness harness;
    if (auto found = sides.find(h.name); found != sides.end()) {
      harness.compatible_provider_ids = std::move(found->second.provider_ids);
      harness.model_compatibility = std::move(found->second.compatibility);
      if (h.rules_present) harness.model_rules = std::move(found->second.rules);
      sides.erase(found);
    } else if (h.rules_present) {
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

ReaderResult<std::vector<product::Provider>> load_providers(Session& session) {
  struct ProviderRow {
    product::Provider provider;
    std::optional<std::string> reason_code;
    std::optional<std::string> reason_message;
  };
  std::vector<ProviderRow> rows;
  auto stored = reader_rows(
      session,
      "SELECT id,adapter_id,label,connected,unavailable_reason_code,unavailable_reason_message "
      "FROM model_providers WHERE lifecycle_state='active' ORDER BY label,id",
      [&](const Row& row) -> ReaderResult<void> {
        std::optional<StorageError> error;
        std::string id;
        ProviderRow p;
        if (!read_column(row, 0, id, error) || !read_column(row, 1, p.provider.adapter_id, error) ||
            !read_column(row, 2, p.provider.label, error) || !read_column(row, 3, p.provider.connected, error) ||
            !read_column(row, 4, p.reason_code, error) || !read_column(row, 5, p.reason_message, error)) {
          return std::unexpected(std::move(*error));
        }
        p.provider.id = product::ProviderId(std::move(id));
        rows.push_back(std::move(p));
        return {};
      });
  if (!stored) return std::unexpected(std::move(stored.error()));

  std::map<std::string, std::vector<product::ProviderModel>, std::less<>> models;
  auto listed = reader_rows(
      session,
      "SELECT provider_id,model_id,label,visible,available,unavailable_reason_code,unavailable_reason_message,"
      "provider_default,replacement_model_id FROM provider_models ORDER BY provider_id,provider_order,model_id",
      [&](const Row& row) -> ReaderResult<void> {
        std::optional<StorageError> error;
        std::string provider;
        product::ProviderModel model;
        if (!read_column(row, 0, provider, error) || !read_column(row, 1, model.id, error) ||
            !read_column(row, 2, model.label, error) || !read_column(row, 3, model.visible, error) ||
            !read_column(row, 4, model.available, error)) {
          return std::unexpected(std::move(*error));
        }
        auto reason = reason_from_row(row, 5, 6);
        if (!reason) return std::unexpected(std::move(reason.error()));
        model.unavailable_reason = std::move(*reason);
        if (!read_column(row, 7, model.provider_default, error) ||
            !read_column(row, 8, model.replacement_model_id, error)) {
          return std::unexpected(std::move(*error));
        }
        models[provider].push_back(std::move(model));
        return {};
      });
  if (!listed) return std::unexpected(std::move(listed.error()));

  std::vector<product::Provider> providers;
  providers.reserve(rows.size());
  for (auto& p : rows) {
    auto reason = reason_from_pair(std::move(p.reason_code), std::move(p.reason_message));
    if (!reason) return std::unexpected(std::move(reason.error()));
    p.provider.unavailable_reason = std::move(*reason);
    if (auto found = models.find(p.provider.id.text()); found != models.end()) {
      p.provider.models = std::move(found->second);
      models.erase(found);
    }
    providers.push_back(std::move(p.provider));
  }
  return providers;
}

ReaderResult<std::vector<product::ModelFamily>> load_families(Session& session) {
  std::vector<std::int64_t> ids;
  auto listed =
      reader_rows(session, "SELECT id FROM model_families WHERE lifecycle_state='active' ORDER BY position,id",
                  [&](const Row& row) -> ReaderResult<void> {
                    auto id = row.get<std::int64_t>(0);
                    if (!id) return std::unexpected(reader_error(std::move(id.error())));
                    ids.push_back(*id);
                    return {};
                  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<product::ModelFamily> families;
  families.reserve(ids.size());
  for (const auto id : ids) {
    auto family = load_family(session, product::ModelFamilyId::unchecked(id));
    if (!family) return std::unexpected(std::move(family.error()));
    if (!*family) return std::unexpected(reader_row_not_found());
    families.push_back(std::move(**family));
  }
  return families;
}

ReaderResult<std::vector<product::ProviderDefinition>> load_provider_definitions(Session& session) {
  std::vector<product::ProviderDefinition> definitions;
  auto read = reader_rows(
      session,
      "SELECT id,adapter_id,label,endpoint,access_contract,credential_reference,lifecycle_state,removed_at,"
      "connection_generation FROM model_providers ORDER BY label,id",
      [&](const Row& row) -> ReaderResult<void> {
        std::optional<StorageError> error;
        std::string id;
        product::ProviderDefinition definition;
        if (!read_column(row, 0, id, error) || !read_column(row, 1, definition.adapter_id, error) ||
            !read_column(row, 2, definition.label, error) || !read_column(row, 3, definition.endpoint, error) ||
            !read_column(row, 4, definition.access_contract, error) ||
            !read_column(row, 5, definition.credential_reference, error) ||
            !read_column(row, 6, definition.lifecycle_state, error) ||
            !read_column(row, 7, definition.removed_at, error) ||
            !read_column(row, 8, definition.connection_generation, error)) {
          return std::unexpected(std::move(*error));
        }
        definition.id = product::ProviderId(std::move(id));
        definitions.push_back(std::move(definition));
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return definitions;
}

std::string harness_label(std::string_view identifier) {
  std::string label;
  std::size_t start = 0;
  while (start <= identifier.size()) {
    const auto dash = identifier.find('-', start);
    const auto end = dash == std::string_view::npos ? identifier.size() : dash;
    const auto piece = identifier.substr(start, end - start);
    if (!piece.empty()) {
      if (!label.empty()) label.push_back(' ');
      const auto first = text::decode_front(piece).length;
      label += text::uppercase_full(piece.substr(0, first));
      label += piece.substr(first);
    }
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return label;
}

}  // namespace vostrek::app_server::storage::sqlite::catalog

namespace vostrek::app_server::storage::sqlite {

namespace {

template <class T>
using ReaderResult = std::expected<T, StorageError>;

// The store is a parameter so that the coroutine's frame keeps its pool.
boost::asio::awaitable<ReaderResult<std::optional<product::ModelFamily>>> get_model_family_on(
    SqliteProductStore store, product::ModelFamilyId id) {
  auto connection = co_await store.pool().acquire();
  if (!connection) co_return std::unexpected(StorageError::database(std::move(connection.error())));
  auto job = [&] { return catalog::load_family(*connection, id); };
  co_return co_await async::blocking(store.blocking(), std::move(job));
}

boost::asio::awaitable<ReaderResult<std::vector<product::ProviderDefinition>>> load_provider_definitions_on(
    SqliteProductStore store) {
  auto connection = co_await store.pool().acquire();
  if (!connection) co_return std::unexpected(StorageError::database(std::move(connection.error())));
  auto job = [&] { return catalog::load_provider_definitions(*connection); };
  co_return co_await async::blocking(store.blocking(), std::move(job));
}

}  // namespace

boost::asio::awaitable<ReaderResult<std::optional<product::ModelFamily>>> SqliteProductStore::get_model_family(
    product::ModelFamilyId id) const {
  return get_model_family_on(*this, id);
}

boost::asio::awaitable<ReaderResult<std::vector<product::ProviderDefinition>>>
SqliteProductStore::load_provider_definitions() const {
  return load_provider_definitions_on(*this);
}

}  // namespace vostrek::app_server::storage::sqlite
