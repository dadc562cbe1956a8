// Latency of the history reads an agent makes, over a thread of 500 earlier
// interactions (every tenth the child of another completion's durable
// call, so the private-call rule has rows to judge) and an interaction with
// 500 live answers:
//   history page:  reads::completion_history, 50 entries, from a
//                  cursor spread over the thread;
//   answers page:  reads::historical_interaction_input, 50 answers;
//   live page:     reads::live_answers, 100 answers.
// Prints p50 and p99 of each in microseconds. Plain main: the percentiles
// are the figures wanted. TMPDIR chooses the disk.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_store.h"
#include "graph/interaction_handle.h"
#include "graph/model/live_answer.h"
#include "graph/reads/history.h"
#include "graph/reads/live_answers.h"

namespace {

namespace asio = boost::asio;
using namespace vostrek::graph;
using vostrek::bench::BenchDb;
using vostrek::bench::run;

// Fills a database with one thread by plain SQL, adds the answers through the live-answer encoder,
// then times three reads against it, each run to its end before the next starts. world() has to
// run before record_answers(), whose rows name the layer and the questions it inserts. Both come
// before the two writers are looked up, and the reads then share those writers. An error, or a
// page that does not pass its check, aborts the program, so a printed figure comes from reads that
// all succeeded.
constexpr int earlier_count = 500;
// The script in world() and the offsets in main() repeat these sizes as plain numbers (501, 500,
// 450, 400). A larger answer_count alone would make record_answers() name questions above 1500,
// which are not inserted.
constexpr int answer_count = 500;
// The offsets step by 37, which shares no factor with 450 or 400, so 2000 rounds reach every
// offset at least four times.
constexpr int rounds = 2000;

template <class T>
T must(GraphResult<T> result) {
  // Aborting here keeps a failed read, which may return early, from lowering the percentiles.
  if (!result) {
    fmt::print(stderr, "{}\n", result.error().display());
    std::abort();
  }
  return std::move(*result);
}

// Interactions 1..500 of thread 1; 501 the reader. Node 600 and layer 700
// of interaction 1 hold invoke 800 and questions 1001..1500.
std::string world() {
  // The order of the statements matters: states and authorities are selected from all nodes while
  // only interactions 1 to 501 exist, so node 600, inserted after them, gets neither. The durable
  // invocations take 10*i as their child, which gives interactions 10, 20, up to 500.
  std::string script = R"sql(
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<501)
INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state)
  SELECT i,NULL,1,'user-interaction','user','t','t','accepted' FROM k;
INSERT INTO completion_states(interaction_node_id,lifecycle,head_revision) SELECT id,'active',0 FROM nodes;
INSERT INTO completion_authorities(interaction_node_id,author_eligible,read_entitlement,read_entitlement_digest,
                                   authority_epoch) SELECT id,1,'thread:1','sha256:x',0 FROM nodes;
INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) VALUES
  (600,NULL,1,'concept','box','P','P','accepted',1,'parent');
INSERT INTO layers(id,project_id,thread_id,state,owner_interaction_id,client_key) VALUES
  (700,NULL,1,'accepted',1,'source');
INSERT INTO actions(id,project_id,thread_id,source_node_id,source_layer_id,kind,label,state,owner_interaction_id,
                    client_key,interaction_text,reusable) VALUES (800,NULL,1,600,700,'invoke','Run','accepted',1,
                    'run','run it',1);
INSERT INTO layer_nodes VALUES (700,600,0);
INSERT INTO layer_actions VALUES (700,800,0);
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<500)
INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,state,owner_interaction_id,client_key)
  SELECT 1000+i,NULL,1,600,'input','Ask','accepted',1,'q'||i FROM k;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<50)
INSERT INTO durable_invocations(source_completion_id,source_action_id,parent_node_id,invocation_key,
                                action_snapshot,child_interaction_node_id)
  SELECT 1,800,600,'k'||i,'{"actionId":800,"activator":"agent","description":null,"icon":null,'
    ||'"instruction":"run it","label":"Run","presentingLayerId":700,"reusable":true,"sourceLayerId":700,'
    ||'"sourceNodeId":600,"state":"accepted","variant":"pill"}',10*i FROM k;
)sql";
  return script;
}

void record_answers(BenchDb& bench) {
  auto connection = bench.db->store().acquire_sync();
  if (!connection) std::abort();
  // One transaction around all the inserts, so the database commits once and not 500 times.
  if (!connection->execute("BEGIN")) std::abort();
  for (int i = 1; i <= answer_count; ++i) {
    // The numbers written into the INSERT below repeat this receipt: completion 1, attempt 1,
    // epoch 0, revision 0, layer 700. Change them together, or the row's columns and its encoded
    // receipt disagree.
    const LiveAnswer receipt{
        .sequence = i,
        .completion_id = NodeId::unchecked(1),
        .attempt_id = 1,
        .authority_epoch = 0,
        .current_revision = 0,
        .operation_key = fmt::format("op-{}", i),
        .occurrence = {NodeId::unchecked(1), LayerId::unchecked(700), ActionId::unchecked(1000 + i)},
        .question = InputAction{.control = InputControl::text, .prompt = "Why is it so?"},
        .value = SubmittedInputValue::text(fmt::format("Because of reason {}.", i))};
    auto inserted = connection->execute("INSERT INTO live_answers VALUES (?1,1,1,0,0,700,?2,?3,'{}',?4)", i, 1000 + i,
                                        receipt.operation_key, live_answers::encode(receipt));
    if (!inserted) std::abort();
  }
  if (!connection->execute("COMMIT")) std::abort();
}

template <class Read>
void measure(const char* name, Read read) {
  std::vector<double> micros;
  micros.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // The timed span holds the whole callback, including its run of the io_context and its check
    // of the page.
    read(i);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // With 2000 sorted samples these are the entries at index 1000 and index 1980.
  fmt::print("{:<14} p50 {:>8.1f} us   p99 {:>8.1f} us   ({} reads)\n", name, micros[micros.size() / 2],
             micros[micros.size() * 99 / 100], micros.size());
}

}  // namespace

int main() {
  BenchDb bench;
  bench.sql(world());
  record_answers(bench);
  asio::io_context io;
  const GraphWriter reader = must(run(io, writer_for_subgraph(*bench.db, NodeId::unchecked(earlier_count + 1))));
  const GraphWriter answering = must(run(io, writer_for_subgraph(*bench.db, NodeId::unchecked(1))));

  measure("history page", [&](int i) {
    // Runs from 501 down to 52, so even the lowest cursor has more than 50 interactions below it.
    // Round 1 gives 501 - 37 = 464; round 13 gives 481 % 450 = 31, so 470.
    const std::int64_t before = earlier_count + 1 - (i * 37) % (earlier_count - 50);
    auto page = must(run(io, reads::completion_history(reader, NodeId::unchecked(before), 50)));
    if (page.entries.empty()) std::abort();
  });
  measure("answers page", [&](int i) {
    // The offset stays at 449 or below, and 449 + 50 = 499 is within the 500 answers, so each read
    // can fill its page and the check for exactly 50 holds.
    auto read = must(run(io, reads::historical_interaction_input(reader, NodeId::unchecked(1), (i * 37) % 450)));
    if (read.live_answers.size() != 50) std::abort();
  });
  measure("live page", [&](int i) {
    // Same bound for the larger page: at most 399 + 100 = 499. This read uses the writer of
    // interaction 1, which owns the answers, where the other two use the later reader.
    auto page = must(run(io, reads::live_answers(answering, (i * 37) % 400)));
    if (page.answers.size() != 100) std::abort();
  });
  return 0;
}
