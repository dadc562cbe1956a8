/*
 * Opens product databases on disk and checks what opening does to each kind of file: a new one,
 * one already up to date, ones left at an earlier migration, damaged ones, and one with tables but
 * no history. A test typically builds a file, changes it through a raw connection, closes that,
 * opens the store again and reads rows back or compares the refusal text. Two further tests queue
 * writes behind a held writer turn and check that a refused write loses only its own rows. Stores
 * and raw connections share one temporary file, so the scopes that close them matter.
 */
#include "app_server/storage/sqlite/store.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_server/storage/sqlite/conversation_compatibility.h"
#include "app_server/storage/sqlite/migrations.h"
#include "app_server/storage/sqlite/schema.h"
#include "app_server/storage/sqlite/threads.h"
#include "support/async/blocking_pool.h"
#include "support/async/mutex.h"
#include "support/sqlite/connection.h"
#include "support/sqlite/migration.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/write_road.h"
#include "support/text/digest.h"
#include "testing/sql_rows.h"
#include "testing/temp_dir.h"

namespace product_store_test {

using vostrek::app_server::storage::StorageError;
using vostrek::app_server::storage::sqlite::product_migrations;
using vostrek::app_server::storage::sqlite::SqliteProductStore;
using vostrek::sqlite::Connection;
using vostrek::testing::rows;
namespace threads = vostrek::app_server::storage::sqlite::threads;
namespace compatibility = vostrek::app_server::storage::sqlite::conversation_compatibility;

// Gives each test a temporary directory and several ways to reach the file in it: as a store,
// through open() and its variants, or as plain SQLite, through raw() and migrate_to(). googletest
// builds a new fixture object for each test, so no file carries over. Within a test all of these
// lead to the same path, which is how one step sees what the step before it left.
class ProductStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir / "product.sqlite3"; }

  std::expected<SqliteProductStore, StorageError> open() {
    return SqliteProductStore::open(path(), {.blocking = blocking});
  }

  // For tests that cannot go on without a store. The refusal text is recorded before the value is
  // moved out; a test that expects a refusal uses open_failure() instead.
  SqliteProductStore open_ok() {
    auto store = open();
    EXPECT_TRUE(store) << store.error().display();
    return std::move(*store);
  }

  // Turns both results into text, so a file accepted by mistake shows up as "opened" against the
  // expected error and needs no check of its own.
  std::string open_failure() {
    auto store = open();
    if (store) return "opened";
    return store.error().display();
  }

  // A connection of its own, outside any store: how an older build or a hand
  // edit sees the file.
  Connection raw(bool foreign_keys = true) {
    // SQLite keeps foreign key enforcement per connection, so switching it off here leaves the
    // store's own connections as they are.
    auto connection = Connection::open({.path = path(), .foreign_keys = foreign_keys});
    EXPECT_TRUE(connection) << connection.error().text();
    return std::move(*connection);
  }

  // ASSERT leaves only this function and not the calling test, so a failed script is recorded
  // together with its SQL and the test runs on.
  static void run(Connection& connection, std::string_view sql) {
    auto done = connection.execute_script(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }

  // Applies the released migrations up to `last` as a build of that version did.
  void migrate_to(std::int64_t last) {
    const auto& all = product_migrations();
    // Uses the version as a count. Versions start at 1 and have no gaps, so index n holds version
    // n + 1 and the first 20 entries are versions 1 to 20. `last` must not exceed the number of
    // migrations carried.
    std::vector<vostrek::sqlite::Migration> first(all.begin(), all.begin() + last);
    auto connection = raw();
    auto applied = vostrek::sqlite::MigrationRunner(std::move(first)).apply(connection);
    ASSERT_TRUE(applied) << applied.error().text();
  }

  vostrek::testing::TempDir dir;
  // One pool serves every store a test opens. As a member of the fixture it outlives them, since
  // they are locals of the test body.
  std::shared_ptr<vostrek::async::BlockingPool> blocking = std::make_shared<vostrek::async::BlockingPool>(2);
};

TEST_F(ProductStoreTest, AFreshFileGainsEveryMigrationAndTheSeeds) {
  {
    auto store = open_ok();
    auto connection = store.pool().acquire_sync();
    ASSERT_TRUE(connection);
    const auto history =
        rows(*connection, "SELECT version, description, success FROM schema_migrations ORDER BY version");
    // Stops the test on a shorter history, because the fixed indexes below would read past its
    // end. Row i holds version i + 1, so history[41] is version 42. A new migration changes this
    // count, the check of the last row and the table of checksums further down.
    ASSERT_EQ(history.size(), 56u);
    EXPECT_EQ(history.front(), "1|product schema|1");
    EXPECT_EQ(history[41], "42|thread archive|1");
    EXPECT_EQ(history[52], "53|run resumptions|1");
    EXPECT_EQ(history[53], "54|conversation import states|1");
    EXPECT_EQ(history[54], "55|thread activity indexes|1");
    EXPECT_EQ(history.back(), "56|interaction route keys|1");

    // Part of the catalog: the disconnected Codex provider, the Codex Basic
    // harness compatible with it, and the defaults.
    EXPECT_EQ(rows(*connection,
                   "SELECT id, label, connected, unavailable_reason_code, unavailable_reason_message, refreshed_at,"
                   " adapter_id, access_contract, lifecycle_state, connection_generation FROM model_providers"),
              std::vector<std::string>{"codex|Codex|0|provider_disconnected|Codex is not connected.|0|"
                                       "codex-subscription|managed-runtime@1|active|1"});
    EXPECT_EQ(
        rows(*connection,
             "SELECT configuration_name, label, product_visible, available, unavailable_reason_code,"
             " configuration_revision, configuration_digest, runtime_configuration_digest FROM product_harnesses"),
        std::vector<std::string>{"codex-basic|Codex Basic|1|0|harness_unavailable|1|sha256:legacy|"});
    EXPECT_EQ(rows(*connection, "SELECT * FROM harness_provider_compatibility"),
              std::vector<std::string>{"codex-basic|codex|1|NULL"});
    EXPECT_EQ(rows(*connection, "SELECT * FROM product_model_preferences"),
              std::vector<std::string>{"1|codex-basic|codex|0|NULL"});

    // The personal presentation profile: thread -1, its versions, the policy.
    EXPECT_EQ(rows(*connection,
                   "SELECT id, title, project_id, created_at, updated_at, harness_configuration_name,"
                   " permission_profile_id, conversation_import_id, surface FROM threads"),
              std::vector<std::string>{
                  "-1|Personal presentation profile|NULL|0|0|codex-basic|auto|NULL|personal_presentation_profile"});
    // Seeded ids count down while sequences count up: the message at sequence n has the id -n. V0
    // to V4 sit at sequences 1 to 5. There is no V5, and V6 keeps its place at sequence 7 with the
    // id -7, so the numbers must not be read as a dense range.
    EXPECT_EQ(rows(*connection,
                   "SELECT i.id, i.thread_id, i.sequence, i.text, i.created_at, i.completion_status,"
                   " i.permission_profile_id, v.version_key, v.graph_node_id, v.retired"
                   " FROM interactions AS i JOIN personal_presentation_versions AS v ON v.profile_interaction_id = i.id"
                   " ORDER BY i.sequence"),
              (std::vector<std::string>{
                  "-1|-1|1|Personal presentation V0|0|profile_pending|auto|personal-presentation-v0|NULL|0",
                  "-2|-1|2|Personal presentation V1|0|profile_pending|auto|personal-presentation-v1|NULL|0",
                  "-3|-1|3|Personal presentation V2|0|profile_pending|auto|personal-presentation-v2|NULL|0",
                  "-4|-1|4|Personal presentation V3|0|profile_pending|auto|personal-presentation-v3|NULL|0",
                  "-5|-1|5|Personal presentation V4|0|profile_pending|auto|personal-presentation-v4|NULL|0",
                  "-7|-1|7|Personal presentation V6|0|profile_pending|auto|personal-presentation-v6|NULL|0",
              }));
    EXPECT_EQ(rows(*connection, "SELECT * FROM personal_presentation_policy"),
              std::vector<std::string>{"1|-1|personal-presentation-v1"});
    // Empty because no message existed before the migrations ran; the file built at version 20
    // below gets four entries in this table.
    EXPECT_TRUE(rows(*connection, "SELECT * FROM legacy_unpinned_personal_presentation_interactions").empty());

    // Seeded negative ids leave ordinary ids starting at 1.
    ASSERT_TRUE(connection->execute(
        "INSERT INTO threads (title, created_at, updated_at) VALUES ('first', '1700000000000', '1700000000000')"));
    EXPECT_EQ(rows(*connection, "SELECT MAX(id) FROM threads"), std::vector<std::string>{"1"});
  }
}

TEST_F(ProductStoreTest, ASecondOpenAppliesNothingAndChangesNothing) {
  // Automatic indexes have no SQL text, and joining NULL with || gives NULL, which would blank the
  // whole line. COALESCE keeps their type and name in the comparison.
  const std::string snapshot_sql =
      "SELECT type || ':' || name || ':' || COALESCE(sql, '') FROM sqlite_schema ORDER BY type, name";
  std::vector<std::string> schema_before, history_before, seeds_before;
  {
    auto store = open_ok();
    auto connection = store.pool().acquire_sync();
    ASSERT_TRUE(connection);
    schema_before = rows(*connection, snapshot_sql);
    history_before =
        rows(*connection, "SELECT version, installed_on, hex(checksum), execution_time FROM schema_migrations");
    seeds_before = rows(*connection, "SELECT * FROM interactions ORDER BY id");
  }
  auto connection_before = raw();
  const auto data_before = rows(connection_before, "PRAGMA data_version");
  {
    auto store = open_ok();
    auto connection = store.pool().acquire_sync();
    ASSERT_TRUE(connection);
    EXPECT_EQ(rows(*connection, snapshot_sql), schema_before);
    EXPECT_EQ(rows(*connection, "SELECT version, installed_on, hex(checksum), execution_time FROM schema_migrations"),
              history_before);
    EXPECT_EQ(rows(*connection, "SELECT * FROM interactions ORDER BY id"), seeds_before);
  }
  // Another connection's commit would have moved this connection's data version.
  EXPECT_EQ(rows(connection_before, "PRAGMA data_version"), data_before);
}

// A released text is fixed: any change here breaks every file that applied
// it, and would first show on a user's store, as a refusal to open.
TEST(ProductStoreMigrations, TextsArePinnedByTheirChecksums) {
  // Identifies a migration by its version, its description and the digest of its SQL, written as
  // 96 lower-case hex digits for 384 bits.
  struct Pin {
    std::int64_t version;
    std::string_view description;
    std::string_view sha384;
  };
  // Listed in version order without gaps, so entry i is version i + 1. A new migration adds a row
  // at the end; editing an existing row to make the test pass would hide the very change the test
  // is there to catch.
  const Pin pins[] = {
      {1, "product schema",
       "c486801b5df0af0be74ee828cbaa9d1866af99416946454fbdb4c7b2b0fcbeaae5ccd3b5eedf419cb7efed08395852b0"},
      {2, "pellinorvaste runtime",
       "7abb6f1d6b1bc7b430a5eca32e31b5e9c2e7e5494262ce6119ac9b75c78b75b7ab3c2deb943495f84eb56695e6bb6a17"},
      {3, "action invocations",
       "46b69fd455849321069bf64894539d4b9212c3c85f89d5815e32e1a7e46b933c33298ed767a6440e0143685832f223df"},
      {4, "permission profiles",
       "1c672e036110a82b423b9012382a875474a6669ecfb15d403a5bb04d9c48def3ca96ea77f915f060e1d06853c10f8be8"},
      {5, "product model catalog",
       "0e90a436a3b87f6e60ec405c2fc47f3f4d9627c5951e1abc271444238d02d03204f2ac7abc15c927d6a501d76ae0d1b4"},
      {6, "approval lifecycle",
       "1b0e9192a9de6faa6f41da224e903e947c43fba6e3cd9dfb57a53516f188ed0cbc6a88ab7787cdaa1f2c48820bc61855"},
      {7, "conversation imports",
       "37347dddc66331d8a6374b56f162490bd1456ca371174e9748715b5cca3fd1d3191c9026e1cdcf6e98c1c8a8d5a9c275"},
      {8, "action invocation leases",
       "e4f8322a1537f4fde7d964d6a0d6141ebe9c0ca96559a6276fd3747f8295d26fd2dfbe17889a3eadaa626de0d01a1580"},
      {9, "canonicalize legacy action invocations",
       "af496207ea4aba02dacc765f50724158125ebba9f92a4304abd442d7b5a937e58c93b25ab1a0431a10d80d3113cdb880"},
      {10, "eval annotations",
       "3182df56a42fc1c0b7ca42ec301181537dca4ea2fd63a9f42049f610f26fdfaf32575dd49e423180b7b1063603c2a1b1"},
      {11, "interaction context intents",
       "8de96c08650798aaa567c2bafd8d5869c0f025631cf85c68c86845fa46fc4456655a20c16ebbbd1711fdb80be2f3a5b6"},
      {12, "provider definitions",
       "50a4e203c56e82abde54ad011a5f585f5356ea776f01acf761875fea413a9c2cefeceed57d2aa958cc19725265729ee5"},
      {13, "family policy and attempt receipts",
       "f866579d31ddaa0a6102e7b5aade08f5db69c2283f610d51d561264320270f981e378e03202017caf9edeba537cc1cd4"},
      {14, "editable harness model rules",
       "d14a062e5feaf5502dd087f5b0d511c456143a0ef04888cdb15fc853f6a15c03ae53d71d49ad0da23f6d31912c119c85"},
      {15, "pre execution attempt receipts",
       "1fcb62e51ad02cc99d9a1da4c615e579202d03bc729ebf3786379dbe12c6dcb7452edd745bed0ccec686160a214fd1f8"},
      {16, "harness overlay base",
       "8de4b79f34be66792ddaf6d7974a6b706e059e0ffe19ca211697980e64555aeccd3f61e679e6e7ef53825e5ae4b24c21"},
      {17, "active family name uniqueness",
       "127702bcea7f8db3a77813d0ad6eba1c41a69a4d198a0110213e9404f3066730169c514ee660e1c80a6958f5eb88ac65"},
      {18, "execution model plans",
       "9356dcb06c95832e0f82d7da83f6a0ff7b07c2b75e6c3c001b627ea5c1f94c002e815d0e3dca05a3a0e98a1139710437"},
      {19, "execution lease reconciliation",
       "ecf27c647d4e0b0111288494cf302d94d7dc5eb6084ae6b0d2c6a5624e709830b3ad65217f949e5a2cae5dfc8c91ccb1"},
      {20, "node context drafts",
       "dcc55333071a1f807404dae9d97129bb18b4e23e6496188b120e15b186a717a37871a45f281ca63fc94139cd16576a56"},
      {21, "reset legacy harness rule overrides",
       "9472149de3198410da602ebc784d9c9c638a588fea02662699e7ba8bd3c320fb2a9d7c4b98ed7f36d8d4e523f2dbda16"},
      {22, "confirmed composer contexts",
       "bccafc138b9fcedf3178b864899e75b29e420fa95f0fc26a2d82aeeafb10fe70ef7c77ca63cbc67019b6ea8d11f2027f"},
      {23, "personal presentation profiles",
       "8109442b3a9a10fde5c2522d1f920d290c889ce8890630ad613805cfd35a985e60640a4ceae4f91d3ebe220d9cd1fe88"},
      {24, "completion executions",
       "02c562457bf301ac8fa5bf6817593822ba4b8ce5b076cfcf5cf8491ef15e399c2c88f97b2a328542ad4cef26bf1dbe50"},
      {25, "personal presentation v2",
       "5741f17251298857218ad9792efe13b611aa49dd7805828e45f0ee27fe5cf40152692101666825414f694c66a83017f5"},
      {26, "action input drafts",
       "d472061f13b0ef655edbac3d75e0e6f7e5c6cf3560317fc968e0f64a1fc25e28fd1b1bfdfadcff577d93474b9a981ed3"},
      {27, "submitted input attempts",
       "b9572a9fd2a66d58fcd6b2475fba012e682cbd29fc37ce8904b0a3db807539a392e97bf698e25019fa0763e8aa7b731c"},
      {28, "action input detach receipts",
       "b30340c7bdf33fc9f3be0564af3cf171cb9f6d42c9a20a318622a0129ffeaf63b3fffe58b79430df8f9cd767ae9c4f2f"},
      {29, "interaction input draft revision",
       "49254a71784f4d7190a08633e81e33e1b3da2328795d8b4639e94e132fd63d189250d38bfbe81e670a1521d9d10ba310"},
      {30, "personal presentation v3",
       "ad66f200177ec2bc910a513fcb0f5ec0486d7a53e0b4b129a53152ef603ecc359d0e256aae355502987ab5c16e6590d7"},
      {31, "staged visual asset contents",
       "1c38837df60a906d7d85ebd99e484111e0d8a1a68cd9b93da50e6149cd175c9795e1b870810ca9b8f91eae5181c914de"},
      {32, "interaction stop requests",
       "4b10df0834c3ecc135e66cb738a83cb3b5374d61f75bcb95cbaaaa3ab129ee36306404cd650e5b8a14e2d592169c5942"},
      {33, "personal presentation v4",
       "ac60d68df2c51c5016eabd2d921604ea199b992fb81fbd47cbc2ead2586026258c7867be957f5852f515cabdad7db7ad"},
      {34, "reverify harness readiness",
       "47647b8566475ea63317871f41d089e325fe717acfd94da0502112117b7610c7a904dfe3b5af9b0d803bb3f917d9007e"},
      {35, "attempt native wait ended",
       "071a884e609554ad960b361de7908e14d3de4d56f41282ec25b6c8ee3c1b167d2cc08358d5f0b3712d74ef94a4c4ce55"},
      {36, "provider connection generation",
       "be8f6f3835b28111137c0ae9e6d3b0e0cdd562b2e0f4a0f60159df2a6f5daec1262341555ca463cedd878658dcc6aad7"},
      {37, "family tombstone cause",
       "c0cb5ac027ac8a33d3c529390ca601041c7f6ffb280266e33d972e27c89f7c6da0342947c6a7994d00e216c762e6fc89"},
      {38, "agent invoked children",
       "0b66ae483888f570270ddfecd673caf72c825d24a997143b2b57546d1e5102578f7278f7a40b932fc5dad405bcacab26"},
      {39, "harness readiness update due",
       "1f619b2ffa9cfb7d2916d1c143c8ef873a76a6e7792a95a9b78143f45b5c7784e8f960fa84159ab687d5dd0156d33030"},
      {40, "thread working directory",
       "499996945fc04ba649b7c095ef984d061effd9085d7e86cdd4c4c440b5318ff9828cb651fa5a6e7d5bdec5540bab767f"},
      {41, "thread icons",
       "e2dbf937b1dfaeb485b81739ed7ce082843fda746853a6c51ecd1403e542743beecd5ad03da8034ae1502ff2b0254201"},
      {42, "thread archive",
       "738b998f0dbf4035ee6d8a9eb3813fa8f5895d68c337853685439d13ad649fe43a83f1b624aaf7bd5090b06633cf6343"},
      {43, "durable invocation calls",
       "8dec2459085c8f403f9475ceb3adda19f6e8489afc1fb94d35e63a8b60bc299f1941aafd10c4cb6343e9065a45dbe302"},
      {44, "invocation input submission receipts",
       "76e90ad075537c4bcfe26ec9e48e94ba78c5245e6e4a9e77366a0987f1d19df79edbb8f98e9315f8feaa40091f429107"},
      {45, "invocation preparation reservations",
       "11d2afd6e4d7ac782a6c27d7ad172b4d874d5481a9e667403c25bfdae1f5186556358af7b97472b05f511f514683b7e1"},
      {46, "invocation preparation refusals",
       "1c08180b6d8850cd0627243815eed0502f885dada15a675ff57adbe862c1d04204f0983477d49533e1976736798a093a"},
      {47, "personal presentation v6",
       "a0d4db0778fa8286cedf9701a0dbc1f5b409437c061740da42a606b8fe7e3f8e4ae692efb32c37860905ffff37da3d7c"},
      {48, "attempt live answer authority",
       "46e6aacaf777e1ffe69df719015945a710e759a4870bbe819ffdbd9328ba20a58b3a0c0f6acadf80d9fbac650594b974"},
      {49, "node run queue",
       "1e8e250396fb570924addfc7c0bc3233018f67634e80f8b0dd703ad8d2297f7b57f2d1e1e2697b40308542b5492da5ec"},
      {50, "run capacity",
       "744044e3469cb9a56a2fb409a4cf76f0e510eebaeaf5e545f07fea1a4c7cc7c767b340ba8a01895f7829c898b45a9466"},
      {51, "model family roles",
       "40198e2c5030422647e2744278d722e3f0bb0f511fab615d220bcc403a471aa4856282bf2095baa611d5bac264cb4750"},
      {52, "paused runs archive",
       "cc27aea678f60e3fe85de55232c721b2274ae459567559766c9aa7ef0068791ce137111177b2eb76e7260b9077d47154"},
      {53, "run resumptions",
       "3a843090a3e343d6c4e7e8507b2011a95a51ee2c202ca7c8ebdaa1d8f426064bb0312ef7d0e3711f4055dd34e8d4e82e"},
      {54, "conversation import states",
       "b8ca59adad2cd6daf27f20dbf661effb41cb387e779b2b9b5ae2f7b240332c6a502f693079eac550953f1c6abacf8d05"},
      {55, "thread activity indexes",
       "b673ddd78d47fa289f6fbb6c1442845e706140dcce3c73afad8f17dcb24d435a313d31d8b205f088ff304d74e9d789c0"},
      {56, "interaction route keys",
       "51df65fc649260a203a154654256fd6dbc077769c8f3fa8685f7c5b7ca6a4fd326e8d7feefad29a09dd75392587fba5a"},
  };
  const auto& carried = product_migrations();
  // Has to stop the test when the counts differ, since the loop indexes `pins` by positions in
  // `carried`.
  ASSERT_EQ(carried.size(), std::size(pins));
  for (std::size_t i = 0; i < carried.size(); ++i) {
    SCOPED_TRACE(carried[i].version);
    EXPECT_EQ(carried[i].version, pins[i].version);
    EXPECT_EQ(carried[i].description, pins[i].description);
    // The SQL is digested exactly as carried, so spacing and comments count as well: a reformatted
    // statement with the same meaning still fails.
    EXPECT_EQ(vostrek::text::hex_lower(vostrek::text::sha384(carried[i].sql)), pins[i].sha384);
  }
}

TEST_F(ProductStoreTest, AFileBuiltAtMigrationTwentyKeepsItsRowsAndIsRewritten) {
  // Stopping at 20 stores the rows in their older shape. Inserted after a full migration, they
  // would leave the later conversions with nothing to do.
  migrate_to(20);
  {
    auto connection = raw();
    // Much of this comes in pairs that later migrations must treat differently: a thread with a
    // project and one without, a confirmed and a discarded draft, an import header with asset
    // contents and one without, a default family with members and another family without. The
    // header of the second import has spaces around its title key, which would be lost if it were
    // parsed and written again.
    run(connection, R"sql(
INSERT INTO projects (id, name, path, created_at, updated_at) VALUES (1, 'app', '/work/app', '100', '100');
INSERT INTO threads (id, title, project_id, created_at, updated_at) VALUES (1, 'in project', 1, '100', '100');
INSERT INTO threads (id, title, project_id, created_at, updated_at) VALUES (2, 'alone', NULL, '100', '100');
INSERT INTO interactions (id, thread_id, sequence, text, created_at)
  VALUES (1, 1, 1, 'hello', '100'), (2, 1, 2, 'child', '101'), (3, 1, 3, 'other child', '102'),
         (4, 2, 1, 'alone', '103');
INSERT INTO action_invocations (source_interaction_id, action_id, result_interaction_id, created_at)
  VALUES (1, 10, 2, '101'), (1, 11, 3, '102');
INSERT INTO node_context_draft_resolutions
  (draft_id, thread_id, outcome, draft_revision, target_node_id, source_interaction_node_id, source_layer_id,
   target_node_json, text, resolved_at)
  VALUES ('kept', 1, 'confirmed', 2, 5, 6, 7, '{}', 'a note', '200'),
         ('dropped', 1, 'discarded', 1, 8, 6, 7, '{}', 'gone', '201');
INSERT INTO conversation_imports (id, source_sha256, export_version, producer_json, header_json, state, created_at)
  VALUES ('with-assets', 'aa', 1, '{}',
          '{"title":"t","visualAssetContents":[{"digestSha256":"d1","bytes":"AA=="},{"digestSha256":"d2","bytes":"BB=="}]}',
          'published', '100'),
         ('without', 'bb', 1, '{}', '{ "title" : "spaced" }', 'published', '100');
INSERT INTO model_providers (id, label, connected, refreshed_at, adapter_id) VALUES ('acme', 'Acme', 0, '0', 'acme');
INSERT INTO provider_models
  (provider_id, model_id, label, provider_order, visible, available, provider_default)
  VALUES ('acme', 'm1', 'M1', 0, 1, 1, 1), ('acme', 'm2', 'M2', 1, 1, 1, 0);
INSERT INTO model_families
  (id, name, kind, system_key, enabled, position, managed_provider_id, policy_id, policy_version,
   lifecycle_state, removed_at)
  VALUES (1, 'Acme', 'system', 'acme:standard@1', 0, 0, 'acme', 'standard', 1, 'tombstoned', '100'),
         (2, 'Acme', 'system', 'acme:standard@2', 0, 1, 'acme', 'standard', 2, 'tombstoned', '200');
INSERT INTO model_family_members (family_id, position, provider_id, model_id)
  VALUES (1, 0, 'acme', 'm1'), (1, 1, 'acme', 'm2');
UPDATE product_model_preferences SET default_family_id = 1;
)sql");
  }
  // Completion executions appear at 24: the child that one records comes
  // from an agent once migration 38 runs.
  {
    // Stops just before the migration that looks at completion executions, whose table does not
    // exist yet at 20. The runner is given the whole list from version 1 and skips what the file
    // already has; the check that 21 was the first applied proves it. It is called directly
    // because that result is needed.
    const auto& all = product_migrations();
    std::vector<vostrek::sqlite::Migration> upto(all.begin(), all.begin() + 37);
    auto connection = raw();
    auto applied = vostrek::sqlite::MigrationRunner(std::move(upto)).apply(connection);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(applied->applied.front(), 21);
    // Child 2 gets an execution and child 3 gets none, which is what tells them apart when
    // agent_invoked is read below.
    run(connection, R"sql(
INSERT INTO completion_executions
  (interaction_id, graph_completion_id, harness_configuration_name, harness_configuration_digest,
   model_execution_digest, permission_origin_digest, phase, safe_reason, created_at, updated_at)
  VALUES (2, 900, 'codex-basic', 'sha256:h', 'sha256:m', 'sha256:p', 'settled', 'done', '300', '300');
)sql");
  }

  // Applies the remaining versions, 38 to 56. As opening refuses a file that fails validation,
  // getting a store here also shows that the converted rows pass.
  auto store = open_ok();
  auto connection = store.pool().acquire_sync();
  ASSERT_TRUE(connection);
  EXPECT_EQ(rows(*connection, "SELECT COUNT(*) FROM schema_migrations"), std::vector<std::string>{"56"});

  // The rows stay.
  EXPECT_EQ(rows(*connection, "SELECT id, name, path, group_project_id FROM projects"),
            std::vector<std::string>{"1|app|/work/app|NULL"});
  EXPECT_EQ(rows(*connection, "SELECT id, thread_id, sequence, text FROM interactions WHERE id > 0 ORDER BY id"),
            (std::vector<std::string>{"1|1|1|hello", "2|1|2|child", "3|1|3|other child", "4|2|1|alone"}));
  EXPECT_EQ(rows(*connection, "SELECT interaction_id FROM legacy_unpinned_personal_presentation_interactions"),
            (std::vector<std::string>{"1", "2", "3", "4"}));

  // 22: confirmations from before composer contexts are history.
  EXPECT_EQ(rows(*connection,
                 "SELECT draft_id, composer_text, composer_revision, dismissed_at, consumed_interaction_id"
                 " FROM node_context_draft_resolutions ORDER BY draft_id"),
            (std::vector<std::string>{"dropped|NULL|1|NULL|NULL", "kept|a note|1|200|NULL"}));
  // 31: staged contents leave the headers; a header without them is untouched.
  EXPECT_EQ(rows(*connection,
                 "SELECT conversation_import_id, digest_sha256, content_json FROM conversation_import_asset_contents"
                 " ORDER BY digest_sha256"),
            (std::vector<std::string>{R"(with-assets|d1|{"digestSha256":"d1","bytes":"AA=="})",
                                      R"(with-assets|d2|{"digestSha256":"d2","bytes":"BB=="})"}));
  EXPECT_EQ(rows(*connection, "SELECT id, header_json FROM conversation_imports ORDER BY id"),
            (std::vector<std::string>{R"(with-assets|{"title":"t"})", R"(without|{ "title" : "spaced" })"}));
  // 37: the default family is the one kept for recovery, though the other
  // was removed later.
  EXPECT_EQ(rows(*connection, "SELECT id, enabled, tombstone_cause FROM model_families ORDER BY id"),
            (std::vector<std::string>{"1|1|no_eligible_models", "2|0|NULL"}));
  // 38: the child with a completion execution was launched by an agent.
  EXPECT_EQ(rows(*connection,
                 "SELECT result_interaction_id, agent_invoked, graph_failure_pending, invocation_key,"
                 " prepared_graph_node_id, authoritative FROM action_invocations ORDER BY result_interaction_id"),
            (std::vector<std::string>{"2|1|0|legacy|NULL|1", "3|0|0|legacy|NULL|1"}));
  // 40: a project's threads work in the project's folder.
  EXPECT_EQ(rows(*connection, "SELECT id, working_directory FROM threads WHERE id > 0 ORDER BY id"),
            (std::vector<std::string>{"1|/work/app", "2|NULL"}));
  // 51: the first member leads; a family with members moves to its next revision.
  EXPECT_EQ(rows(*connection, "SELECT family_id, position, roles_json FROM model_family_members ORDER BY position"),
            (std::vector<std::string>{R"(1|0|[{"name":"orchestrator"}])", "1|1|[]"}));
  // Family 2 has no members, so it stays at revision 1 while family 1 moves to 2.
  EXPECT_EQ(rows(*connection, "SELECT id, revision FROM model_families ORDER BY id"),
            (std::vector<std::string>{"1|2", "2|1"}));
}

// A file of version 53 gains the open list of its unanswered approval
// requests, and its thread reads keep their values.
TEST_F(ProductStoreTest, AFileBuiltAtMigrationFiftyThreeListsItsOpenApprovalRequests) {
  // At this version no trigger lists open requests yet, so the ones stored below can reach the
  // list only through the migration.
  migrate_to(53);
  {
    auto connection = raw();
    // The requests take three positions: one open on message 2, the result of an action an agent
    // invoked; one already answered; and one open on message 3, an accepted turn with no
    // invocation behind it. The first and the last must be listed as open, yet the thread reads
    // below treat them differently.
    run(connection, R"sql(
INSERT INTO threads (id, title, created_at, updated_at) VALUES (1, 'agent', '100', '100'), (2, 'own', '100', '100');
INSERT INTO interactions (id, thread_id, sequence, text, created_at, completion_status)
  VALUES (1, 1, 1, 'hello', '100', 'accepted'), (2, 1, 2, 'child', '101', 'accepted'),
         (3, 2, 1, 'alone', '102', 'accepted');
INSERT INTO action_invocations (source_interaction_id, action_id, result_interaction_id, created_at, agent_invoked)
  VALUES (1, 10, 2, '101', 1);
INSERT INTO approval_requests
  (request_id, interaction_id, complete_call_id, harness_session_id, title, reason, action_json, scope_keys_json,
   scope_description, created_at)
  VALUES ('open-child', 2, 'call', 'session', 't', 'r', '{}', '[]', 'd', '101'),
         ('answered', 3, 'call', 'session', 't', 'r', '{}', '[]', 'd', '102'),
         ('open-own', 3, 'call', 'session', 't', 'r', '{}', '[]', 'd', '103');
INSERT INTO approval_resolutions (request_id, outcome, actor, decision, resolved_at)
  VALUES ('answered', 'approved', 'user', 'approve_once', '104');
)sql");
  }
  auto store = open_ok();
  auto connection = store.pool().acquire_sync();
  ASSERT_TRUE(connection);
  EXPECT_EQ(rows(*connection, "SELECT request_id FROM open_approval_requests ORDER BY request_id"),
            (std::vector<std::string>{"open-child", "open-own"}));
  // Both are 0, although the read below blocks the archiving of thread 1: the view alone does not
  // say whether a thread can be archived.
  EXPECT_EQ(rows(*connection, "SELECT id, busy FROM thread_archive_activity WHERE id > 0 ORDER BY id"),
            (std::vector<std::string>{"1|0", "2|0"}));
  // The thread read: the agent child's open request is the user's to answer;
  // the thread's own open request on a settled turn is no activity.
  struct Expected {
    std::int64_t thread;
    std::optional<std::string> activity;
    bool archive_blocked;
  };
  for (const Expected& e : {Expected{1, "needs_approval", true}, Expected{2, std::nullopt, false}}) {
    SCOPED_TRACE(e.thread);
    auto thread = threads::fetch_thread(*connection, e.thread);
    // The answer has two layers: the outer one says whether the read worked, the inner one whether
    // a thread was found. Both are asserted before any field is read, since either can be without
    // a value.
    ASSERT_TRUE(thread) << thread.error().display();
    ASSERT_TRUE(*thread);
    EXPECT_EQ((*thread)->activity, e.activity);
    EXPECT_EQ((*thread)->archive_blocked, e.archive_blocked);
  }
}

// Each damage a file can carry, and the text that stops the opening.
struct Damage {
  std::string name;
  std::string sql;  // run on a migrated file, foreign keys off
  std::string error;
};

// Cuts the view's statement out of a migration's text, from CREATE VIEW up to the next semicolon.
// The semicolon is left out, so callers add one after editing the text. The migration must contain
// the view: otherwise find gives npos, and substr throws std::out_of_range.
std::string archive_view(std::string_view version_sql) {
  const auto start = version_sql.find("CREATE VIEW thread_archive_activity");
  const auto end = version_sql.find(';', start);
  return std::string(version_sql.substr(start, end - start));
}

// Replaces each occurrence and goes on searching behind the inserted text. That matters when `to`
// contains `from`, as in the call that turns one newline into two newlines and some spacing:
// searching again from the same place would find the new newline and never end. `from` must not be
// empty, because an empty string is found at every position and the loop would not finish.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::vector<Damage> damages() {
  using vostrek::app_server::storage::sqlite::product_migration;
  const std::string view = archive_view(product_migration(52).sql);
  const std::string incompatible = "product database schema is incompatible: ";
  // Constraints are changed by building a replacement table, dropping the original and renaming.
  // The differences are small: no ON DELETE CASCADE on thread_id, a WHERE clause that makes the
  // path index partial, family positions 0, 1 and 3 with 2 missing. The check node_id >= 1 admits
  // the same integers as node_id > 0 and is refused all the same, so the wording of a check counts
  // and not only its effect. The changed checksum fails in the migration step and so carries a
  // different prefix.
  return {
      {"added column", "ALTER TABLE node_runs ADD COLUMN note TEXT;",
       incompatible + "table node_runs does not match the supported schema"},
      {"added column at the end of threads", "ALTER TABLE threads ADD COLUMN note TEXT;",
       incompatible + "table threads does not match the supported schema"},
      {"partial projects.path index", R"sql(
CREATE TABLE projects_rebuilt (
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, path TEXT NOT NULL, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL, group_project_id INTEGER REFERENCES projects (id));
DROP TABLE projects;
ALTER TABLE projects_rebuilt RENAME TO projects;
CREATE UNIQUE INDEX projects_path ON projects (path) WHERE path <> '';
)sql",
       incompatible + "table projects is missing its required unique index on path"},
      {"foreign key without cascade", R"sql(
CREATE TABLE node_runs_rebuilt (
  result_interaction_id INTEGER PRIMARY KEY REFERENCES interactions (id) ON DELETE CASCADE,
  thread_id INTEGER NOT NULL REFERENCES threads (id),
  node_id INTEGER NOT NULL CHECK (node_id > 0));
DROP TABLE node_runs;
ALTER TABLE node_runs_rebuilt RENAME TO node_runs;
CREATE INDEX node_runs_by_node ON node_runs (thread_id, node_id);
)sql",
       incompatible + "table node_runs is missing the required thread_id foreign key"},
      {"node id at least 1", R"sql(
CREATE TABLE node_runs_rebuilt (
  result_interaction_id INTEGER PRIMARY KEY REFERENCES interactions (id) ON DELETE CASCADE,
  thread_id INTEGER NOT NULL REFERENCES threads (id) ON DELETE CASCADE,
  node_id INTEGER NOT NULL CHECK (node_id >= 1));
DROP TABLE node_runs;
ALTER TABLE node_runs_rebuilt RENAME TO node_runs;
CREATE INDEX node_runs_by_node ON node_runs (thread_id, node_id);
)sql",
       incompatible + "table node_runs is missing its positive node id check"},
      {"changed archive view", "DROP VIEW thread_archive_activity;\n" + replaced(view, "'queued', ", "") + ";",
       incompatible + "archive authority object thread_archive_activity does not match the supported schema"},
      {"thread without interaction",
       "INSERT INTO threads (title, created_at, updated_at) VALUES ('empty', '1700000000000', '1700000000000');",
       incompatible + "every stored thread must have a root interaction"},
      {"family positions 0, 1, 3",
       "INSERT INTO model_families (name, kind, enabled, position)"
       " VALUES ('a', 'custom', 1, 0), ('b', 'custom', 1, 1), ('c', 'custom', 1, 3);",
       incompatible + "stored model family positions must be contiguous"},
      {"a route key trigger gone", "DROP TRIGGER interaction_route_key_attempt_insert;",
       incompatible + "route key object interaction_route_key_attempt_insert does not match the supported schema"},
      {"the route key index gone", "DROP INDEX interactions_thread_route_key;",
       incompatible + "table interactions is missing its required non-unique index on thread_id, route_key"},
      {"changed checksum", "UPDATE schema_migrations SET checksum = X'00' WHERE version = 7;",
       "database migration failed: migration 7 was changed after it was applied: its checksum differs"},
  };
}

// Messages stored before the route keys get theirs from the migration, so
// their conversation reads as it did.
TEST_F(ProductStoreTest, MessagesStoredBeforeTheRouteKeysAreGivenThem) {
  // Stops before the route keys exist, so the messages below are written without one and no route
  // key trigger is there to fill it in.
  migrate_to(53);
  {
    auto connection = raw();
    // Both threads name the same provider, model, family and harness. Thread 70 has an accepted
    // attempt whose adapter and access contract match provider p, and a running message without an
    // attempt. Thread 71 has a queued message and no attempt at all, so attempts and message
    // states are what sets the two apart.
    run(connection, R"sql(
INSERT INTO model_providers (id, label, connected, refreshed_at, adapter_id, access_contract)
  VALUES ('p', 'P', 1, '0', 'adapter-p', 'secret@1');
INSERT INTO threads (id, title, created_at, updated_at, harness_configuration_name)
  VALUES (70, 'accepted through p', '1', '1', 'codex-basic'), (71, 'queued without a route', '1', '1', 'codex-basic');
INSERT INTO interactions (id, thread_id, sequence, text, created_at, completion_status, model_provider_id,
                          provider_model_id, model_family_id, harness_configuration_name)
  VALUES (700, 70, 0, 'first', '1', 'accepted', 'p', 'm', 1, 'codex-basic'),
         (701, 70, 1, 'second', '1', 'running', 'p', 'm', 1, 'codex-basic'),
         (710, 71, 0, 'waits', '1', 'queued', 'p', 'm', 1, 'codex-basic');
INSERT INTO interaction_attempts (interaction_id, attempt_number, started_at, finished_at, family_id, family_revision,
                                  harness_configuration_name, harness_configuration_revision,
                                  harness_configuration_digest, provider_id, adapter_id,
                                  adapter_implementation_version, model_id, access_contract, outcome)
  VALUES (700, 1, '1', '2', 1, 1, 'codex-basic', 1, 'sha256:h', 'p', 'adapter-p', 1, 'm', 'secret@1', 'accepted');
)sql");
  }
  auto store = open_ok();
  auto connection = store.pool().acquire_sync();
  ASSERT_TRUE(connection);
  EXPECT_EQ(rows(*connection, "SELECT count(*) FROM interactions WHERE id >= 700 AND route_key IS NULL"),
            std::vector<std::string>{"0"});
  using compatibility::CompatibilityStatus;
  for (const auto& [thread, status] :
       {std::pair{70, CompatibilityStatus::compatible}, std::pair{71, CompatibilityStatus::blocked}}) {
    auto keyed = compatibility::compatibility_on(*connection, thread, std::nullopt);
    // Serves as the yardstick for the keyed answer. The two results are compared whole and not
    // just by status, so a difference in another field shows up too.
    auto every = compatibility::compatibility_of_every_message_on(*connection, thread, std::nullopt);
    ASSERT_TRUE(keyed && every);
    EXPECT_EQ(keyed->status, status);
    EXPECT_EQ(*keyed, *every);
  }
}

TEST_F(ProductStoreTest, EachDamageStopsTheOpeningWithItsText) {
  for (const auto& damage : damages()) {
    SCOPED_TRACE(damage.name);
    // Removes the directory and not just the database file, so any side files SQLite keeps next to
    // it go as well and no damage reaches the next round.
    std::filesystem::remove_all(dir.path);
    std::filesystem::create_directories(dir.path);
    { auto store = open_ok(); }
    {
      // With foreign keys on, dropping a table first deletes its rows, which can fail or cascade
      // into tables that refer to it. With them off, the script changes just what it names. The
      // block closes this connection before the store opens the file.
      auto connection = raw(/*foreign_keys=*/false);
      run(connection, damage.sql);
    }
    EXPECT_EQ(open_failure(), damage.error);
  }
}

TEST_F(ProductStoreTest, ProductTablesWithoutHistoryAreRefused) {
  {
    auto connection = raw();
    run(connection, "CREATE TABLE projects (id INTEGER PRIMARY KEY, name TEXT NOT NULL);");
  }
  EXPECT_EQ(open_failure(),
            "product database schema is incompatible: product tables exist without Vostrek migration history");
  // Nothing was migrated into it.
  auto connection = raw();
  // Not even a migration history table was created, so the refusal comes before the runner writes
  // anything.
  EXPECT_EQ(rows(connection, "SELECT name FROM sqlite_schema WHERE type = 'table'"),
            std::vector<std::string>{"projects"});
}

TEST_F(ProductStoreTest, SpacingOfTheArchiveViewAndLetterCaseOfTypesDoNotMatter) {
  using vostrek::app_server::storage::sqlite::product_migration;
  { auto store = open_ok(); }
  {
    auto connection = raw(/*foreign_keys=*/false);
    // The text must come from a migration that holds the view as the supported schema has it,
    // since only its white space is changed below.
    const std::string view = archive_view(product_migration(55).sql);
    run(connection,
        "DROP VIEW thread_archive_activity;\n" + replaced(replaced(view, "\n", "\n\n\t  "), " AS ", "   AS\n") + ";");
    // SQLite keeps a declared type as it was written, so the rebuilt table reports integer and
    // text in lower case. A validation that compared type names exactly would refuse it.
    run(connection, R"sql(
CREATE TABLE run_discards_rebuilt (
  interaction_id integer PRIMARY KEY REFERENCES interactions (id) ON DELETE CASCADE,
  discarded_at text NOT NULL);
DROP TABLE run_discards;
ALTER TABLE run_discards_rebuilt RENAME TO run_discards;
)sql");
  }
  auto store = open();
  EXPECT_TRUE(store) << store.error().display();
}

// Two writes queued together, the first refused after its insert: its own
// error comes back unchanged and only its rows go; the other commits. The
// road's own statements fail as Database with the SQL layer's text.
TEST_F(ProductStoreTest, WritesGoThroughTheWriteRoad) {
  namespace asio = boost::asio;
  using Session = vostrek::sqlite::Session;
  auto store = open_ok();
  // Builds the work for one write. The path is captured by value, because the work runs later from
  // the write queue, when the string it was made from may be gone.
  auto insert = [](std::string path) {
    return [path](Session& session) -> std::expected<std::int64_t, StorageError> {
      auto inserted =
          session.execute("INSERT INTO projects (name, path, created_at, updated_at) VALUES ('p', ?1, '1', '1')", path);
      if (!inserted) return std::unexpected(StorageError::database(std::move(inserted.error())));
      return session.last_insert_rowid();
    };
  };
  // Lets a real insert go through and only then returns an error, so there is a row to take back.
  // Had the insert itself failed, the later check for the missing row would pass without proving
  // anything, which the abort rules out.
  auto refused = [insert](Session& session) -> std::expected<std::int64_t, StorageError> {
    if (!insert("/work/refused")(session)) std::abort();
    return std::unexpected(StorageError::incompatible_schema("refused after its insert"));
  };
  // Starts with a text that neither result can produce, so a write that was never answered can be
  // told apart.
  std::vector<std::string> outcomes(2, "unanswered");
  asio::io_context io;
  auto both = [&]() -> asio::awaitable<void> {
    // While this coroutine holds the turn, the two writes line up behind it instead of the first
    // one running alone. The turn is given back when `turn` goes out of scope at the end of the
    // coroutine.
    auto turn = co_await store.writer_turn();
    auto first = [&]() -> asio::awaitable<void> {
      auto done = co_await store.write<std::int64_t>(refused);
      outcomes[0] = done ? "committed" : done.error().display();
    };
    auto second = [&]() -> asio::awaitable<void> {
      auto done = co_await store.write<std::int64_t>(insert("/work/kept"));
      outcomes[1] = done ? "committed" : done.error().display();
    };
    // co_spawn takes over the function object, which keeps its captures alive while the coroutine
    // is suspended. The things they refer to are locals of the test and outlive io.run().
    asio::co_spawn(io, std::move(first), asio::detached);
    asio::co_spawn(io, std::move(second), asio::detached);
    // Puts this coroutine at the back of the io_context's queue, so the two just spawned run first
    // and reach their places in the write queue before the turn is released.
    co_await asio::post(io, asio::use_awaitable);
  };
  asio::co_spawn(io, std::move(both), asio::detached);
  io.run();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"product database schema is incompatible: refused after its insert",
                                                "committed"}));
  {
    auto connection = raw();
    // Read through a separate connection, so this shows what was committed and not what a
    // connection of the store might still hold open.
    EXPECT_EQ(rows(connection, "SELECT path FROM projects ORDER BY id"), (std::vector<std::string>{"/work/kept"}));
  }

  // Another process holds the write lock past the busy time-out.
  auto busy = SqliteProductStore::open(path(), {.blocking = blocking, .busy_timeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(busy) << busy.error().display();
  auto side = raw();
  // Takes SQLite's write lock at once. A plain BEGIN would take none until its first write, and
  // the store could go ahead.
  run(side, "BEGIN IMMEDIATE");
  // A second context is needed because `io` has run out of work and stopped; it would need
  // restart() before running anything again.
  asio::io_context later;
  auto locked = asio::co_spawn(
      later,
      [&]() -> asio::awaitable<std::string> {
        auto done = co_await busy->write<std::int64_t>(insert("/work/late"));
        if (done) co_return "committed";
        co_return done.error().kind() == StorageError::Kind::database ? done.error().display() : "not Database";
      },
      asio::use_future);
  later.run();
  // run() returns only after the coroutine has finished, so get() does not block here. Code 5 is
  // SQLITE_BUSY.
  EXPECT_EQ(locked.get(), "database operation failed: database is locked (SQLite code 5)");
  run(side, "ROLLBACK");
}

// A full group of 64 in which the 10th and the 40th refuse after their own
// insert: each write runs once and is answered once, the refused ones leave
// nothing, the other 62 commit together.
TEST_F(ProductStoreTest, AFullGroupWithTwoRefusalsCommitsEveryOtherWriteOnce) {
  namespace asio = boost::asio;
  using Session = vostrek::sqlite::Session;
  auto store = open_ok();
  constexpr std::size_t group = 64;
  // Taken after the opening, so the differences below count only the writes of this test, whatever
  // the store did through the road before.
  const auto before = store.road_stats();
  // `runs` counts how often a write's work was called and `answers` how often its caller was
  // resumed. They are kept apart because work repeated after a neighbour's refusal, yet answered
  // once, would look right from the caller's side.
  std::vector<int> runs(group, 0);
  std::vector<int> answers(group, 0);
  std::vector<std::string> outcomes(group);
  std::vector<std::string> kept;
  const std::string refusal = "product database schema is incompatible: refused after its insert";
  asio::io_context io;
  auto queue_all = [&]() -> asio::awaitable<void> {
    auto turn = co_await store.writer_turn();
    for (std::size_t i = 0; i < group; ++i) {
      // The numbers run from p100 to p163. The refusing writes, at indexes 9 and 39, are p109 and
      // p139 and stay out of `kept`.
      const auto path = "/work/p" + std::to_string(100 + i);
      const bool refuses = i == 9 || i == 39;
      if (!refuses) kept.push_back(path);
      // i, path and refuses belong to one pass of the loop and are captured by value, since the
      // coroutine goes on after the loop has moved to the next one. The store and the counters
      // live in the test body and are captured by reference.
      auto one = [&, i, path, refuses]() -> asio::awaitable<void> {
        // Named: g++ 12 destroys a temporary in a co_await expression twice.
        auto work = [&, i, path, refuses](Session& session) -> std::expected<std::int64_t, StorageError> {
          ++runs[i];
          auto inserted = session.execute(
              "INSERT INTO projects (name, path, created_at, updated_at) VALUES ('p', ?1, '1', '1')", path);
          if (!inserted) return std::unexpected(StorageError::database(std::move(inserted.error())));
          // Placed after the insert, so the refused write has a row to undo while its 62
          // neighbours in the same group must keep theirs.
          if (refuses) return std::unexpected(StorageError::incompatible_schema("refused after its insert"));
          return session.last_insert_rowid();
        };
        auto done = co_await store.write<std::int64_t>(std::move(work));
        ++answers[i];
        outcomes[i] = done ? "committed" : done.error().display();
      };
      asio::co_spawn(io, std::move(one), asio::detached);
    }
    // Each write runs up to its place in the queue before the turn goes.
    co_await asio::post(io, asio::use_awaitable);
  };
  asio::co_spawn(io, std::move(queue_all), asio::detached);
  io.run();
  const auto after = store.road_stats();
  // A single group for all 64 shows that the two refusals neither split it nor caused a second
  // pass for the rest.
  EXPECT_EQ(after.groups - before.groups, 1u) << "the 64 writes did not share one group";
  EXPECT_EQ(after.writes - before.writes, group);
  // A maximum and not a running total, so it is compared as it stands instead of as a difference
  // from `before`.
  EXPECT_EQ(after.largest_group, group);
  EXPECT_EQ(runs, std::vector<int>(group, 1));
  EXPECT_EQ(answers, std::vector<int>(group, 1));
  for (std::size_t i = 0; i < group; ++i) {
    EXPECT_EQ(outcomes[i], i == 9 || i == 39 ? refusal : "committed") << i;
  }
  auto connection = raw();
  // Ids follow the order of the inserts, so equality with `kept` also checks that the writes ran
  // in the order in which they were queued.
  EXPECT_EQ(rows(connection, "SELECT path FROM projects ORDER BY id"), kept);
  // The savepoints' journals stay in memory on the store's own connections.
  auto own = store.pool().acquire_sync();
  ASSERT_TRUE(own);
  // 2 is SQLite's value for MEMORY. The setting belongs to a single connection, so it is asked of
  // one from the store's pool; the raw connection above would only report its own.
  EXPECT_EQ(rows(*own, "PRAGMA temp_store"), std::vector<std::string>{"2"});
}

}  // namespace product_store_test
