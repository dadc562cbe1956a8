/*
 * Publishes versions of a personal presentation and pins them to interactions, within a
 * transaction the caller owns. Publishing finds the root layer of the version's completion with
 * one joined query and stores its id; attaching copies that stored id into the attachment, and
 * check_attached_closure compares it with the root of the graph it is given. Both writers look for
 * an existing row before they insert a version or an attachment, which is how a repeated call
 * succeeds without adding a second one. A version must therefore be published before it can be
 * attached.
 */
#include "graph/storage/sqlite/personal_presentation.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "graph/storage/sqlite/values.h"

namespace vostrek::graph::storage {

namespace {

constexpr std::string_view version_path = "versionInteractionNodeId";

// The root layer of the version's accepted answer: an accepted top-level
// interaction of the profile thread whose completion's root is its accepted
// navigate expand action, outside any layer, into an accepted layer it owns.
constexpr std::string_view version_root_sql =
    "SELECT root.target_layer_id "
    "FROM completions completion "
    "JOIN nodes version ON version.id=completion.interaction_node_id "
    "JOIN actions root ON root.id=completion.root_action_id "
    "JOIN layers root_layer ON root_layer.id=root.target_layer_id "
    "WHERE completion.interaction_node_id=?1 "
    "AND version.thread_id=?2 "
    "AND version.kind='user-interaction' "
    "AND version.state='accepted' "
    "AND version.owner_interaction_id IS NULL "
    "AND root.kind='navigate' "
    "AND root.relation='expand' "
    "AND root.state='accepted' "
    "AND root.source_node_id=version.id "
    "AND root.source_layer_id IS NULL "
    "AND root_layer.state='accepted' "
    "AND root_layer.owner_interaction_id=version.id";

// The fields stay raw integers because publishing only compares them with ids that are already
// checked.
struct VersionRow {
  std::int64_t profile_thread_id = 0;
  std::int64_t root_layer_id = 0;
  std::int64_t retired = 0;

  static std::expected<VersionRow, sqlite::SqliteError> read(const sqlite::Row& row) {
    ColumnReader in(row);
    // finish is entered only after every get has run, and it decides whether the caller receives
    // the row or an error. Columns are fetched by name, so the SELECT order does not matter.
    return in.finish(VersionRow{.profile_thread_id = in.get<std::int64_t>("profile_thread_id"),
                                .root_layer_id = in.get<std::int64_t>("root_layer_id"),
                                .retired = in.get<std::int64_t>("retired")});
  }
};

// The part of a version row that attaching needs: the layer id to copy and the retired flag, where
// any value but 0 counts as retired.
struct PublishedRow {
  std::int64_t root_layer_id = 0;
  std::int64_t retired = 0;

  static std::expected<PublishedRow, sqlite::SqliteError> read(const sqlite::Row& row) {
    ColumnReader in(row);
    return in.finish(PublishedRow{.root_layer_id = in.get<std::int64_t>("root_layer_id"),
                                  .retired = in.get<std::int64_t>("retired")});
  }
};

// Puts every refusal on the same field path, so callers tell them apart by code.
GraphError refused(std::string_view code, std::string_view message) {
  return GraphError::validation(code, version_path, message);
}

// Shared by publishing and attaching, so both report retirement with the same code and text.
GraphError retired_version() {
  return refused("personal_presentation_version_retired", "This personal presentation version is retired.");
}

}  // namespace

// Differs from valid_layer_id only in type and message, so the error tells which stored id was
// bad.
GraphResult<NodeId> personal_presentation::valid_node_id(std::int64_t value) {
  return stored_id<NodeId>(value, "database returned an invalid preference version ID");
}
GraphResult<LayerId> personal_presentation::valid_layer_id(std::int64_t value) {
  return stored_id<LayerId>(value, "database returned an invalid preference root layer ID");
}

// Ids are not checked at this stage; personal_presentation_attachment_row does that before it
// builds the model value.
std::expected<AttachmentRow, sqlite::SqliteError> AttachmentRow::read(const sqlite::Row& row) {
  ColumnReader in(row);
  return in.finish(AttachmentRow{.version_interaction_node_id = in.get<std::int64_t>("version_interaction_node_id"),
                                 .root_layer_id = in.get<std::int64_t>("root_layer_id")});
}

GraphResult<std::optional<PersonalPresentationAttachment>> personal_presentation_attachment_row(
    sqlite::Session& session, NodeId interaction) {
  auto row = fetch_optional_row<AttachmentRow>(
      session,
      "SELECT version_interaction_node_id,root_layer_id FROM personal_presentation_attachments WHERE "
      "interaction_node_id=?1",
      interaction.value());
  if (!row) return std::unexpected(std::move(row.error()));
  // No row is a normal outcome and gives an empty optional, whereas a row with a bad id fails
  // below.
  if (!*row) return std::optional<PersonalPresentationAttachment>{};
  auto version = personal_presentation::valid_node_id((*row)->version_interaction_node_id);
  if (!version) return std::unexpected(std::move(version.error()));
  auto root = personal_presentation::valid_layer_id((*row)->root_layer_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // The interaction id is taken from the argument, since the query already selected on it.
  return std::optional<PersonalPresentationAttachment>(PersonalPresentationAttachment{
      .interaction_node_id = interaction, .version_interaction_node_id = *version, .root_layer_id = *root});
}

GraphResult<void> check_attached_closure(const PersonalPresentationAttachment& attachment,
                                         const std::optional<LayerId>& closure_root) {
  // Tested first because the comparison below dereferences the optional. Both failures are
  // internal errors: they concern stored data, not something the caller passed in.
  if (!closure_root) return std::unexpected(GraphError::internal("attached personal presentation graph is missing"));
  // An attachment that recorded layer 12 fails if the graph now starts at layer 15.
  if (*closure_root != attachment.root_layer_id) {
    return std::unexpected(
        GraphError::internal("attached personal presentation root no longer matches its immutable version"));
  }
  return {};
}

GraphResult<PublishedPersonalPresentationVersion> publish_personal_presentation_version(sqlite::Session& transaction,
                                                                                        ThreadId profile,
                                                                                        NodeId version) {
  // The version binds to ?1 and the profile thread to ?2. The joins are inner joins, so a
  // completion without a root action, or a root without a target layer, yields no row and gets the
  // same refusal as a failed condition.
  auto found = fetch_scalar<std::int64_t>(transaction, version_root_sql, version.value(), profile.value());
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    return std::unexpected(refused("invalid_personal_presentation_version",
                                   "A personal presentation version must identify an accepted completion root in its "
                                   "profile scope."));
  }
  auto root = personal_presentation::valid_layer_id(**found);
  if (!root) return std::unexpected(std::move(root.error()));

  // OR IGNORE keeps a profile row that is already there. This write precedes the checks on the
  // existing version, so after a later refusal it is the caller's transaction that decides whether
  // the new profile row stays.
  if (auto recorded = execute(
          transaction, "INSERT OR IGNORE INTO personal_presentation_profiles(thread_id) VALUES (?1)", profile.value());
      !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  auto existing = fetch_optional_row<VersionRow>(
      transaction,
      "SELECT profile_thread_id,root_layer_id,retired FROM personal_presentation_versions WHERE "
      "version_interaction_node_id=?1",
      version.value());
  if (!existing) return std::unexpected(std::move(existing.error()));
  // A matching row that is not retired falls through to the return without a write. The insert in
  // the other branch sets no retired value and leaves that to the column's default.
  if (*existing) {
    // If version 40 is stored with profile 3 and root 12, only that same pair passes; profile 5 or
    // root 13 is refused. This comes before the retirement test, so a mismatch on a retired
    // version is reported as immutable.
    if ((*existing)->profile_thread_id != profile.value() || (*existing)->root_layer_id != root->value()) {
      return std::unexpected(refused("personal_presentation_version_immutable",
                                     "A published personal presentation version cannot change identity or scope."));
    }
    // Publishing again does not revive a retired version.
    if ((*existing)->retired != 0) return std::unexpected(retired_version());
  } else if (auto inserted = execute(transaction,
                                     "INSERT INTO personal_presentation_versions(version_interaction_node_id,"
                                     "profile_thread_id,root_layer_id) VALUES (?1,?2,?3)",
                                     version.value(), profile.value(), root->value());
             !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  return PublishedPersonalPresentationVersion{
      .profile_thread_id = profile.value(), .version_interaction_node_id = version, .root_layer_id = *root};
}

GraphResult<PersonalPresentationAttachment> attach_personal_presentation(sqlite::Session& transaction, ThreadId profile,
                                                                         NodeId interaction, NodeId version) {
  // One EXISTS covers kind, state, owner and thread, so an interaction inside the profile thread
  // is reported as not found, just like an id that does not exist.
  auto attachable = fetch_exists(transaction,
                                 "SELECT EXISTS(SELECT 1 FROM nodes WHERE id=?1 AND kind='user-interaction' AND "
                                 "state='accepted' AND owner_interaction_id IS NULL AND thread_id!=?2)",
                                 interaction.value(), profile.value());
  if (!attachable) return std::unexpected(std::move(attachable.error()));
  if (!*attachable) {
    return std::unexpected(GraphError::not_found(fmt::format("interaction node {}", interaction.value())));
  }
  auto published = fetch_optional_row<PublishedRow>(
      transaction,
      "SELECT root_layer_id,retired FROM personal_presentation_versions WHERE version_interaction_node_id=?1",
      version.value());
  if (!published) return std::unexpected(std::move(published.error()));
  if (!*published) {
    return std::unexpected(refused("invalid_personal_presentation_version",
                                   "A personal presentation version must be published before it can be attached."));
  }
  // The layer comes from the published row and is not derived again from the completion, so the
  // pin records what was published.
  auto root = personal_presentation::valid_layer_id((*published)->root_layer_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // Built before the lookup so that an existing pin can be compared as a whole value and a replay
  // can return it directly.
  const PersonalPresentationAttachment attachment{
      .interaction_node_id = interaction, .version_interaction_node_id = version, .root_layer_id = *root};

  auto pinned = personal_presentation_attachment_row(transaction, interaction);
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  // With interaction 8 pinned to version 40, attaching 40 again returns the same attachment, while
  // attaching 41 is refused and the old pin stays.
  if (*pinned) {
    // A replay holds even when the version was retired since.
    if (**pinned == attachment) return attachment;
    return std::unexpected(refused("personal_presentation_already_attached",
                                   "This interaction already pins another personal presentation version."));
  }
  // Must stay after the replay test: retirement stops new pins but leaves existing ones valid.
  if ((*published)->retired != 0) return std::unexpected(retired_version());
  // The root layer id is stored beside the version id, which gives check_attached_closure its own
  // value to compare against.
  if (auto inserted = execute(transaction,
                              "INSERT INTO personal_presentation_attachments(interaction_node_id,"
                              "version_interaction_node_id,root_layer_id) VALUES (?1,?2,?3)",
                              interaction.value(), version.value(), root->value());
      !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  return attachment;
}

}  // namespace vostrek::graph::storage
