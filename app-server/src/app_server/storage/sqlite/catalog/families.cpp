/*
 * Stores model families and their members in SQLite: it loads, names, orders and retires them,
 * explains why one needs recovery, and rebuilds a provider's managed family from a catalog
 * snapshot. The rebuild in replace_system_family ties most helpers together, from choosing a free
 * name to rewriting members and positions. Retiring a family keeps its row as tombstoned, and the
 * rewrite of positions puts active families first and tombstoned ones after them. The writing
 * functions issue several statements without beginning or committing, so a caller needs its own
 * transaction to undo a change that fails halfway.
 */
#include "app_server/storage/sqlite/catalog/families.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "app_server/records/catalog/model_family.h"
#include "app_server/records/catalog/model_policy.h"
#include "app_server/records/catalog/model_selection.h"
#include "app_server/records/catalog/model_settings.h"
#include "app_server/records/catalog/provider_catalog.h"
#include "app_server/storage/sqlite/catalog/harness_routes.h"
#include "app_server/storage/sqlite/columns.h"
#include "support/json/record.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"
#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::storage::sqlite::catalog {

namespace {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;
using vostrek::sqlite::SqliteError;

template <class T>
using FamilyResult = std::expected<T, StorageError>;

using product::max_family_members;
using product::max_family_name_scalars;

StorageError family_error(SqliteError error) { return StorageError::database(std::move(error)); }

// Works by decoded scalar and not by byte, so a multi-byte space is removed whole. It stops at the
// first scalar that is no white space and at bytes that do not decode; an empty text stays empty.
std::string_view trim_name_end(std::string_view text) {
  while (!text.empty()) {
    const auto last = text::decode_back(text);
    if (!last.scalar || !text::is_white_space(*last.scalar)) break;
    text.remove_suffix(last.length);
  }
  return text;
}

// Text that is not a JSON array of roles is Serialization and not a database error, because the
// column itself was read without trouble.
FamilyResult<std::vector<product::ModelFamilyRole>> parse_member_roles(const std::string& text) {
  auto roles = json::read_text<std::vector<product::ModelFamilyRole>>(text);
  if (!roles) return std::unexpected(StorageError::serialization(roles.error().with_path()));
  return std::move(*roles);
}

// Returns what the session reports. The callers here test only for failure, so an UPDATE that
// matches no row passes as success.
template <class... Params>
FamilyResult<std::int64_t> family_execute(Session& session, std::string_view sql, const Params&... params) {
  auto changed = session.execute(sql, params...);
  if (!changed) return std::unexpected(family_error(std::move(changed.error())));
  return *changed;
}

// Reads by column name, so each query given to family_ids must return a column called id.
struct FamilyIdRow {
  static std::expected<std::int64_t, SqliteError> read(const Row& row) { return row.get<std::int64_t>("id"); }
};

template <class... Params>
FamilyResult<std::vector<std::int64_t>> family_ids(Session& session, std::string_view sql, const Params&... params) {
  return fetch_rows<FamilyIdRow>(session, sql, params...);
}

// The roles stay raw text: replace_system_family compares them with newly written JSON, and they
// are parsed only where their meaning is needed.
struct StoredMemberReader {
  static std::expected<StoredMemberRow, SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    return columns.finish(StoredMemberRow{.provider_id = columns.get<std::string>("provider_id"),
                                          .model_id = columns.get<std::string>("model_id"),
                                          .roles_json = columns.get<std::string>("roles_json")});
  }
};

// The order by position matters to both users: the comparison in replace_system_family goes index
// by index, and the search for the stored orchestrator takes the first match.
FamilyResult<std::vector<StoredMemberRow>> read_stored_members(Session& session, std::int64_t family_id) {
  return fetch_rows<StoredMemberReader>(
      session, "SELECT provider_id,model_id,roles_json FROM model_family_members WHERE family_id=?1 ORDER BY position",
      family_id);
}

struct MemberModelRow {
  std::string provider_id;
  std::string model_id;

  static std::expected<MemberModelRow, SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    return columns.finish(MemberModelRow{.provider_id = columns.get<std::string>("provider_id"),
                                         .model_id = columns.get<std::string>("model_id")});
  }
};

// A family's own columns; its members come from their own statement.
struct FamilyRow {
  // The row read leaves members, kind and managed_policy unset; load_family fills them in.
  product::ModelFamily family;
  // Kept as text because an unknown kind is a catalog refusal, which the SqliteError of read
  // cannot carry.
  std::string kind;
  // This and the next two columns form one identity: load_family accepts them all set or all NULL.
  std::optional<std::string> managed_provider_id;
  std::optional<std::string> policy_id;
  std::optional<std::int64_t> policy_version;

  static std::expected<FamilyRow, SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    FamilyRow read;
    read.family.id = product::ModelFamilyId::unchecked(columns.get<std::int64_t>("id"));
    read.family.name = columns.get<std::string>("name");
    read.kind = columns.get<std::string>("kind");
    read.family.enabled = columns.get<bool>("enabled");
    read.family.position = static_cast<std::size_t>(columns.get<std::int64_t>("position"));
    read.family.revision = static_cast<std::uint32_t>(columns.get<std::int64_t>("revision"));
    read.managed_provider_id = columns.get<std::optional<std::string>>("managed_provider_id");
    read.policy_id = columns.get<std::optional<std::string>>("policy_id");
    read.policy_version = columns.get<std::optional<std::int64_t>>("policy_version");
    return columns.finish(std::move(read));
  }
};

struct FamilyMemberRow {
  static FamilyResult<product::ModelFamilyMember> read(const Row& row);
};

// Returns StorageError instead of SqliteError because the roles can also fail to parse. They are
// read on their own first, as the parse needs the text before finish() would report a failed
// column.
FamilyResult<product::ModelFamilyMember> FamilyMemberRow::read(const Row& row) {
  auto roles_text = row.get<std::string>("roles_json");
  if (!roles_text) return std::unexpected(family_error(std::move(roles_text.error())));
  auto roles = parse_member_roles(*roles_text);
  if (!roles) return std::unexpected(std::move(roles.error()));
  ColumnReader columns(row);
  product::ModelFamilyMember member;
  member.roles = std::move(*roles);
  member.provider_id = product::ProviderId(columns.get<std::string>("provider_id"));
  member.model_id = columns.get<std::string>("model_id");
  member.position = static_cast<std::size_t>(columns.get<std::int64_t>("position"));
  return database_result(columns.finish(std::move(member)));
}

// The validated name, or the refusal as Catalog.
FamilyResult<std::string> validated_family_name(std::string_view name,
                                                const std::vector<product::ModelFamilyMember>& members) {
  auto checked = product::validate_family(name, members);
  if (!checked) return std::unexpected(StorageError::catalog(std::move(checked.error())));
  return std::move(*checked);
}

}  // namespace

// Provider "p", policy "q" and version 3 give "p:q@3". Families are looked up by their provider
// and policy columns, not by this key, and a refresh writes the key anew.
std::string managed_system_key(std::string_view provider_id, std::string_view policy_id, std::uint32_t version) {
  std::string key(provider_id);
  key += ':';
  key += policy_id;
  key += '@';
  key += std::to_string(version);
  return key;
}

// For n up to 1 the name comes back as it is, without shortening. From 2 on a number is added:
// "Team" with n=2 becomes "Team (2)". The suffix is plain ASCII, so its byte length is also its
// length in scalars.
std::string family_name_candidate(std::string_view derived, std::uint64_t n) {
  if (n <= 1) return std::string(derived);
  const std::string suffix = " (" + std::to_string(n) + ")";
  // The sizes are unsigned; without this test a suffix longer than the limit would wrap around to
  // a huge room.
  const std::size_t room = suffix.size() > max_family_name_scalars ? 0 : max_family_name_scalars - suffix.size();
  // Trimming follows the cut, because a cut just after a space would otherwise leave two spaces
  // before the bracket.
  std::string name(trim_name_end(text::truncate_to_scalars(derived, room)));
  name += suffix;
  return name;
}

// Only active families block a name, so the name of a tombstoned one is free again. NOCASE ignores
// case for ASCII letters only. Passing a family's own id as excluded lets it keep its name on a
// refresh.
FamilyResult<std::string> unique_family_name(Session& session, std::string_view derived,
                                             std::optional<product::ModelFamilyId> excluded) {
  // Family ids are positive, so 0 excludes none.
  const std::int64_t excluded_id = excluded ? excluded->value() : 0;
  // Tries the plain name, then rising numbers, with one query per try. If "Foo" and "foo (2)" are
  // active, "Foo" becomes "Foo (3)".
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = family_name_candidate(derived, n);
    auto taken = fetch_scalar<std::int64_t>(session,
                                            "SELECT 1 FROM model_families WHERE lifecycle_state='active' AND "
                                            "name=?1 COLLATE NOCASE AND id<>?2 LIMIT 1",
                                            candidate, excluded_id);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken) return candidate;
    // Tested before the increment, since a wrap to 0 would start over with the plain name and the
    // loop would never end.
    if (n == std::numeric_limits<std::uint64_t>::max()) break;
  }
  return std::unexpected(StorageError::catalog(product::CatalogError::invalid(
      "model_family_name_exhausted", "No unique managed model-family name is available.")));
}

// Returns a family in whatever lifecycle state and whether enabled or not; a caller that needs a
// live one must test for that itself. An unknown id is an empty optional, not an error.
FamilyResult<std::optional<product::ModelFamily>> load_family(Session& session, product::ModelFamilyId id) {
  auto found = fetch_optional_row<FamilyRow>(
      session,
      "SELECT id,name,kind,enabled,position,revision,managed_provider_id,policy_id,policy_version "
      "FROM model_families WHERE id=?1",
      id.value());
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  product::ModelFamily family = std::move((*found)->family);
  const std::string kind_text = std::move((*found)->kind);
  const auto managed_provider = std::move((*found)->managed_provider_id);
  const auto policy_id = std::move((*found)->policy_id);
  const auto policy_version = (*found)->policy_version;

  auto members = fetch_rows<FamilyMemberRow>(
      session,
      "SELECT provider_id,model_id,position,roles_json FROM model_family_members WHERE family_id=?1 "
      "ORDER BY position",
      id.value());
  if (!members) return std::unexpected(std::move(members.error()));
  family.members = std::move(*members);

  // Decoded after the members are read, so a failure in the members is reported ahead of an
  // unknown kind.
  auto decoded_kind = product::ModelFamilyKind::from_database(kind_text);
  if (!decoded_kind) return std::unexpected(StorageError::catalog(std::move(decoded_kind.error())));
  family.kind = *decoded_kind;
  // A mixture makes both flags false. A row with a provider and a policy id but a NULL version is
  // thus refused as IncompatibleSchema instead of being loaded as unmanaged.
  const bool all_set = managed_provider && policy_id && policy_version;
  const bool none_set = !managed_provider && !policy_id && !policy_version;
  if (!all_set && !none_set) {
    return std::unexpected(StorageError::incompatible_schema("managed family policy identity is partially populated"));
  }
  if (all_set) {
    family.managed_policy = product::ManagedFamilyPolicy{product::ProviderId(*managed_provider), *policy_id,
                                                         static_cast<std::uint32_t>(*policy_version)};
  }
  return family;
}

// Deletes the old rows first, then inserts the span in its own order. An empty span leaves the
// family without members, and a failure on the way leaves a partial list for the caller to roll
// back.
FamilyResult<void> replace_family_members(Session& session, product::ModelFamilyId id,
                                          std::span<const product::ModelFamilyMember> members) {
  if (auto deleted = family_execute(session, "DELETE FROM model_family_members WHERE family_id=?1", id.value());
      !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  auto insert = session.prepare(
      "INSERT INTO model_family_members(family_id,position,provider_id,model_id,roles_json) VALUES (?1,?2,?3,?4,?5)");
  if (!insert) return std::unexpected(family_error(std::move(insert.error())));
  for (std::size_t index = 0; index < members.size(); ++index) {
    const auto& member = members[index];
    // The same serialization is used when replace_system_family decides whether the members
    // changed, so the two must stay alike.
    const std::string roles = json::write_text(member.roles);
    // One prepared statement serves all rows. SQLite refuses to bind to a statement that has been
    // stepped and not reset, so the reset must come before the bind.
    insert->reset();
    // The stored position is the index in the span; the member's own position field is not
    // consulted.
    if (auto bound = insert->bind_all(id.value(), static_cast<std::int64_t>(index), member.provider_id.text(),
                                      member.model_id, roles);
        !bound) {
      return std::unexpected(family_error(std::move(bound.error())));
    }
    if (auto done = insert->execute(); !done) return std::unexpected(family_error(std::move(done.error())));
  }
  return {};
}

// Numbers the families from 0: first active_ids in the given order, then the tombstoned ones. The
// caller must pass each active family exactly once; one left out would keep its shifted position,
// and a repeated one would leave a gap.
FamilyResult<void> rewrite_family_positions(Session& session, std::span<const product::ModelFamilyId> active_ids) {
  auto tombstoned =
      family_ids(session, "SELECT id FROM model_families WHERE lifecycle_state='tombstoned' ORDER BY position,id");
  if (!tombstoned) return std::unexpected(std::move(tombstoned.error()));
  // Every row moves above every old position first, so that no assignment
  // below meets an old position under the unique index.
  auto shifted = family_execute(session,
                                "UPDATE model_families SET position=position+"
                                "(SELECT COALESCE(MAX(position),-1)+COUNT(*)+1 FROM model_families)");
  // With rows at 0, 1 and 4 the shift is 4+3+1=8, which gives 8, 9 and 12. Adding the count also
  // keeps the shifted rows above the final places 0 to 2.
  if (!shifted) return std::unexpected(std::move(shifted.error()));
  auto assign = session.prepare("UPDATE model_families SET position=?1 WHERE id=?2");
  if (!assign) return std::unexpected(family_error(std::move(assign.error())));
  auto place = [&](std::int64_t position, std::int64_t id) -> FamilyResult<void> {
    assign->reset();
    if (auto bound = assign->bind_all(position, id); !bound)
      return std::unexpected(family_error(std::move(bound.error())));
    if (auto done = assign->execute(); !done) return std::unexpected(family_error(std::move(done.error())));
    return {};
  };
  // The counter runs on through both loops. Active ids 7 and 3 with tombstoned id 5 end up as 7 at
  // 0, 3 at 1 and 5 at 2.
  std::int64_t next = 0;
  for (const auto id : active_ids) {
    if (auto placed = place(next++, id.value()); !placed) return placed;
  }
  for (const auto id : *tombstoned) {
    if (auto placed = place(next++, id); !placed) return placed;
  }
  return {};
}

// Closes gaps while keeping the present order, with the id deciding between equal positions.
// Needed after a family is retired, revived or added, so that active families stand ahead of
// tombstoned ones.
FamilyResult<void> compact_family_positions(Session& session) {
  auto active =
      family_ids(session, "SELECT id FROM model_families WHERE lifecycle_state='active' ORDER BY position,id");
  if (!active) return std::unexpected(std::move(active.error()));
  std::vector<product::ModelFamilyId> ids;
  ids.reserve(active->size());
  for (const auto id : *active) ids.push_back(product::ModelFamilyId::unchecked(id));
  return rewrite_family_positions(session, ids);
}

// With no_eligible_models the enabled flag stays as it was and the cause is recorded, which lets
// replace_system_family bring the family back in the same setting. The other branch disables the
// families and leaves no cause.
FamilyResult<void> tombstone_managed_provider_families(Session& session, std::string_view provider_id,
                                                       ManagedTombstone mode) {
  if (mode == ManagedTombstone::no_eligible_models) {
    auto done =
        family_execute(session,
                       "UPDATE model_families SET lifecycle_state='tombstoned',tombstone_cause='no_eligible_models',"
                       "removed_at=CAST(strftime('%s','now') AS TEXT) "
                       "WHERE lifecycle_state='active' AND managed_provider_id=?1",
                       provider_id);
    if (!done) return std::unexpected(std::move(done.error()));
  } else {
    auto done = family_execute(session,
                               "UPDATE model_families SET lifecycle_state='tombstoned',enabled=0,tombstone_cause=NULL,"
                               "removed_at=CAST(strftime('%s','now') AS TEXT) "
                               "WHERE lifecycle_state='active' AND managed_provider_id=?1",
                               provider_id);
    if (!done) return std::unexpected(std::move(done.error()));
    // The statement above touches active families only. This one also reaches those tombstoned
    // earlier for lack of models and drops their cause, so they no longer count as merely waiting
    // for models.
    auto ended = family_execute(
        session, "UPDATE model_families SET enabled=0,tombstone_cause=NULL WHERE managed_provider_id=?1", provider_id);
    if (!ended) return std::unexpected(std::move(ended.error()));
  }
  return compact_family_positions(session);
}

// Kept in one place so that the refusal of a plan and the setup notice use the same wording. It
// presumes a family that needs recovery: with a connected provider, what is lacking must be
// eligible models.
product::UnavailableReason recovery_reason(bool provider_connected) {
  if (provider_connected) {
    return product::UnavailableReason{
        "provider_no_eligible_execution_models",
        "This model family needs model setup. Its provider has no models eligible for agent execution. Refresh the "
        "provider's models."};
  }
  return product::UnavailableReason{"provider_disconnected",
                                    "This model family's provider is not connected. Reconnect it in Settings."};
}

// The inner join gives no row for a family without a managed provider, so such a family never
// needs recovery by this test.
FamilyResult<std::optional<product::UnavailableReason>> family_recovery_on(Session& session,
                                                                           product::ModelFamilyId id) {
  std::string sql =
      "SELECT p.connected FROM model_families f JOIN model_providers p ON p.id=f.managed_provider_id WHERE f.id=?1 "
      "AND ";
  // The condition is joined in as SQL text and depends on the aliases f and p chosen above;
  // renaming them here would break it.
  sql += family_recovery_condition;
  auto connected = fetch_scalar<bool>(session, sql, id.value());
  if (!connected) return std::unexpected(std::move(connected.error()));
  // No row means that no recovery is needed. A row holding false is different: it means recovery
  // with a disconnected provider, hence the two dereferences below.
  if (!*connected) return std::nullopt;
  return recovery_reason(**connected);
}

// Reads column by column and stops at the first failure. The query must deliver all six names;
// only the reason code and message may be NULL.
FamilyResult<FamilyRecoveryRow> family_recovery_row(const Row& row) {
  auto id = row.get<std::int64_t>("id");
  if (!id) return std::unexpected(family_error(std::move(id.error())));
  auto name = row.get<std::string>("name");
  if (!name) return std::unexpected(family_error(std::move(name.error())));
  auto provider = row.get<std::string>("managed_provider_id");
  if (!provider) return std::unexpected(family_error(std::move(provider.error())));
  auto connected = row.get<bool>("connected");
  if (!connected) return std::unexpected(family_error(std::move(connected.error())));
  auto code = row.get<std::optional<std::string>>("unavailable_reason_code");
  if (!code) return std::unexpected(family_error(std::move(code.error())));
  auto message = row.get<std::optional<std::string>>("unavailable_reason_message");
  if (!message) return std::unexpected(family_error(std::move(message.error())));
  return FamilyRecoveryRow{product::ModelFamilyId::unchecked(*id),
                           std::move(*name),
                           std::move(*provider),
                           *connected,
                           std::move(*code),
                           std::move(*message)};
}

// The stored reason is used only for a disconnected provider with both code and message present. A
// code with a NULL message falls back to the general "provider_disconnected" text, and a connected
// provider always gets the text about missing models.
product::FamilyModelSetup family_model_setup(const FamilyRecoveryRow& row) {
  product::FamilyModelSetup setup;
  setup.family_id = row.family_id;
  setup.family_name = row.family_name;
  setup.provider_id = product::ProviderId(row.provider_id);
  if (!row.provider_connected && row.reason_code && row.reason_message) {
    setup.reason = product::UnavailableReason{*row.reason_code, *row.reason_message};
  } else {
    setup.reason = recovery_reason(row.provider_connected);
  }
  return setup;
}

// Answers whether at least one orchestrator of the family passes the selection check for this
// harness. The roles are searched in SQL: an element counts when it is an object whose name is
// 'orchestrator'. A family without such a member gives false.
FamilyResult<bool> family_resolves_on(Session& session, std::string_view harness_id, product::ModelFamilyId id) {
  auto orchestrators = fetch_rows<MemberModelRow>(
      session,
      "SELECT provider_id,model_id FROM model_family_members WHERE family_id=?1 AND EXISTS "
      "(SELECT 1 FROM json_each(model_family_members.roles_json) AS role "
      "WHERE json_type(role.value)='object' AND json_extract(role.value,'$.name')='orchestrator') "
      "ORDER BY position",
      id.value());
  if (!orchestrators) return std::unexpected(std::move(orchestrators.error()));
  // Candidates are tried in position order, and the first that passes ends the search.
  for (auto& orchestrator : *orchestrators) {
    const product::ModelSelection selection{std::string(harness_id), id, product::ProviderId(orchestrator.provider_id),
                                            orchestrator.model_id};
    if (validate_model_selection_on(session, selection)) return true;
  }
  return false;
}

// Keeps the stored orchestrator in its role when the snapshot stops offering it, so that a refresh
// does not silently hand the role to another model. With stored orchestrator A, derived members B
// and C, and A unavailable, the list becomes A, B, C. It edits the list in place and leaves it
// alone when A is still offered.
void retain_unavailable_managed_orchestrator(std::vector<product::ModelFamilyMember>& members,
                                             std::span<const StoredMemberRow> stored,
                                             std::span<const product::CatalogModelSnapshot> models) {
  for (const auto& row : stored) {
    auto roles = json::read_text<std::vector<product::ModelFamilyRole>>(row.roles_json);
    // Rows whose roles cannot be parsed are passed over like members without the role. Only the
    // first orchestrator row is considered, as both paths below return.
    if (!roles || !product::carries_orchestrator_role(*roles)) continue;
    // The model id suffices for the match, since a snapshot describes a single provider. A model
    // that is listed but hidden or unavailable does not count as offered.
    const bool offered = std::ranges::any_of(models, [&](const product::CatalogModelSnapshot& model) {
      return model.id == row.model_id && model.visible && model.available;
    });
    if (offered) return;
    // The derived list may still contain the model; removing it first prevents a duplicate when it
    // is put at the front.
    std::erase_if(members, [&](const product::ModelFamilyMember& member) {
      return member.provider_id.text() == row.provider_id && member.model_id == row.model_id;
    });
    product::ModelFamilyMember kept;
    kept.provider_id = product::ProviderId(row.provider_id);
    kept.model_id = row.model_id;
    members.insert(members.begin(), std::move(kept));
    // The cut comes after the insertion, so at the limit the last derived member goes and the kept
    // orchestrator stays.
    if (members.size() > max_family_members) members.resize(max_family_members);
    for (std::size_t index = 0; index < members.size(); ++index) members[index].position = index;
    // Must follow the insertion: the roles are assigned anew for the changed list, whose first
    // entry is now the kept model.
    product::assign_managed_orchestrator(members);
    return;
  }
}

// Leaves the provider with one active managed family for the given policy and version. An existing
// row is refreshed under its old id, so references such as the default family stay valid. The
// numbered steps depend on one another's results, so their order must be kept.
FamilyResult<product::ModelFamilyId> replace_system_family(Session& session,
                                                           const product::ProviderCatalogSnapshot& snapshot,
                                                           const product::SystemFamilySnapshot& family,
                                                           const product::FamilyPolicyReference& policy,
                                                           bool move_defaults) {
  const std::string& provider_id = snapshot.provider_id.text();
  const std::int64_t version = policy.version;

  // 1. The derived members, the first one orchestrating.
  std::vector<product::ModelFamilyMember> members;
  members.reserve(family.model_ids.size());
  for (std::size_t index = 0; index < family.model_ids.size(); ++index) {
    product::ModelFamilyMember member;
    member.provider_id = snapshot.provider_id;
    member.model_id = family.model_ids[index];
    member.position = index;
    members.push_back(std::move(member));
  }
  product::assign_managed_orchestrator(members);
  // Done before the first write, so a refusal of the derived list leaves the tables untouched.
  auto name = validated_family_name(family.name, members);
  if (!name) return std::unexpected(std::move(name.error()));

  // 2.
  const std::string key = managed_system_key(provider_id, policy.id, policy.version);

  // 3. Whether the default family is a legacy single-provider family of
  // this provider, before step 4 retires it.
  auto legacy_default = fetch_scalar<std::int64_t>(
      session,
      "SELECT 1 FROM product_model_preferences pref JOIN model_families f ON f.id=pref.default_family_id "
      "WHERE pref.singleton=1 AND f.lifecycle_state='active' AND f.kind='system' AND f.managed_provider_id IS NULL "
      "AND EXISTS (SELECT 1 FROM model_family_members m WHERE m.family_id=f.id AND m.provider_id=?1) "
      "AND NOT EXISTS (SELECT 1 FROM model_family_members m WHERE m.family_id=f.id AND m.provider_id<>?1)",
      provider_id);
  if (!legacy_default) return std::unexpected(std::move(legacy_default.error()));
  // The EXISTS and NOT EXISTS pair means at least one member, and none from another provider; step
  // 4 uses the same test. A legacy family that mixes providers is left alone.
  const bool default_was_legacy = legacy_default->has_value();

  // 4. Legacy system families of this provider.
  auto legacy =
      family_execute(session,
                     "UPDATE model_families SET lifecycle_state='tombstoned',enabled=0,"
                     "removed_at=CAST(strftime('%s','now') AS TEXT) "
                     "WHERE lifecycle_state='active' AND kind='system' AND managed_provider_id IS NULL "
                     "AND EXISTS (SELECT 1 FROM model_family_members m WHERE m.family_id=model_families.id "
                     "AND m.provider_id=?1) "
                     "AND NOT EXISTS (SELECT 1 FROM model_family_members m WHERE m.family_id=model_families.id "
                     "AND m.provider_id<>?1)",
                     provider_id);
  if (!legacy) return std::unexpected(std::move(legacy.error()));

  // 5. Families of this provider under another policy or version.
  auto superseded = family_execute(session,
                                   "UPDATE model_families SET lifecycle_state='tombstoned',enabled=0,"
                                   "removed_at=CAST(strftime('%s','now') AS TEXT) "
                                   "WHERE lifecycle_state='active' AND managed_provider_id=?1 "
                                   "AND (policy_id IS NOT ?2 OR policy_version IS NOT ?3)",
                                   provider_id, policy.id, version);
  // IS NOT treats NULL as an ordinary different value. With <> a family without a policy id or
  // version would compare as NULL and escape being retired.
  if (!superseded) return std::unexpected(std::move(superseded.error()));

  // 6. The family of exactly this policy and version, in any state.
  auto existing = family_ids(session,
                             "SELECT id FROM model_families WHERE managed_provider_id=?1 AND policy_id=?2 "
                             "AND policy_version=?3",
                             provider_id, policy.id, version);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // Since tombstoned rows are found too, a returning provider revives its earlier family instead
  // of gaining a second one.
  const std::optional<product::ModelFamilyId> found =
      existing->empty() ? std::nullopt
                        : std::optional<product::ModelFamilyId>(product::ModelFamilyId::unchecked(existing->front()));

  // 7.
  auto unique = unique_family_name(session, *name, found);
  // Leaving out the found family keeps its own current name from counting as taken, which would
  // rename it to "(2)" on a refresh.
  if (!unique) return std::unexpected(std::move(unique.error()));

  product::ModelFamilyId id;
  if (found) {
    // 8. Refresh it.
    id = *found;
    // Has to be read before step 11 deletes the rows; it serves both the orchestrator rule and the
    // comparison below.
    auto stored = read_stored_members(session, id.value());
    if (!stored) return std::unexpected(std::move(stored.error()));
    retain_unavailable_managed_orchestrator(members, *stored, snapshot.models);
    // Checked again because the list may have gained the kept orchestrator. The returned name is
    // not needed, as the unique one is already chosen.
    if (auto checked = validated_family_name(family.name, members); !checked)
      return std::unexpected(std::move(checked.error()));
    // Compares order, ids and the exact roles text. Stored A, B against new B, A is a change and
    // takes revision 4 to 5; an identical list leaves it at 4.
    const bool changed =
        !std::ranges::equal(members, *stored, [](const product::ModelFamilyMember& member, const StoredMemberRow& row) {
          return member.provider_id.text() == row.provider_id && member.model_id == row.model_id &&
                 json::write_text(member.roles) == row.roles_json;
        });
    // SQLite evaluates the right-hand sides against the old row, so the CASE still sees the former
    // state and cause. A family that was active or had merely run out of models keeps its enabled
    // flag; one retired for another reason comes back enabled.
    auto updated =
        family_execute(session,
                       "UPDATE model_families SET name=?1,revision=revision+?2,system_key=?3,"
                       "enabled=CASE WHEN lifecycle_state='active' OR tombstone_cause IS 'no_eligible_models' "
                       "THEN enabled ELSE 1 END,"
                       "lifecycle_state='active',tombstone_cause=NULL,removed_at=NULL WHERE id=?4",
                       *unique, changed ? 1 : 0, key, id.value());
    if (!updated) return std::unexpected(std::move(updated.error()));
  } else {
    // 9. Create it at the end of the order.
    auto inserted =
        family_execute(session,
                       "INSERT INTO model_families(name,kind,system_key,enabled,position,revision,"
                       "managed_provider_id,policy_id,policy_version,lifecycle_state) "
                       "VALUES (?1,'system',?2,1,(SELECT COALESCE(MAX(position)+1,0) FROM model_families),1,"
                       "?3,?4,?5,'active')",
                       *unique, key, provider_id, policy.id, version);
    // The position follows the highest in the table, tombstoned rows included, and is 0 in an
    // empty table. Step 12 then moves the family ahead of the tombstoned ones.
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // Must be taken before the members are inserted, because each further INSERT on this session
    // replaces the value.
    id = product::ModelFamilyId::unchecked(session.last_insert_rowid());
  }

  // 10. Only this family can still come back for the provider.
  auto cleared =
      family_execute(session,
                     "UPDATE model_families SET tombstone_cause=NULL WHERE managed_provider_id=?1 AND id<>?2 "
                     "AND tombstone_cause IS NOT NULL",
                     provider_id, id.value());
  if (!cleared) return std::unexpected(std::move(cleared.error()));

  // 11, 12.
  if (auto written = replace_family_members(session, id, members); !written) {
    // The rows are rewritten even when nothing changed; only the revision tells others whether the
    // list differs.
    return std::unexpected(std::move(written.error()));
  }
  if (auto compacted = compact_family_positions(session); !compacted) {
    return std::unexpected(std::move(compacted.error()));
  }

  // 13.
  if (move_defaults) {
    // The defaults move if the default was a legacy family of this provider, if it is a system
    // family managed by this provider (one retired in step 5, for instance), or if no family is
    // set and the default provider is unset, is this one, or is not active and connected. A
    // default that points to a custom family stays, and so does another connected provider chosen
    // without a family.
    auto moved = family_execute(
        session,
        "UPDATE product_model_preferences SET default_family_id=?1,default_provider_id=?2 "
        "WHERE singleton=1 AND (?3 "
        "OR EXISTS (SELECT 1 FROM model_families f WHERE f.id=product_model_preferences.default_family_id "
        "AND f.kind='system' AND f.managed_provider_id=?2) "
        "OR (default_family_id IS NULL AND (default_provider_id IS NULL OR default_provider_id=?2 "
        "OR NOT EXISTS (SELECT 1 FROM model_providers p WHERE p.id=product_model_preferences."
        "default_provider_id AND p.lifecycle_state='active' AND p.connected=1))))",
        id.value(), provider_id, default_was_legacy);
    if (!moved) return std::unexpected(std::move(moved.error()));
  }
  return id;
}

}  // namespace vostrek::app_server::storage::sqlite::catalog
