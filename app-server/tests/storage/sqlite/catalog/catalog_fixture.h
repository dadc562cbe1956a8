#pragma once
// Catalog rows for tests, written with plain SQL into a real product.sqlite3
// opened with SqliteProductStore::open (so every migration ran, with its seed
// rows: provider "codex" and harness "codex-basic", the default harness).
//
//   class MyTest : public catalog_fixture::CatalogTest {};
//   catalog_fixture::insert_provider(session(), {.id = "openai", .adapter_id = "openai-api"});
//
// The defaults describe a usable route: a visible, available harness with no
// access contracts and no rules, a connected active provider, a visible and
// available model, an enabled active custom family. Insert helpers fail the
// running test when their statement fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "app_server/storage/sqlite/store.h"
#include "support/async/blocking_pool.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/session.h"
#include "testing/coroutines.h"
#include "testing/temp_dir.h"
#include "storage/sqlite/opened_store.h"

namespace catalog_fixture {

using Session = vostrek::sqlite::Session;

struct Reason {
  std::string code;
  std::string message;
};

inline std::optional<std::string> code_of(const std::optional<Reason>& reason) {
  return reason ? std::optional<std::string>(reason->code) : std::nullopt;
}
inline std::optional<std::string> message_of(const std::optional<Reason>& reason) {
  return reason ? std::optional<std::string>(reason->message) : std::nullopt;
}

// Runs one statement; a failure fails the test with the statement's text.
template <class... Params>
inline void run(Session& session, std::string_view sql, const Params&... params) {
  auto done = session.execute(sql, params...);
  EXPECT_TRUE(done) << sql << ": " << (done ? std::string() : done.error().text());
}

struct HarnessRow {
  std::string name;
  std::string label;  // the name when empty
  bool visible = true;
  bool available = true;
  std::optional<Reason> reason;
  std::int64_t revision = 1;
  std::string digest = "sha256:fixture";
  bool rules_present = false;
  std::string contracts_json = "[]";
  std::optional<std::string> policy_id;
  std::optional<std::int64_t> policy_version;
  bool rules_modified = false;
  std::int64_t runtime_revision = 1;
  std::string runtime_digest = "sha256:fixture";
};

inline void insert_harness(Session& session, const HarnessRow& h) {
  run(session,
      "INSERT INTO product_harnesses (configuration_name,label,product_visible,available,unavailable_reason_code,"
      "unavailable_reason_message,configuration_revision,configuration_digest,model_rules_present,"
      "execution_access_contracts_json,family_policy_id,family_policy_version,model_rules_modified,"
      "runtime_configuration_revision,runtime_configuration_digest) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)",
      h.name, h.label.empty() ? h.name : h.label, h.visible, h.available, code_of(h.reason), message_of(h.reason),
      h.revision, h.digest, h.rules_present, h.contracts_json, h.policy_id, h.policy_version, h.rules_modified,
      h.runtime_revision, h.runtime_digest);
}

struct ProviderRow {
  std::string id;
  std::string label;  // the id when empty
  std::string adapter_id = "openai-api";
  std::string access_contract = "secret@1";
  bool connected = true;
  std::optional<Reason> reason;
  std::string lifecycle_state = "active";
  std::string refreshed_at = "0";
  std::optional<std::string> endpoint;
  std::optional<std::string> credential_reference;
  std::int64_t connection_generation = 1;
};

inline void insert_provider(Session& session, const ProviderRow& p) {
  std::optional<std::string> removed_at;
  if (p.lifecycle_state != "active") removed_at = "1700000000";
  run(session,
      "INSERT INTO model_providers (id,label,connected,unavailable_reason_code,unavailable_reason_message,"
      "refreshed_at,adapter_id,access_contract,endpoint,credential_reference,lifecycle_state,removed_at,"
      "connection_generation) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)",
      p.id, p.label.empty() ? p.id : p.label, p.connected, code_of(p.reason), message_of(p.reason), p.refreshed_at,
      p.adapter_id, p.access_contract, p.endpoint, p.credential_reference, p.lifecycle_state, removed_at,
      p.connection_generation);
}

struct ModelRow {
  std::string provider_id;
  std::string model_id;
  std::string label;  // the model id when empty
  std::int64_t order = 0;
  bool visible = true;
  bool available = true;
  std::optional<Reason> reason;
  bool provider_default = false;
  std::optional<std::string> replacement_model_id;
  std::string metadata_json = "{}";
};

inline void insert_model(Session& session, const ModelRow& m) {
  run(session,
      "INSERT INTO provider_models (provider_id,model_id,label,provider_order,visible,available,"
      "unavailable_reason_code,unavailable_reason_message,provider_default,replacement_model_id,metadata_json) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
      m.provider_id, m.model_id, m.label.empty() ? m.model_id : m.label, m.order, m.visible, m.available,
      code_of(m.reason), message_of(m.reason), m.provider_default, m.replacement_model_id, m.metadata_json);
}

// A harness_provider_compatibility row; with `all_models` false, list the
// models with allow_model.
inline void allow_provider(Session& session, std::string_view harness, std::string_view provider,
                           bool all_models = true, std::optional<std::string> preferred_model_id = std::nullopt) {
  run(session,
      "INSERT INTO harness_provider_compatibility (harness_configuration_name,provider_id,all_models,"
      "preferred_model_id) VALUES (?1,?2,?3,?4)",
      harness, provider, all_models, preferred_model_id);
}

inline void allow_model(Session& session, std::string_view harness, std::string_view provider, std::string_view model) {
  run(session,
      "INSERT INTO harness_model_compatibility (harness_configuration_name,provider_id,model_id) VALUES (?1,?2,?3)",
      harness, provider, model);
}

// One harness_model_rules row: effect "allow" or "deny", kind "exact" or
// "regex".
inline void insert_rule(Session& session, std::string_view harness, std::string_view effect, std::int64_t position,
                        std::string_view adapter_id, std::string_view match_kind, std::string_view pattern) {
  run(session,
      "INSERT INTO harness_model_rules (harness_configuration_name,effect,position,adapter_id,match_kind,"
      "model_pattern) VALUES (?1,?2,?3,?4,?5,?6)",
      harness, effect, position, adapter_id, match_kind, pattern);
}

struct FamilyRow {
  std::string name;
  std::string kind = "custom";
  std::optional<std::string> system_key;  // set for "system"; derived from the policy when empty
  bool enabled = true;
  std::optional<std::int64_t> position;  // after every stored family when empty
  std::int64_t revision = 1;
  std::optional<std::string> managed_provider_id;
  std::optional<std::string> policy_id;
  std::optional<std::int64_t> policy_version;
  std::string lifecycle_state = "active";
  std::optional<std::string> removed_at;  // "1700000000" for a tombstone when empty
  std::optional<std::string> tombstone_cause;
};

// Answers the new family's id (0 when the insert failed).
inline std::int64_t insert_family(Session& session, const FamilyRow& f) {
  std::optional<std::string> system_key = f.system_key;
  if (f.kind == "system" && !system_key) {
    system_key = f.managed_provider_id && f.policy_id && f.policy_version
                     ? *f.managed_provider_id + ":" + *f.policy_id + "@" + std::to_string(*f.policy_version)
                     : "system:" + f.name;
  }
  std::optional<std::string> removed_at = f.removed_at;
  if (f.lifecycle_state == "tombstoned" && !removed_at) removed_at = "1700000000";
  std::int64_t position = 0;
  if (f.position) {
    position = *f.position;
  } else if (auto next = session.query("SELECT COALESCE(MAX(position)+1,0) FROM model_families")) {
    auto row = next->step();
    if (row && *row) position = (*row)->get<std::int64_t>(0).value_or(0);
  }
  auto done = session.execute(
      "INSERT INTO model_families (name,kind,system_key,enabled,position,revision,managed_provider_id,policy_id,"
      "policy_version,lifecycle_state,removed_at,tombstone_cause) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
      f.name, f.kind, system_key, f.enabled, position, f.revision, f.managed_provider_id, f.policy_id, f.policy_version,
      f.lifecycle_state, removed_at, f.tombstone_cause);
  EXPECT_TRUE(done) << "insert family " << f.name << ": " << (done ? std::string() : done.error().text());
  return done ? session.last_insert_rowid() : 0;
}

inline constexpr std::string_view orchestrator_roles = R"([{"name":"orchestrator"}])";

// A model_family_members row; `roles_json` is the stored JSON array.
inline void insert_member(Session& session, std::int64_t family_id, std::int64_t position, std::string_view provider_id,
                          std::string_view model_id, std::string_view roles_json = "[]") {
  run(session,
      "INSERT INTO model_family_members (family_id,position,provider_id,model_id,roles_json) VALUES (?1,?2,?3,?4,?5)",
      family_id, position, provider_id, model_id, roles_json);
}

// Runs one operation of the store or the service to its end.
template <class T>
T run_async(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  std::optional<T> result;
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(operation)); });
  io.run();
  return std::move(*result);
}

// A store opened over product.sqlite3 in a fresh folder, and one of its
// pooled connections for the fixture's SQL and the functions under test.
class CatalogTest : public app_server_store_fixture::OpenedProductStore {
 protected:
  void TearDown() override {
    connection.reset();
    store.reset();
  }

  Session& session() { return *connection; }
};

}  // namespace catalog_fixture
