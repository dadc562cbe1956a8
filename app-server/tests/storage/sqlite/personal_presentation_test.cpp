// Personal presentation versions and pins through the store: which
// interactions may carry a pin, the attachment state, the pin taken at
// preparation with every refusal, publication once and its replays, and the
// profile read.
#include "app_server/storage/sqlite/personal_presentation.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_server/storage/sqlite/store.h"
#include "storage/sqlite/product_rows.h"
#include "testing/sql_rows.h"

namespace personal_presentation_test {

namespace asio = boost::asio;
namespace presentation = vostrek::app_server::storage::sqlite::personal_presentation;
using presentation::PersonalPresentationPublication;
using vostrek::app_server::product::InteractionId;
using vostrek::app_server::product::PersonalPresentationPin;
using vostrek::app_server::storage::StorageError;
using Rows = std::vector<std::string>;

template <class T>
using Result = std::expected<T, StorageError>;

// The migrated file already holds a row for each of these keys. Publishing fills in a row that
// exists, and a key without a row, such as personal-presentation-v99, is refused as unknown.
constexpr const char* v0 = "personal-presentation-v0";
constexpr const char* v1 = "personal-presentation-v1";  // the policy's active version
constexpr const char* v2 = "personal-presentation-v2";
constexpr const char* v3 = "personal-presentation-v3";

// Runs one store call to its end on an io_context of its own, so a plain test body can use the
// coroutine interface. The optional spares T a default constructor and stays empty until the
// coroutine assigns it.
template <class T>
T answer(asio::awaitable<T> call) {
  asio::io_context io;
  std::optional<T> out;
  auto run = [&]() -> asio::awaitable<void> { out = co_await std::move(call); };
  // co_spawn takes the lambda itself rather than its awaitable, which keeps the closure alive as
  // long as the coroutine. What it captures by reference, call and out, lives in this frame and so
  // outlasts io.run().
  asio::co_spawn(io, std::move(run), asio::detached);
  io.run();
  return std::move(*out);
}

// Writes a pin as key@node/layer, the form publish() also returns, so a pin and the publication it
// came from compare as equal strings. Node 101 with layer 201 under v1 gives
// "personal-presentation-v1@101/201".
std::string describe(const std::optional<PersonalPresentationPin>& pin) {
  if (!pin) return "no pin";
  return pin->version_key + "@" + std::to_string(pin->version_interaction_node_id) + "/" +
         std::to_string(pin->root_layer_id);
}

// The time and digest are fixed because later assertions look for them: "5000" comes back as
// published_at and "abc123" as the digest sha256:abc123. The nested braces of the default output
// make a JSON object, {"ok":true}, not an array.
PersonalPresentationPublication publication(std::string key, std::int64_t node, std::int64_t layer,
                                            nlohmann::json output = {{"ok", true}}) {
  return {.version_key = std::move(key),
          .graph_node_id = node,
          .root_layer_id = layer,
          .published_at = "5000",
          .completion_output = vostrek::json::SharedValue(std::move(output)),
          .input_digest = "abc123"};
}

// Folds the value and the error of each call into one string, so a single table can hold successes
// next to refusals. A refusal is compared by its full display text, which makes the wording of the
// store's messages part of what these tests hold fixed.
class PersonalPresentationTest : public app_server_product_rows::ProductRowsTest {
 protected:
  std::string publish(PersonalPresentationPublication request) {
    auto done = answer(presentation::publish_personal_presentation_version(*store, std::move(request)));
    if (!done) return done.error().display();
    return done->version_key + "@" + std::to_string(done->graph_node_id) + "/" + std::to_string(done->root_layer_id);
  }

  // Pins taken here carry the time 7000. Messages are created at 1000 and versions published at
  // 5000, so the pinned_at of a row tells whether the insert or a preparation wrote it.
  std::string prepare(std::int64_t interaction_id, std::optional<std::string> requested) {
    auto done = answer(
        presentation::prepare_personal_presentation_pin(*store, InteractionId{interaction_id}, requested, "7000"));
    return done ? describe(*done) : done.error().display();
  }

  // Each row comes back as one string with its columns joined by "|" and a null written as NULL.
  Rows rows(std::string_view sql) { return vostrek::testing::rows(*connection, sql); }
};

TEST_F(PersonalPresentationTest, OnlyInteractionsOfProductConversationsMayCarryAPin) {
  const auto conversation = thread();
  const auto message = interaction(conversation, 0);
  // The imported thread below names 'imp' as its import, so this row has to be there first.
  exec(
      "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,created_at) "
      "VALUES ('imp','00',1,'{}','{}','published','1000')");
  const auto imported = thread("imported", "conversation_import_id", "'imp'");
  const auto imported_message = interaction(imported, 0);
  // One text serves all three refusals: an id that does not exist is not told apart from an
  // interaction that exists but belongs to a profile or an import.
  const std::string refused =
      "personal presentation conflict: personal presentation can only pin a product interaction";
  struct Case {
    const char* name;
    std::int64_t interaction_id;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"a conversation message", message, "fits"},
      {"a profile interaction", -1, refused},
      {"an imported message", imported_message, refused},
      {"an unknown id", 999, refused},
  };
  for (const auto& c : cases) {
    auto checked = presentation::validate_personal_presentation_target(*connection, InteractionId{c.interaction_id});
    EXPECT_EQ(checked ? "fits" : checked.error().display(), c.outcome) << c.name;
  }
}

// The pin and the legacy mark are two separate facts about a message, so all four combinations can
// occur. The table covers each of them and adds an id without a row.
TEST_F(PersonalPresentationTest, AttachmentStateReadsPinAndLegacyMarkApart) {
  const auto conversation = thread();
  const auto plain = interaction(conversation, 0);
  const auto legacy = interaction(conversation, 1);
  exec("INSERT INTO legacy_unpinned_personal_presentation_interactions(interaction_id) VALUES (" +
       std::to_string(legacy) + ")");
  // Publishing between the inserts is what separates the rows: messages made before it stay
  // unpinned, messages made after it are pinned by their own insert. Ids of nine thousand million
  // do not fit in 32 bits, so a narrowing anywhere on the way would change the string.
  ASSERT_EQ(publish(publication(v1, 9'000'000'000LL, 9'000'000'001LL)), std::string(v1) + "@9000000000/9000000001");
  const auto pinned = interaction(conversation, 2);
  const auto both = interaction(conversation, 3);
  // The mark is added after the insert has already pinned the message, which leaves this one row
  // with both.
  exec("INSERT INTO legacy_unpinned_personal_presentation_interactions(interaction_id) VALUES (" +
       std::to_string(both) + ")");
  struct Case {
    const char* name;
    std::int64_t interaction_id;
    std::string pin;
    bool legacy;
  };
  const std::string trigger_pin = std::string(v1) + "@9000000000/9000000001";
  const std::vector<Case> cases = {
      {"neither", plain, "no pin", false},
      {"legacy only", legacy, "no pin", true},
      {"pinned by the insert", pinned, trigger_pin, false},
      {"pinned and legacy", both, trigger_pin, true},
      {"unknown", 999, "no pin", false},
  };
  // The unknown id 999 is no error here, unlike in the target check: it reads as no pin and no
  // mark, the same as a plain message.
  for (const auto& c : cases) {
    auto state = presentation::personal_presentation_attachment_state(*connection, InteractionId{c.interaction_id});
    ASSERT_TRUE(state) << c.name << ": " << state.error().display();
    EXPECT_EQ(describe(state->pin), c.pin) << c.name;
    EXPECT_EQ(state->legacy_unpinned, c.legacy) << c.name;
  }
}

TEST_F(PersonalPresentationTest, PreparationKeepsAnExistingPinOrTakesAUsableVersion) {
  const auto conversation = thread();
  // Made while no version was published: neither pinned nor legacy.
  const auto early = interaction(conversation, 0);
  // Serves the three refused versions in turn. It must stay unpinned throughout: had one refusal
  // left a pin behind, the next case would report a conflict with that pin instead of its own
  // reason.
  const auto early_again = interaction(conversation, 1);
  const auto legacy = interaction(conversation, 2);
  const auto legacy_requested = interaction(conversation, 3);
  for (const auto id : {legacy, legacy_requested}) {
    exec("INSERT INTO legacy_unpinned_personal_presentation_interactions(interaction_id) VALUES (" +
         std::to_string(id) + ")");
  }
  // The four messages above precede the first publication and so have no pin. The publications
  // then run v1, v2, v0, leaving the active version neither the latest published nor the lowest
  // key.
  ASSERT_EQ(publish(publication(v1, 101, 201)), std::string(v1) + "@101/201");
  ASSERT_EQ(publish(publication(v2, 102, 202)), std::string(v2) + "@102/202");
  ASSERT_EQ(publish(publication(v0, 100, 200)), std::string(v0) + "@100/200");
  // Retired after its publication; the unpublished v3 is retired too.
  exec("UPDATE personal_presentation_versions SET retired=1 WHERE version_key IN ('" + std::string(v0) + "','" + v3 +
       "')");
  // These three inserts each take v1 although v2 is published too, since the insert goes by the
  // active version and not by the newest publication.
  const auto pinned = interaction(conversation, 4);
  const auto pinned_other = interaction(conversation, 5);
  const auto pinned_same = interaction(conversation, 6);

  const std::string conflict = "personal presentation conflict: ";
  struct Case {
    const char* name;
    std::int64_t interaction_id;
    std::optional<std::string> requested;
    std::string outcome;
  };
  // Cases share one database and run in this order. The last three use the same message: the first
  // takes the v1 pin, the other two must find it again. The retired v3 is reported as unpublished,
  // which shows that the publication check comes before the retirement check; v0 passes the first
  // and fails the second.
  const std::vector<Case> cases = {
      {"the insert's pin, nothing requested", pinned, std::nullopt, std::string(v1) + "@101/201"},
      {"the insert's pin, its version requested", pinned_same, v1, std::string(v1) + "@101/201"},
      {"the insert's pin, another version requested", pinned_other, v2,
       conflict + "interaction is pinned to " + v1 + ", not requested version " + v2},
      {"a legacy message, nothing requested", legacy, std::nullopt, "no pin"},
      {"a legacy message, a usable version requested", legacy_requested, v2, std::string(v2) + "@102/202"},
      {"an unknown version", early_again, "personal-presentation-v99",
       conflict + "unknown personal presentation version personal-presentation-v99"},
      {"an unpublished retired version", early_again, v3, conflict + "personal presentation version is unpublished"},
      {"a retired version", early_again, v0, conflict + "personal presentation version is retired"},
      {"a profile interaction", -2, v1, conflict + "personal presentation can only pin a product interaction"},
      {"an unknown interaction", 999, v1, conflict + "personal presentation can only pin a product interaction"},
      {"an unpinned message, nothing requested", early, std::nullopt, std::string(v1) + "@101/201"},
      {"the same again", early, std::nullopt, std::string(v1) + "@101/201"},
      {"the same with its version", early, v1, std::string(v1) + "@101/201"},
  };
  for (const auto& c : cases) EXPECT_EQ(prepare(c.interaction_id, c.requested), c.outcome) << c.name;
  // The insert's pins keep their time; the new pins carry the given one; no
  // refusal wrote a row.
  const auto id = [](std::int64_t n) { return std::to_string(n); };
  // Neither early_again nor legacy has a row: the first was only refused, the second asked for
  // nothing and a legacy message then stays unpinned. The rows follow the order in which the
  // messages were inserted, since ids grow with each insert.
  EXPECT_EQ(
      rows("SELECT interaction_id,version_key,pinned_at FROM interaction_personal_presentation_pins ORDER BY "
           "interaction_id"),
      (Rows{id(early) + "|" + v1 + "|7000", id(legacy_requested) + "|" + v2 + "|7000", id(pinned) + "|" + v1 + "|1000",
            id(pinned_other) + "|" + v1 + "|1000", id(pinned_same) + "|" + v1 + "|1000"}));
}

// With nothing requested, the active v1 is the sole candidate. The store does not fall back to the
// published v2, it refuses.
TEST_F(PersonalPresentationTest, AnUnpublishedActiveVersionCannotPinAMessage) {
  const auto conversation = thread();
  const auto message = interaction(conversation, 0);
  ASSERT_EQ(publish(publication(v2, 102, 202)), std::string(v2) + "@102/202");
  EXPECT_EQ(prepare(message, std::nullopt),
            "personal presentation conflict: personal presentation version is unpublished");
  // The refusal just before left no pin, so naming v2 outright still succeeds on the same message.
  EXPECT_EQ(prepare(message, v2), std::string(v2) + "@102/202");
}

// The cases build on each other: the third is the publication that the later ones repeat or
// contradict. The row checks at the end therefore see the result of the whole sequence, not of one
// call.
TEST_F(PersonalPresentationTest, PublishesOnceAndSettlesTheProfileInteraction) {
  const std::string conflict = "personal presentation conflict: ";
  const std::string published = std::string(v1) + "@101/201";
  // The byte 0xff cannot occur in UTF-8, so this value can be held in memory but not written out
  // as JSON text.
  nlohmann::json unwritable = {{"text", std::string("\xff")}};
  struct Case {
    const char* name;
    PersonalPresentationPublication request;
    std::string outcome;
  };
  // A replay is recognised by its node and root layer alone. The repeat with output {"other":1}
  // still succeeds, and the stored output below remains {"ok":true} from the first call. Changing
  // either id, to 111 or to 211, breaks the version's immutability instead.
  const std::vector<Case> cases = {
      {"an unknown version", publication("personal-presentation-v99", 1, 2),
       conflict + "unknown personal presentation version personal-presentation-v99"},
      {"an output without JSON text", publication(v2, 102, 202, unwritable), "stored product JSON is invalid: "},
      {"a first publication", publication(v1, 101, 201), published},
      {"the same again", publication(v1, 101, 201, {{"other", 1}}), published},
      {"another node", publication(v1, 111, 201), conflict + "personal presentation version " + v1 + " is immutable"},
      {"another root layer", publication(v1, 101, 211),
       conflict + "personal presentation version " + v1 + " is immutable"},
  };
  for (const auto& c : cases) {
    const auto outcome = publish(c.request);
    // An expected text that ends in ": " is compared as a prefix, because what follows it is the
    // JSON library's own wording.
    if (c.outcome.ends_with(": ")) {
      EXPECT_EQ(outcome.rfind(c.outcome, 0), 0U) << c.name << ": " << outcome;
    } else {
      EXPECT_EQ(outcome, c.outcome) << c.name;
    }
  }
  // The OR also catches a row with just one of the two columns set, so a half-written publication
  // would show up here as an extra line.
  EXPECT_EQ(rows("SELECT version_key,graph_node_id,root_layer_id,published_at FROM personal_presentation_versions "
                 "WHERE graph_node_id IS NOT NULL OR published_at IS NOT NULL"),
            (Rows{std::string(v1) + "|101|201|5000"}));
  // Interaction -2 is the profile interaction of v1. Publication moves it to accepted and gives it
  // the node, the output and the digest, with sha256: put in front of the request's abc123.
  EXPECT_EQ(rows("SELECT id,graph_node_id,completion_status,harness_configuration_name,harness_configuration_digest,"
                 "effective_execution_digest,effective_permission_receipt_json,completion_output_json,"
                 "completion_error FROM interactions WHERE id=-2"),
            (Rows{"-2|101|accepted|personal-presentation-profile|sha256:abc123|sha256:abc123|{}|{\"ok\":true}|NULL"}));
  // Interaction -3 belongs to v2, whose output could not be written. It is still pending without a
  // node, so the failed publication left nothing behind.
  EXPECT_EQ(rows("SELECT graph_node_id,completion_status,completion_output_json FROM interactions WHERE id=-3"),
            (Rows{"NULL|profile_pending|NULL"}));
}

// Publishing v2 alone and retiring v0 gives each of the three rows a different state, while the
// listing must still run v0, v1, v2. The active key stays v1 although that version is not
// published.
TEST_F(PersonalPresentationTest, ProfileListsThePolicyAndVersionsBySequence) {
  ASSERT_EQ(publish(publication(v2, 102, 202)), std::string(v2) + "@102/202");
  exec("UPDATE personal_presentation_versions SET retired=1 WHERE version_key='" + std::string(v0) + "'");
  auto profile = answer(presentation::personal_presentation_profile(*store));
  ASSERT_TRUE(profile) << profile.error().display();
  EXPECT_EQ(profile->profile_thread_id, -1);
  EXPECT_EQ(profile->active_version_key, v1);
  Rows listed;
  // One line per version: key, profile interaction, node/layer with "-" for a missing id, and a
  // suffix when retired.
  for (const auto& version : profile->versions) {
    listed.push_back(version.version_key + " " + std::to_string(version.profile_interaction_id) + " " +
                     (version.graph_node_id ? std::to_string(*version.graph_node_id) : "-") + "/" +
                     (version.root_layer_id ? std::to_string(*version.root_layer_id) : "-") +
                     (version.retired ? " retired" : ""));
  }
  // Guards the three index reads that follow. The exact number is compared with the table's own
  // count at the end, so versions added after v2 do not break this test.
  ASSERT_GE(listed.size(), 3U);
  EXPECT_EQ(listed[0], std::string(v0) + " -1 -/- retired");
  EXPECT_EQ(listed[1], std::string(v1) + " -2 -/-");
  EXPECT_EQ(listed[2], std::string(v2) + " -3 102/202");
  EXPECT_EQ(listed.size(), std::stoul(rows("SELECT COUNT(*) FROM personal_presentation_versions")[0]));
}

// Two preparations of one message at once take one pin between them.
TEST_F(PersonalPresentationTest, ConcurrentPreparationsTakeOnePin) {
  // Inserted before the publication, so the insert gives it no pin and both preparations start
  // from an unpinned message.
  const auto message = interaction(thread(), 0);
  ASSERT_EQ(publish(publication(v1, 101, 201)), std::string(v1) + "@101/201");
  Rows outcomes;
  asio::io_context io;
  for (int k = 0; k < 2; ++k) {
    // The closure moves into co_spawn and survives the end of the loop pass. Everything it refers
    // to is declared outside the loop and outlives io.run(). The one thread inside run() resumes
    // both coroutines, so outcomes needs no lock.
    auto run = [&]() -> asio::awaitable<void> {
      const InteractionId pinned{message};
      auto done = co_await presentation::prepare_personal_presentation_pin(*store, pinned, std::nullopt, "7000");
      outcomes.push_back(done ? describe(*done) : done.error().display());
    };
    asio::co_spawn(io, std::move(run), asio::detached);
  }
  io.run();
  // Both entries are equal, so it does not matter which preparation finishes first. The later one
  // reports the earlier one's pin as its own result, not a conflict.
  EXPECT_EQ(outcomes, (Rows{std::string(v1) + "@101/201", std::string(v1) + "@101/201"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM interaction_personal_presentation_pins"), (Rows{"1"}));
}

}  // namespace personal_presentation_test
