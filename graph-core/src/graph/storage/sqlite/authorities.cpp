/*
 * Creates completion authority rows, raises their epoch and tests whether a given epoch and
 * entitlement still match. The epoch starts at 0 and each raise adds one, so a value handed out
 * before a raise no longer passes `holds`.
 */
#include "graph/storage/sqlite/authorities.h"

#include "graph/storage/sqlite/values.h"

namespace vostrek::graph::storage::authorities {

namespace {

constexpr std::string_view insert_sql =
    "INSERT INTO completion_authorities(interaction_node_id,author_eligible,read_entitlement,"
    "read_entitlement_digest,authority_epoch) VALUES (?1,?2,?3,?4,0)";

// Does not look at the completion's lifecycle, unlike the activation below.
constexpr std::string_view cutover_sql =
    "UPDATE completion_authorities SET authority_epoch=authority_epoch+1 "
    "WHERE interaction_node_id=?1 AND author_eligible=1";

// Raised and read back in one statement, so the token is bound to exactly
// the epoch this activation made.
constexpr std::string_view activate_sql =
    "UPDATE completion_authorities SET authority_epoch=authority_epoch+1 "
    "WHERE interaction_node_id=?1 AND author_eligible=1 AND EXISTS (SELECT 1 FROM completion_states "
    "WHERE interaction_node_id=?1 AND lifecycle='active') RETURNING authority_epoch";

// Numbers its parameters like generation_authority_sql, so `holds` can bind the same arguments to
// either.
constexpr std::string_view active_authority_sql =
    "SELECT EXISTS(SELECT 1 FROM completion_authorities a JOIN completion_states s "
    "ON s.interaction_node_id=a.interaction_node_id WHERE a.interaction_node_id=?1 AND a.author_eligible=1 "
    "AND a.authority_epoch=?2 AND a.read_entitlement=?3 AND a.read_entitlement_digest=?4 "
    "AND s.lifecycle='active')";

constexpr std::string_view generation_authority_sql =
    "SELECT EXISTS(SELECT 1 FROM completion_authorities WHERE interaction_node_id=?1 AND author_eligible=1 "
    "AND authority_epoch=?2 AND read_entitlement=?3 AND read_entitlement_digest=?4)";

}  // namespace

GraphResult<void> insert(sqlite::Session& session, NodeId interaction, bool author_eligible,
                         std::string_view read_entitlement, std::string_view read_entitlement_digest) {
  auto inserted =
      execute(session, insert_sql, interaction.value(), author_eligible, read_entitlement, read_entitlement_digest);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

// A missing or ineligible row changes nothing and gives false, not an error. After an activation
// at epoch 1, a cutover makes it 2, and `holds` with 1 turns false.
GraphResult<bool> raise_for_cutover(sqlite::Session& session, NodeId interaction) {
  auto changed = execute(session, cutover_sql, interaction.value());
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 1;
}

// When the UPDATE matches no row, RETURNING yields none, and that becomes the empty optional.
GraphResult<std::optional<std::int64_t>> raise_for_activation(sqlite::Session& session, NodeId interaction) {
  return fetch_scalar<std::int64_t>(session, activate_sql, interaction.value());
}

// Epoch and entitlement are compared for equality, so a higher epoch fails as a lower one does.
GraphResult<bool> holds(sqlite::Session& session, NodeId interaction, std::int64_t epoch,
                        std::string_view read_entitlement, std::string_view read_entitlement_digest, bool active) {
  return fetch_exists(session, active ? active_authority_sql : generation_authority_sql, interaction.value(), epoch,
                      read_entitlement, read_entitlement_digest);
}

}  // namespace vostrek::graph::storage::authorities
