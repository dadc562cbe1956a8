/*
 * Decides which version of the personal presentation an interaction is pinned to, publishes the
 * content of a version, and reads the profile with its versions. The functions ending in _on, with
 * the validation and attachment state helpers, do the work on a session the caller holds; the
 * awaitable ones copy the store and run them through its read or write. A version must have both
 * its graph node and its root layer before it can be pinned, so publishing comes first. Pins and
 * published identities are kept as they are: repeating the same request succeeds, while a
 * different value is a conflict.
 */
#include "app_server/storage/sqlite/personal_presentation.h"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/runs/completion_executions.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::personal_presentation {

namespace personal_presentation_detail {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;
using vostrek::sqlite::SqliteError;

template <class T>
using Result = std::expected<T, StorageError>;

// An unknown interaction, a thread on another surface and an imported conversation all give 0
// here, so callers cannot tell them apart.
constexpr std::string_view target_sql =
    "SELECT EXISTS(SELECT 1 FROM interactions i JOIN threads t ON t.id=i.thread_id WHERE i.id=?1 AND "
    "t.surface='conversation' AND t.conversation_import_id IS NULL)";
constexpr std::string_view pin_sql =
    "SELECT version_key,version_interaction_node_id,root_layer_id FROM interaction_personal_presentation_pins "
    "WHERE interaction_id=?1";
constexpr std::string_view legacy_sql =
    "SELECT EXISTS(SELECT 1 FROM legacy_unpinned_personal_presentation_interactions WHERE interaction_id=?1)";
constexpr std::string_view active_key_sql =
    "SELECT active_version_key FROM personal_presentation_policy WHERE singleton=1";
constexpr std::string_view policy_sql =
    "SELECT profile_thread_id,active_version_key FROM personal_presentation_policy WHERE singleton=1";
// Versions come in the order of their profile interactions' sequence, not of their keys. The inner
// join leaves out a version whose profile interaction has no row.
constexpr std::string_view versions_sql =
    "SELECT version.version_key,version.profile_interaction_id,version.graph_node_id,version.root_layer_id,"
    "version.retired FROM personal_presentation_versions version JOIN interactions interaction ON "
    "interaction.id=version.profile_interaction_id ORDER BY interaction.sequence";
constexpr std::string_view version_sql =
    "SELECT profile_interaction_id,graph_node_id,root_layer_id,retired FROM personal_presentation_versions WHERE "
    "version_key=?1";
constexpr std::string_view insert_pin_sql =
    "INSERT INTO interaction_personal_presentation_pins(interaction_id,version_key,version_interaction_node_id,"
    "root_layer_id,pinned_at) VALUES (?1,?2,?3,?4,?5)";
// The two IS NULL conditions make this a write-once update: for a version that already has either
// id it changes zero rows, which the caller reads as a lost race.
constexpr std::string_view publish_sql =
    "UPDATE personal_presentation_versions SET graph_node_id=?1,root_layer_id=?2,published_at=?3 WHERE "
    "version_key=?4 AND graph_node_id IS NULL AND root_layer_id IS NULL";
StorageError database(SqliteError error) { return StorageError::database(std::move(error)); }

StorageError conflict(std::string text) { return StorageError::PersonalPresentationConflict{std::move(text)}; }

// A row the schema guarantees, missing.
template <class... Params>
Result<std::optional<std::string>> first_text(Session& session, std::string_view sql, const Params&... params) {
  return fetch_scalar<std::string>(session, sql, params...);
}

// Runs a SELECT EXISTS query for one id. Such a query returns a row either way, so false means
// that nothing matched, and a missing row becomes an error.
Result<bool> exists(Session& session, std::string_view sql, std::int64_t id) {
  auto found = fetch_scalar<bool>(session, sql, id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(row_not_found());
  return **found;
}

struct PinRow {
  static Result<product::PersonalPresentationPin> read(const Row& row) {
    product::PersonalPresentationPin pin;
    Columns columns(row);
    if (!columns.read("version_key", pin.version_key) ||
        !columns.read("version_interaction_node_id", pin.version_interaction_node_id) ||
        !columns.read("root_layer_id", pin.root_layer_id)) {
      return std::unexpected(std::move(columns).error());
    }
    return pin;
  }
};

Result<std::optional<product::PersonalPresentationPin>> fetch_pin(Session& session, product::InteractionId id) {
  return fetch_optional_row<PinRow>(session, pin_sql, id.value);
}

// A version row of `version_sql`, without its key.
struct StoredVersion {
  std::int64_t profile_interaction_id = 0;
  // Both ids are empty until the version is published; publishing sets them together, and one
  // without the other is treated as a conflict.
  std::optional<std::int64_t> graph_node_id;
  std::optional<std::int64_t> root_layer_id;
  bool retired = false;
};

struct StoredVersionRow {
  static Result<StoredVersion> read(const Row& row) {
    StoredVersion version;
    Columns columns(row);
    if (!columns.read("profile_interaction_id", version.profile_interaction_id) ||
        !columns.read("graph_node_id", version.graph_node_id) ||
        !columns.read("root_layer_id", version.root_layer_id) || !columns.read("retired", version.retired)) {
      return std::unexpected(std::move(columns).error());
    }
    return version;
  }
};

Result<std::optional<StoredVersion>> fetch_version(Session& session, std::string_view key) {
  return fetch_optional_row<StoredVersionRow>(session, version_sql, key);
}

// A free function rather than a row struct because fetch_rows_with takes the reader as an
// argument. Unlike StoredVersionRow it also reads the key, which versions_sql selects.
Result<PersonalPresentationVersion> version_from_row(const Row& row) {
  PersonalPresentationVersion version;
  Columns columns(row);
  if (!columns.read("version_key", version.version_key) ||
      !columns.read("profile_interaction_id", version.profile_interaction_id) ||
      !columns.read("graph_node_id", version.graph_node_id) || !columns.read("root_layer_id", version.root_layer_id) ||
      !columns.read("retired", version.retired)) {
    return std::unexpected(std::move(columns).error());
  }
  return version;
}

// The policy's columns; the versions come from their own statement.
struct PolicyRow {
  static Result<PersonalPresentationProfile> read(const Row& row) {
    PersonalPresentationProfile profile;
    Columns columns(row);
    if (!columns.read("profile_thread_id", profile.profile_thread_id) ||
        !columns.read("active_version_key", profile.active_version_key)) {
      return std::unexpected(std::move(columns).error());
    }
    return profile;
  }
};

// Steps 4 to 7 of the pin: the chosen version must be usable, the
// interaction a product one, and no other pin may have appeared.
Result<product::PersonalPresentationPin> pin_to(Session& session, product::InteractionId id, const std::string& key,
                                                const std::string& pinned_at) {
  // The checks run from the version to the interaction to the existing pin, and nothing is written
  // until they have passed, so a refusal leaves the session's data as it was.
  auto version = fetch_version(session, key);
  if (!version) return std::unexpected(std::move(version.error()));
  if (!*version) return std::unexpected(conflict("unknown personal presentation version " + key));
  // Past this check both ids hold a value, which is what lets them be dereferenced when the pin is
  // built below. It also comes before the retired check, so a version that is both unpublished and
  // retired is reported as unpublished.
  if (!(*version)->graph_node_id || !(*version)->root_layer_id) {
    return std::unexpected(conflict("personal presentation version is unpublished"));
  }
  if ((*version)->retired) return std::unexpected(conflict("personal presentation version is retired"));
  if (auto target = validate_personal_presentation_target(session, id); !target) {
    return std::unexpected(std::move(target.error()));
  }
  product::PersonalPresentationPin chosen{.version_key = key,
                                          .version_interaction_node_id = *(*version)->graph_node_id,
                                          .root_layer_id = *(*version)->root_layer_id};
  // The pin is read again right before the insert, so that this function keeps its own rule and
  // does not depend on what its caller looked up earlier.
  auto again = fetch_pin(session, id);
  if (!again) return std::unexpected(std::move(again.error()));
  if (*again) {
    // An equal pin counts as success and is returned without a write, so the stored pinned_at
    // keeps its first value.
    if (**again == chosen) return std::move(**again);
    return std::unexpected(conflict("interaction already pins another personal presentation version"));
  }
  auto inserted = session.execute(insert_pin_sql, id.value, chosen.version_key, chosen.version_interaction_node_id,
                                  chosen.root_layer_id, pinned_at);
  if (!inserted) return std::unexpected(database(std::move(inserted.error())));
  return chosen;
}

}  // namespace personal_presentation_detail

using personal_presentation_detail::Result;

// Succeeds for an interaction in a conversation thread that was not imported, and reports a
// conflict for others. A failed query is passed on as its own error and not turned into a
// conflict.
std::expected<void, StorageError> validate_personal_presentation_target(vostrek::sqlite::Session& session,
                                                                        product::InteractionId interaction_id) {
  namespace d = personal_presentation_detail;
  auto product_interaction = d::exists(session, d::target_sql, interaction_id.value);
  if (!product_interaction) return std::unexpected(std::move(product_interaction.error()));
  if (!*product_interaction)
    return std::unexpected(d::conflict("personal presentation can only pin a product interaction"));
  return {};
}

// Reads the pin and the legacy mark separately and returns both, without deciding between them;
// the pin preparation looks at the pin first and at the mark only when there is none.
Result<PersonalPresentationAttachmentState> personal_presentation_attachment_state(
    vostrek::sqlite::Session& session, product::InteractionId interaction_id) {
  namespace d = personal_presentation_detail;
  auto pin = d::fetch_pin(session, interaction_id);
  if (!pin) return std::unexpected(std::move(pin.error()));
  auto legacy = d::exists(session, d::legacy_sql, interaction_id.value);
  if (!legacy) return std::unexpected(std::move(legacy.error()));
  return PersonalPresentationAttachmentState{.pin = std::move(*pin), .legacy_unpinned = *legacy};
}

// Builds the profile from two statements on the same session: the policy row, then the list of
// versions. Run both within one transaction if the active key has to agree with the list.
Result<PersonalPresentationProfile> personal_presentation_profile_on(vostrek::sqlite::Session& session) {
  namespace d = personal_presentation_detail;
  auto policy = fetch_optional_row<d::PolicyRow>(session, d::policy_sql);
  if (!policy) return std::unexpected(std::move(policy.error()));
  // The policy is a single row chosen by singleton=1, so its absence is an error, not an empty
  // profile.
  if (!*policy) return std::unexpected(row_not_found());
  PersonalPresentationProfile profile = std::move(**policy);
  auto versions = fetch_rows_with(session, d::version_from_row, d::versions_sql);
  if (!versions) return std::unexpected(std::move(versions.error()));
  profile.versions = std::move(*versions);
  return profile;
}

// Returns the interaction's pin, creating it if needed. An existing pin wins, then the requested
// version, then the legacy mark, and last the active version of the policy. An empty result means
// a legacy interaction that stays unpinned; it is not a failure.
Result<std::optional<product::PersonalPresentationPin>> prepare_personal_presentation_pin_on(
    vostrek::sqlite::Session& session, product::InteractionId interaction_id,
    const std::optional<std::string>& requested_version_key, const std::string& pinned_at) {
  namespace d = personal_presentation_detail;
  using Pin = std::optional<product::PersonalPresentationPin>;
  auto state = personal_presentation_attachment_state(session, interaction_id);
  if (!state) return std::unexpected(std::move(state.error()));
  // An existing pin stands as it is: a version retired after it was taken
  // still holds for the interaction.
  if (state->pin) {
    // With a pin on "a", a call that requests nothing or "a" gets that pin back, while a request
    // for "b" is a conflict. The version is not looked up again here.
    if (!requested_version_key || *requested_version_key == state->pin->version_key) return std::move(state->pin);
    return std::unexpected(d::conflict("interaction is pinned to " + state->pin->version_key +
                                       ", not requested version " + *requested_version_key));
  }
  std::string key;
  if (requested_version_key) {
    key = *requested_version_key;
  } else {
    // The legacy mark matters only when no version is requested. A marked interaction with an
    // explicit request goes on to pin_to and is pinned like others.
    if (state->legacy_unpinned) return Pin{};
    auto active = d::first_text(session, d::active_key_sql);
    if (!active) return std::unexpected(std::move(active.error()));
    if (!*active) return std::unexpected(row_not_found());
    key = std::move(**active);
  }
  // A version taken from the policy passes through the same checks as a requested one, so an
  // active key that is unknown, unpublished or retired ends in a conflict instead of a pin.
  auto pinned = d::pin_to(session, interaction_id, key, pinned_at);
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  return Pin(std::move(*pinned));
}

// Fills in the identity of an existing version and then settles the profile interaction behind it.
// It never creates the version row, so an unknown key is a conflict.
Result<PublishedPersonalPresentationVersion> publish_personal_presentation_version_on(
    vostrek::sqlite::Session& session, const PersonalPresentationPublication& publication) {
  namespace d = personal_presentation_detail;
  const auto& key = publication.version_key;
  auto version = d::fetch_version(session, key);
  if (!version) return std::unexpected(std::move(version.error()));
  if (!*version) return std::unexpected(d::conflict("unknown personal presentation version " + key));
  const PublishedPersonalPresentationVersion published{
      .version_key = key, .graph_node_id = publication.graph_node_id, .root_layer_id = publication.root_layer_id};
  const auto& node = (*version)->graph_node_id;
  const auto& layer = (*version)->root_layer_id;
  if (node && layer) {
    // Publishing the same ids again returns success before the update and the settling, so a retry
    // changes nothing; the published_at and the output passed with the retry are not used. A
    // different node or layer is refused.
    if (*node == publication.graph_node_id && *layer == publication.root_layer_id) return published;
    return std::unexpected(d::conflict("personal presentation version " + key + " is immutable"));
  }
  if (node || layer)
    return std::unexpected(d::conflict("personal presentation version identity is partially populated"));
  // The output is encoded before the update, so an encoding failure returns while the version is
  // still unpublished.
  auto output_json = completion_executions::encode_json(publication.completion_output);
  if (!output_json) return std::unexpected(std::move(output_json.error()));
  auto changed = session.execute(d::publish_sql, publication.graph_node_id, publication.root_layer_id,
                                 publication.published_at, key);
  if (!changed) return std::unexpected(d::database(std::move(changed.error())));
  // The version was unpublished when it was read above, so a count other than 1 means that the
  // guarded update no longer found it in that state.
  if (*changed != 1) return std::unexpected(d::conflict("personal presentation publication raced with another value"));
  // Only the prefix is added here: an input_digest of "abc" becomes "sha256:abc". The caller has
  // to pass the digest without a prefix.
  const std::string digest = "sha256:" + publication.input_digest;
  // The version row has already been updated on this session when settling fails, so the caller
  // must undo its transaction on an error, or the version would stay published with its
  // interaction unsettled.
  auto settled = interaction_moves::settle_personal_presentation_profile_on(
      session, publication.graph_node_id, digest, *output_json, (*version)->profile_interaction_id);
  if (!settled) return std::unexpected(std::move(settled.error()));
  return published;
}

namespace personal_presentation_detail {

// The store is taken by value so that the coroutine's frame keeps its state.
boost::asio::awaitable<Result<std::optional<product::PersonalPresentationPin>>> prepare_in(
    SqliteProductStore store, product::InteractionId interaction_id, std::optional<std::string> requested,
    std::string pinned_at) {
  // Capturing by reference works because the parameters live in this coroutine's frame, which
  // lasts until the awaited write has finished. Both the lookup of the pin and its insert happen
  // inside that one write.
  auto work = [&](Session& tx) {
    return prepare_personal_presentation_pin_on(tx, interaction_id, requested, pinned_at);
  };
  co_return co_await store.write<std::optional<product::PersonalPresentationPin>>(work);
}

boost::asio::awaitable<Result<PublishedPersonalPresentationVersion>> publish_in(
    SqliteProductStore store, PersonalPresentationPublication publication) {
  // The publication is a by-value parameter held in the frame, so the reference stays valid while
  // the write is awaited.
  auto work = [&](Session& tx) { return publish_personal_presentation_version_on(tx, publication); };
  co_return co_await store.write<PublishedPersonalPresentationVersion>(work);
}

boost::asio::awaitable<Result<PersonalPresentationProfile>> profile_in(SqliteProductStore store) {
  auto work = [](Session& tx) { return personal_presentation_profile_on(tx); };
  // One read covers the policy and the versions, so both statements see the same session.
  co_return co_await store.read<PersonalPresentationProfile>(work);
}

}  // namespace personal_presentation_detail

boost::asio::awaitable<Result<std::optional<product::PersonalPresentationPin>>> prepare_personal_presentation_pin(
    const SqliteProductStore& store, product::InteractionId interaction_id,
    std::optional<std::string> requested_version_key, std::string pinned_at) {
  // Not a coroutine itself: the store is copied and the strings are moved into prepare_in's
  // parameters during this call, so the caller's store reference may end before the result is
  // awaited.
  return personal_presentation_detail::prepare_in(store, interaction_id, std::move(requested_version_key),
                                                  std::move(pinned_at));
}

boost::asio::awaitable<Result<PublishedPersonalPresentationVersion>> publish_personal_presentation_version(
    const SqliteProductStore& store, PersonalPresentationPublication publication) {
  return personal_presentation_detail::publish_in(store, std::move(publication));
}

boost::asio::awaitable<Result<PersonalPresentationProfile>> personal_presentation_profile(
    const SqliteProductStore& store) {
  return personal_presentation_detail::profile_in(store);
}

}  // namespace vostrek::app_server::storage::sqlite::personal_presentation
