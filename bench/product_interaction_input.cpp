// One sent message stored by `insert_interaction_input`: three contexts with
// an annotation each and the two committed answers of the thread's draft
// moved into the message's snapshot, awaited one after another through the
// store's write road (each its own write transaction), on a product.sqlite3
// on disk. Beside it, the floor: the same INSERT, DELETE and UPDATE
// statements with the same values, run in one bare write transaction per
// message on a connection of the same pool (so with the same settings),
// without the send's reads, checks and digests. Every message goes to a
// thread of its own, so that each finds its draft as the fill left it.
//
//   taskset -c 0-3 build/release/bench/product_interaction_input
//
// The rates are writes per second ("items_per_second").
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_server/storage/sqlite/interaction_contexts.h"
#include "app_server/storage/sqlite/store.h"
#include "graph/model/input.h"
#include "product_store_bench.h"
#include "support/json/record.h"
#include "support/sqlite/pool.h"
#include "support/sqlite/session.h"
#include "support/sqlite/transaction.h"

namespace {

namespace graph = vostrek::graph;
namespace product = vostrek::app_server::product;
namespace interaction_contexts = vostrek::app_server::storage::sqlite::interaction_contexts;

using product_bench::fail;
using product_bench::run;

// Messages per benchmark; each side has as many threads of its own.
constexpr int sends = 20'000;
// Both sides store this text and both digests are taken over it, so the three stay in step only as
// long as they share the constant.
constexpr std::string_view message_text = "Please look at these three nodes and use my answers.";
// Stored as the action of each draft answer by `fill` and parsed into the same action by
// `answers`, so that the digests describe what the drafts hold.
constexpr std::string_view why_json = R"({"control":"text","prompt":"Why?"})";

// The draft's answers as records, for the digests alone. They have to mirror the rows of `fill`:
// interaction node 5, layer 1, actions 1 and 2, with the texts "answer 1" and "answer 2". A change
// to one side needs the same change on the other.
std::vector<graph::SubmittedInputDraft> answers() {
  auto action = vostrek::json::read_text<graph::InputAction>(why_json, vostrek::json::Profile::app);
  if (!action) fail("action", action.error().with_path());
  std::vector<graph::SubmittedInputDraft> out;
  for (std::int64_t n = 1; n <= 2; ++n) {
    out.push_back({graph::NodeId::unchecked(5), graph::LayerId::unchecked(1), graph::ActionId::unchecked(n), *action,
                   graph::SubmittedInputValue::text(fmt::format("answer {}", n))});
  }
  return out;
}

// 2*sends threads with consecutive ids, each with a draft at revision 1 holding the two answers.
void fill(vostrek::sqlite::Session& tx) {
  // With 20,000 sends this makes 40,000 threads: the first half is for the insert benchmark, the
  // second half for the floor.
  for (int t = 0; t < 2 * sends; ++t) {
    run(tx, "INSERT INTO threads(title,created_at,updated_at) VALUES('thread','1000','1000')");
    // Read at once, because the inserts that follow can change the connection's last row id.
    const auto thread_id = tx.last_insert_rowid();
    run(tx, "INSERT INTO action_input_drafts(thread_id,revision,updated_at) VALUES(?1,1,'1000')", thread_id);
    for (int n = 1; n <= 2; ++n) {
      // The doubled braces in the format string come out as single ones, so n = 2 stores
      // {"text":"answer 2"}. Node 5, layer 1 and action n are the keys that `answers` repeats.
      run(tx,
          "INSERT INTO action_input_attachments(thread_id,presenting_interaction_node_id,presenting_layer_id,"
          "action_id,source_node_id,action_json,value_json,committed_at) VALUES(?1,5,1,?2,9,?3,?4,'1000')",
          thread_id, n, why_json, fmt::format(R"({{"text":"answer {}"}})", n));
    }
  }
}

// The members are initialised in order, so the store is filled before the constructor's body looks
// for its threads. The rest is prepared once and only read by the benchmarks.
struct Fixture {
  product_bench::BenchStore bench{"product-interaction-input", [](vostrek::sqlite::Session& tx) { fill(tx); }};
  // Both digests are computed ahead of the timing. The send is handed the authority digest only,
  // while the floor writes the two as ready values.
  std::string authority_digest = graph::interaction_input_authority_digest(message_text, answers());
  std::string semantic_digest = graph::interaction_input_semantic_digest(message_text, answers());
  std::vector<product::InteractionContextIntent> contexts;
  std::int64_t first_thread = 0;

  Fixture() {
    auto connection = bench.store->pool().acquire_sync();
    if (!connection) fail("connection", connection.error().text());
    // The lowest id with the title that `fill` gives. The benchmarks reach the other threads by
    // counting up from it, which works because the ids are consecutive.
    auto first = connection->query("SELECT MIN(id) FROM threads WHERE title='thread'");
    if (!first) fail("thread", first.error().text());
    auto row = first->step();
    if (!row || !*row) fail("thread", "missing");
    first_thread = (*row)->get<std::int64_t>(0).value();
    // Gives the targets 30, 31 and 32, all seen from interaction node 6 in layer 7, each with a
    // single annotation such as "Look at node 30 again."
    for (std::int64_t n = 0; n < 3; ++n) {
      contexts.push_back({{graph::NodeId::unchecked(30 + n), graph::NodeId::unchecked(6), graph::LayerId::unchecked(7)},
                          {fmt::format("Look at node {} again.", 30 + n)}});
    }
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_InsertInteractionInput(benchmark::State& state) {
  auto& f = fixture();
  boost::asio::io_context io;
  // Takes the first half of the threads, from first_thread to first_thread + 19,999.
  std::int64_t thread_id = f.first_thread;
  for (auto _ : state) {
    // Built anew for each message because the call below moves it away. The copies of the text,
    // digest and contexts are therefore part of the measured time.
    interaction_contexts::InteractionInputInsert input;
    input.thread_id = thread_id;
    input.text = std::string(message_text);
    // Derived from the thread's id, so no two messages of this benchmark share an identity.
    input.input_identity = fmt::format("send-{}", thread_id);
    input.input_digest = f.authority_digest;
    input.contexts = f.contexts;
    // The revision at which `fill` left each draft. It is still 1 here because no thread gets a
    // second message.
    input.input_draft_revision = 1;
    // The lambda moves the input out, so it is good for a single call.
    auto outcome = product_bench::await_one<interaction_contexts::InteractionInsertOutcome>(
        io, [&] { return interaction_contexts::insert_interaction_input(*f.bench.store, std::move(input)); });
    if (!outcome) fail("insert", outcome.error().display());
    // An outcome without an error can still say that nothing was created, and counting it would
    // raise the rate without a stored message.
    if (!outcome->created()) fail("insert", "not created");
    ++thread_id;
  }
  state.SetItemsProcessed(state.iterations());
}

// The statements the send writes with, in its order, with its values.
void write_floor(vostrek::sqlite::Session& tx, const Fixture& f, std::int64_t thread_id) {
  const std::string created_at = "1700000000000";
  // The sequence is 1 because each thread receives just this one message. The three empty
  // optionals stand for the provider, model and family columns.
  run(tx,
      "INSERT INTO interactions(thread_id,sequence,text,created_at,permission_profile_id,model_provider_id,"
      "provider_model_id,model_family_id,input_identity,input_digest,input_draft_revision) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
      thread_id, 1, message_text, created_at, "auto", std::optional<std::string>(), std::optional<std::string>(),
      std::optional<std::int64_t>(), fmt::format("send-{}", thread_id), f.authority_digest, 1);
  // Kept now, since every later statement of the message but the last two needs it and the next
  // inserts can change the last row id.
  const auto id = tx.last_insert_rowid();
  // Three contexts with one annotation each make six inserts, half of the twelve statements that a
  // message runs here.
  for (std::size_t n = 0; n < f.contexts.size(); ++n) {
    const auto& context = f.contexts[n];
    run(tx,
        "INSERT INTO interaction_context_intents(interaction_id,position,target_node_id,source_interaction_node_id,"
        "source_layer_id) VALUES (?1,?2,?3,?4,?5)",
        id, static_cast<std::int64_t>(n), context.target.node_id.value(),
        context.target.source_interaction_node_id.value(), context.target.source_layer_id.value());
    // front() needs at least one annotation, which the Fixture constructor gives to every context.
    run(tx,
        "INSERT INTO interaction_context_annotations(interaction_id,context_position,position,text) "
        "VALUES (?1,?2,?3,?4)",
        id, static_cast<std::int64_t>(n), 0, context.annotations.front());
  }
  run(tx,
      "INSERT INTO interaction_submitted_input_attempts(interaction_id,thread_id,draft_revision,authority_digest,"
      "semantic_digest,state,created_at) VALUES (?1,?2,?3,?4,?5,'reserved',?6)",
      id, thread_id, 1, f.authority_digest, f.semantic_digest, created_at);
  // ?3 is bound to an empty optional, so `?3 IS NULL` holds and both answers of the thread are
  // copied, without a scope list to narrow them.
  run(tx,
      "INSERT INTO interaction_submitted_input_attachments(interaction_id,presenting_interaction_node_id,"
      "presenting_layer_id,action_id,source_node_id,action_json,value_json,committed_at) "
      "SELECT ?1,a.presenting_interaction_node_id,a.presenting_layer_id,a.action_id,a.source_node_id,a.action_json,"
      "a.value_json,a.committed_at FROM action_input_attachments a WHERE a.thread_id=?2 AND (?3 IS NULL OR EXISTS "
      "(SELECT 1 FROM json_each(?3) scope "
      "WHERE json_extract(scope.value,'$.presentingInteractionNodeId')=a.presenting_interaction_node_id "
      "AND json_extract(scope.value,'$.presentingLayerId')=a.presenting_layer_id "
      "AND json_extract(scope.value,'$.actionId')=a.action_id))",
      id, thread_id, std::optional<std::string>());
  // Deletes only the answers that have a copy under the new interaction, so it has to come after
  // the copying insert. Run before it, EXISTS would match nothing and the draft would keep its
  // answers.
  run(tx,
      "DELETE FROM action_input_attachments WHERE thread_id=?1 AND EXISTS (SELECT 1 FROM "
      "interaction_submitted_input_attachments submitted WHERE submitted.interaction_id=?2 "
      "AND submitted.presenting_interaction_node_id=action_input_attachments.presenting_interaction_node_id "
      "AND submitted.presenting_layer_id=action_input_attachments.presenting_layer_id "
      "AND submitted.action_id=action_input_attachments.action_id)",
      thread_id, id);
  // The update is tied to the revision that the message was written from: a draft at 1 goes to 2,
  // and a draft at any other revision is left as it is.
  run(tx, "UPDATE action_input_drafts SET revision=revision+1,updated_at=?1 WHERE thread_id=?2 AND revision=?3",
      created_at, thread_id, 1);
  run(tx, "UPDATE threads SET updated_at=?1 WHERE id=?2", created_at, thread_id);
}

void BM_InsertStatementsFloor(benchmark::State& state) {
  auto& f = fixture();
  // Starts where the other benchmark's range ends, so neither side meets a draft that the other
  // has already emptied.
  std::int64_t thread_id = f.first_thread + sends;
  for (auto _ : state) {
    // One transaction per message, begun and committed inside the loop, so that the floor carries
    // the cost of a commit for each message as the send does.
    auto tx = f.bench.store->pool().begin_write_sync();
    if (!tx) fail("begin", tx.error().text());
    write_floor(*tx, f, thread_id);
    if (auto committed = tx->commit(); !committed) fail("commit", committed.error().text());
    ++thread_id;
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The count is fixed because each iteration uses up one thread. A count chosen by running time
// could run past the benchmark's own 20,000 threads, so it must not exceed `sends`.
BENCHMARK(BM_InsertStatementsFloor)->Iterations(sends)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_InsertInteractionInput)->Iterations(sends)->Unit(benchmark::kMicrosecond)->UseRealTime();
