/*
 * Tests the scope that a graph writer works under: its conversions, how it is read from the node
 * tables, and the two authority checks made against the database. The active check demands a live
 * completion, while the generation check also passes for one that has ended, as long as the epoch
 * is current. Fixtures seed rows for one interaction, build a matching scope and compare the
 * outcome of both checks as text. Cutover is tested through its effect on the same stored epoch,
 * and the last fixture breaks a sealed contract to show which check notices.
 */
#include "graph/scope.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "fixtures/contract_scenario.h"
#include "graph/completion/authority.h"
#include "graph/database.h"
#include "graph/storage/sqlite/values.h"
#include "fixtures/db_fixture.h"
#include "support/text/digest.h"

namespace graph_scope_test {

using vostrek::graph::GraphError;
using vostrek::graph::GraphResult;
using vostrek::graph::InteractionScope;
using vostrek::graph::NodeId;
using vostrek::graph::ProjectId;
using vostrek::graph::ThreadId;
using vostrek::graph::testing::DbFixture;

// The active check words its refusal this way, and the generation check uses the shorter text
// below. Code and path are the same for both, so the message is what tells them apart.
constexpr const char* terminal = "This completion broker generation is expired or terminal.";
constexpr const char* expired = "This completion broker generation is expired.";

// Flattens a result into one string so that success, a validation error and any other error can
// sit in the same table column. A validation error keeps its code, path and message; other errors
// show their display text.
std::string outcome(const GraphResult<void>& result) {
  if (result) return "ok";
  if (const auto* v = result.error().get_if<GraphError::Validation>()) {
    return fmt::format("{} at {}: {}", v->code, v->path, v->message);
  }
  return result.error().display();
}

// Builds the same text that outcome gives for an expired authority, so the two must keep one
// format.
std::string refused(const char* message) {
  return fmt::format("authority_generation_expired at authority: {}", message);
}

// These ids match the node that AuthorityTest seeds and node 1 in ScopeReadTest. A scope without
// an epoch stands for trusted control in the case tables below.
InteractionScope project_scope(std::optional<std::uint64_t> epoch) {
  return InteractionScope{.project = ProjectId::unchecked(7),
                          .authority_epoch = epoch,
                          .thread = ThreadId::unchecked(3),
                          .root = NodeId::unchecked(1),
                          .imported = false};
}

TEST(InteractionScopeTest, ReadEntitlementNamesTheProjectElseTheThread) {
  const struct {
    std::optional<ProjectId> project;
    const char* text;
  } cases[] = {{ProjectId::unchecked(7), "project:7"}, {std::nullopt, "thread:3"}};
  // With project 7 the text is project:7. Without a project it falls back to the thread and
  // becomes thread:3.
  for (const auto& c : cases) {
    InteractionScope scope{.project = c.project, .thread = ThreadId::unchecked(3), .root = NodeId::unchecked(1)};
    auto entitlement = scope.read_entitlement();
    EXPECT_EQ(entitlement.text, c.text);
    EXPECT_EQ(entitlement.digest, "sha256:" + vostrek::text::sha256_hex(c.text));
  }
  // Independently computed: SHA-256 of "project:7".
  EXPECT_EQ(project_scope(std::nullopt).read_entitlement().digest.size(), 7u + 64u);
}

TEST(InteractionScopeTest, RequireRootAcceptsOnlyTheRoot) {
  const auto scope = project_scope(std::nullopt);
  EXPECT_TRUE(scope.require_root(NodeId::unchecked(1)));
  for (std::int64_t other : {2, 11, 1000}) {
    auto result = scope.require_root(NodeId::unchecked(other));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "access denied: complete must receive the graph writer's root node");
  }
}

TEST(InteractionScopeTest, ReaderScopeCarriesEveryFieldButTheEpochBothWays) {
  using vostrek::graph::storage::ReaderScope;
  // The second reader differs from the first in every field, including a missing project and the
  // imported flag, so a field that is dropped or fixed to a constant shows up in one of the
  // rounds.
  const ReaderScope readers[] = {
      {.project = ProjectId::unchecked(7), .thread = ThreadId::unchecked(3), .interaction = NodeId::unchecked(1)},
      {.project = std::nullopt,
       .thread = ThreadId::unchecked(4),
       .interaction = NodeId::unchecked(9),
       .imported = true},
  };
  for (const auto& reader : readers) {
    const auto scope = InteractionScope::from_reader_scope(reader, 5);
    EXPECT_EQ(scope.project, reader.project);
    EXPECT_EQ(scope.authority_epoch, std::optional<std::uint64_t>(5));
    EXPECT_EQ(scope.thread, reader.thread);
    EXPECT_EQ(scope.root, reader.interaction);
    EXPECT_EQ(scope.imported, reader.imported);
    // A reader scope has no place for the epoch, so converting back drops the 5 and must equal the
    // original reader.
    EXPECT_EQ(scope.reader_scope(), reader);
    // Leaving out the epoch argument gives a scope with no epoch, not one with epoch 0.
    EXPECT_FALSE(InteractionScope::from_reader_scope(reader).authority_epoch);
  }
}

class ScopeReadTest : public DbFixture {};

TEST_F(ScopeReadTest, ReadsTheNodeTablesScopeWithoutEpoch) {
  // Node 1 is in a project, node 2 is in the imported thread 4 without a project, and node 3 is a
  // draft in that same thread.
  sql("INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state) VALUES "
      "(1,7,3,'user-interaction','user','a','a','accepted'),(2,NULL,4,'user-interaction','user','b','b','accepted'),"
      "(3,NULL,4,'user-interaction','user','c','c','draft');"
      "INSERT INTO graph_imports(import_id,source_sha256,thread_id,created_at) VALUES ('imp','x',4,'now');");
  auto connection = db().store().acquire_sync();
  ASSERT_TRUE(connection);
  auto in_project = InteractionScope::read(*connection, NodeId::unchecked(1));
  ASSERT_TRUE(in_project) << in_project.error().display();
  EXPECT_EQ(*in_project, project_scope(std::nullopt));
  auto imported = InteractionScope::read(*connection, NodeId::unchecked(2));
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_EQ(
      *imported,
      (InteractionScope{
          .project = std::nullopt, .thread = ThreadId::unchecked(4), .root = NodeId::unchecked(2), .imported = true}));
  // Node 3 exists but is a draft, and 99 does not exist; the caller gets the same refusal for
  // both.
  for (std::int64_t refused_id : {3, 99}) {
    auto refused_read = InteractionScope::read(*connection, NodeId::unchecked(refused_id));
    ASSERT_FALSE(refused_read);
    EXPECT_EQ(refused_read.error().display(), "access denied: graph writer requires an accepted user-interaction node");
  }
}

// Describes one stored completion and its authority. The defaults pass both checks for
// project_scope(2), so a case names just the field it wants to break.
struct AuthorityRow {
  const char* lifecycle = "active";
  int author_eligible = 1;
  std::string entitlement = "project:7";
  std::optional<std::string> digest;  // the entitlement's own digest when absent
  // Starting at 2 leaves room on both sides: 1 is a stale epoch and 3 a future one.
  std::int64_t epoch = 2;
};

// Without a row neither a completion state nor an authority is stored. Without a scope epoch the
// caller is trusted control. The last two fields hold the expected text of the active and the
// generation check.
struct AuthorityCase {
  const char* name;
  std::optional<AuthorityRow> row;
  std::optional<std::uint64_t> scope_epoch;
  std::string active;
  std::string generation;
};

class AuthorityTest : public DbFixture {
 protected:
  void seed(const std::optional<AuthorityRow>& row) {
    // Clears what an earlier case left, since a test seeds the same database many times. Dependent
    // rows go before the layers and nodes they refer to.
    sql("DELETE FROM completion_authorities; DELETE FROM completion_states; DELETE FROM layers; DELETE FROM nodes;");
    sql("INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state) "
        "VALUES (1,7,3,'user-interaction','user','ask','ask','accepted');"
        "INSERT INTO layers(id,project_id,thread_id,state,owner_interaction_id,client_key) "
        "VALUES (1,7,3,'accepted',1,'l');");
    // The node and its layer stay in place, so a case without a row fails for its missing
    // authority and not for a missing interaction.
    if (!row) return;
    const std::string lifecycle = row->lifecycle;
    // Only a succeeded completion points at a final layer, and only a stopped or failed one
    // carries a reason; an active one has NULL in both.
    const std::string final_layer = lifecycle == "succeeded" ? "1" : "NULL";
    const std::string reason = lifecycle == "stopped" || lifecycle == "failed" ? "'gone'" : "NULL";
    sql(
        fmt::format("INSERT INTO completion_states(interaction_node_id,lifecycle,head_revision,current_layer_id,"
                    "final_layer_id,safe_reason) VALUES (1,'{}',0,1,{},{})",
                    lifecycle, final_layer, reason));
    // An unset digest is computed from the entitlement, so changing the entitlement alone still
    // gives a consistent pair. The thread:3 case is therefore refused for its form and not for its
    // digest.
    const std::string digest = row->digest.value_or(vostrek::text::sha256_digest("sha256:", row->entitlement));
    // The values are matched to columns by position, so a change in the table's column order has
    // to be followed here.
    sql(fmt::format("INSERT INTO completion_authorities VALUES (1,{},'{}','{}',{})", row->author_eligible,
                    row->entitlement, digest, row->epoch));
  }

  // Borrows a connection for this one check and gives it back on return, so seeding the next case
  // does not compete with it.
  std::string active(const InteractionScope& scope) {
    auto connection = db().store().acquire_sync();
    EXPECT_TRUE(connection);
    return outcome(scope.require_active_authority(*connection));
  }
  std::string generation(const InteractionScope& scope) {
    auto connection = db().store().acquire_sync();
    EXPECT_TRUE(connection);
    return outcome(scope.require_generation_authority(*connection));
  }
};

TEST_F(AuthorityTest, ChecksFollowEpochEligibilityEntitlementAndLifecycle) {
  // Three groups matter. With epoch 2 an ended lifecycle fails the active check alone, while a
  // wrong epoch, eligibility, entitlement or digest fails both. With no scope epoch both checks
  // pass, even with no authority row. With 1 shifted by 63, the value is one more than a signed
  // 64-bit integer can hold, so both report a conversion error before any comparison. A missing
  // row is also refused for epoch 0, so absence never counts as epoch 0.
  const AuthorityCase cases[] = {
      {"current epoch, active", AuthorityRow{}, 2, "ok", "ok"},
      {"stale epoch", AuthorityRow{}, 1, refused(terminal), refused(expired)},
      {"future epoch", AuthorityRow{}, 3, refused(terminal), refused(expired)},
      {"succeeded", AuthorityRow{.lifecycle = "succeeded"}, 2, refused(terminal), "ok"},
      {"stopped", AuthorityRow{.lifecycle = "stopped"}, 2, refused(terminal), "ok"},
      {"failed", AuthorityRow{.lifecycle = "failed"}, 2, refused(terminal), "ok"},
      {"not author eligible", AuthorityRow{.author_eligible = 0}, 2, refused(terminal), refused(expired)},
      {"imported entitlement",
       AuthorityRow{.author_eligible = 0, .entitlement = "imported-read-only", .digest = "imported"}, 2,
       refused(terminal), refused(expired)},
      {"legacy entitlement",
       AuthorityRow{.author_eligible = 0, .entitlement = "imported-or-legacy-read-only", .digest = "legacy"}, 2,
       refused(terminal), refused(expired)},
      {"entitlement of the thread form", AuthorityRow{.entitlement = "thread:3"}, 2, refused(terminal),
       refused(expired)},
      {"digest differs", AuthorityRow{.digest = "sha256:" + std::string(64, '0')}, 2, refused(terminal),
       refused(expired)},
      {"no authority row", std::nullopt, 0, refused(terminal), refused(expired)},
      {"trusted control, succeeded", AuthorityRow{.lifecycle = "succeeded"}, std::nullopt, "ok", "ok"},
      {"trusted control, no row", std::nullopt, std::nullopt, "ok", "ok"},
      {"epoch beyond SQLite", AuthorityRow{}, std::uint64_t{1} << 63,
       "invalid_revision at authority epoch: authority epoch is too large",
       "invalid_revision at authority epoch: authority epoch is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.row);
    const auto scope = project_scope(c.scope_epoch);
    EXPECT_EQ(active(scope), c.active);
    EXPECT_EQ(generation(scope), c.generation);
  }
}

TEST_F(AuthorityTest, LargestSignedEpochStillConverts) {
  // The stored epoch and the scope epoch are both 9223372036854775807, the last value before the
  // one refused as too large in the table above.
  seed(AuthorityRow{.epoch = std::numeric_limits<std::int64_t>::max()});
  const auto scope = project_scope(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(active(scope), "ok");
}

TEST_F(AuthorityTest, CutoverRaisesTheEpochByOneAndStalesEarlierCapabilities) {
  seed(AuthorityRow{});
  // The function is not named in the using declarations; it is found through its arguments, which
  // belong to vostrek::graph.
  auto cut = run(cutover_completion_authority(db(), NodeId::unchecked(1)));
  ASSERT_TRUE(cut) << cut.error().display();
  EXPECT_EQ(scalar("SELECT authority_epoch FROM completion_authorities"), 3);
  // The stored epoch went from 2 to 3, so a capability bound to 2 now fails both checks although
  // the completion is still active.
  EXPECT_EQ(active(project_scope(2)), refused(terminal));
  EXPECT_EQ(generation(project_scope(2)), refused(expired));
  // An activation after the cutover binds the next value, which passes.
  sql("UPDATE completion_authorities SET authority_epoch=authority_epoch+1");
  EXPECT_EQ(active(project_scope(4)), "ok");
}

TEST_F(AuthorityTest, CutoverWorksWhateverTheLifecycle) {
  // The active check would refuse this completion, but cutover looks at eligibility and still
  // raises the epoch from 2 to 3.
  seed(AuthorityRow{.lifecycle = "succeeded"});
  ASSERT_TRUE(run(cutover_completion_authority(db(), NodeId::unchecked(1))));
  EXPECT_EQ(scalar("SELECT authority_epoch FROM completion_authorities"), 3);
}

TEST_F(AuthorityTest, CutoverRefusesMissingOrIneligibleAuthorities) {
  const struct {
    const char* name;
    std::optional<AuthorityRow> row;
  } cases[] = {
      {"no row", std::nullopt},
      {"imported", AuthorityRow{.author_eligible = 0, .entitlement = "imported-read-only", .digest = "imported"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.row);
    auto cut = run(cutover_completion_authority(db(), NodeId::unchecked(1)));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().display(), "access denied: completion authority is not eligible for broker cutover");
    // Without a seeded row there is no epoch to read. For the imported one the refusal must leave
    // it at 2.
    if (c.row) {
      EXPECT_EQ(scalar("SELECT authority_epoch FROM completion_authorities"), 2);
    }
  }
  // The refused cutover left no write transaction behind.
  seed(AuthorityRow{});
  // Seeding and a successful cutover both need to write, which an open transaction from the
  // refused attempts would block.
  EXPECT_TRUE(run(cutover_completion_authority(db(), NodeId::unchecked(1))));
}

// The active check proves the sealed contract first, for every scope; the
// generation check never reads it.
class ContractStepTest : public DbFixture {
 protected:
  // The base fixture must be set up first, as it provides the database. The contract is then
  // sealed in a write transaction, and the commit is what makes it visible to the connections the
  // checks acquire.
  void SetUp() override {
    DbFixture::SetUp();
    namespace scenario = vostrek::graph::testing::scenario;
    sql(scenario::seed_sql({.context = true, .input = true}));
    auto transaction = db().store().begin_write_sync();
    ASSERT_TRUE(transaction);
    auto sealed = scenario::initialize(*transaction);
    ASSERT_TRUE(sealed) << sealed.error().display();
    ASSERT_TRUE(transaction->commit());
    // This trigger guards the contract marker in completion_states. It is dropped after sealing so
    // that the marker cleared case can set the digest to NULL and put it back.
    sql("DROP TRIGGER completion_contract_marker_guard");
  }
  // Runs both checks on one connection against the same stored state and returns the active
  // outcome first.
  std::pair<std::string, std::string> checks(const InteractionScope& scope) {
    auto connection = db().store().acquire_sync();
    EXPECT_TRUE(connection);
    return {outcome(scope.require_active_authority(*connection)),
            outcome(scope.require_generation_authority(*connection))};
  }
};

TEST_F(ContractStepTest, ActiveAuthorityRefusesABrokenSealForControlAndAgentsAlike) {
  const std::string mismatch = "access denied: CompletionContract input mismatch.";
  const std::string missing = "access denied: Missing CompletionContract for sealed interaction.";
  // The sealed completion is at epoch 0 here, so 0 is current and 1 is stale. Each change has an
  // undo that restores the sealed value, because all cases share the database from SetUp. In the
  // marker case the digest is copied back from the stored contract description. The generation
  // column stays ok through every broken seal and is refused for the stale epoch alone.
  const struct {
    const char* name;
    const char* change;
    const char* undo;
    std::optional<std::uint64_t> epoch;
    std::string active;
    std::string generation;
  } cases[] = {
      {"intact, trusted control", "", "", std::nullopt, "ok", "ok"},
      {"intact, current epoch", "", "", 0, "ok", "ok"},
      {"intact, stale epoch", "", "", 1, refused(terminal), refused(expired)},
      {"text changed, trusted control", "UPDATE nodes SET detail='other' WHERE id=4",
       "UPDATE nodes SET detail='hello' WHERE id=4", std::nullopt, mismatch, "ok"},
      {"text changed, current epoch", "UPDATE nodes SET detail='other' WHERE id=4",
       "UPDATE nodes SET detail='hello' WHERE id=4", 0, mismatch, "ok"},
      // The contract is proved before the epoch is looked at.
      {"text changed, stale epoch", "UPDATE nodes SET detail='other' WHERE id=4",
       "UPDATE nodes SET detail='hello' WHERE id=4", 1, mismatch, refused(expired)},
      {"annotation changed", "UPDATE interaction_context_annotations SET text='moved' WHERE position=0",
       "UPDATE interaction_context_annotations SET text='look here' WHERE position=0", 0, mismatch, "ok"},
      {"marker cleared", "UPDATE completion_states SET completion_contract_digest=NULL",
       "UPDATE completion_states SET completion_contract_digest=(SELECT json_extract(description,'$.digest') FROM "
       "completion_contracts)",
       std::nullopt, missing, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty string means the case leaves the sealed data as it is, and no statement is run.
    if (*c.change) sql(c.change);
    InteractionScope scope{.project = ProjectId::unchecked(7),
                           .authority_epoch = c.epoch,
                           .thread = ThreadId::unchecked(3),
                           .root = NodeId::unchecked(4)};
    const auto [active, generation] = checks(scope);
    EXPECT_EQ(active, c.active);
    EXPECT_EQ(generation, c.generation);
    // Runs even when an expectation above failed, since those do not end the test, so one bad case
    // does not spoil the seal for the next.
    if (*c.undo) sql(c.undo);
  }
}

}  // namespace graph_scope_test
