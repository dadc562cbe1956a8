// Interactions created per second, against the floor of the same number of
// row writes in one bare transaction on a connection of the same store (so
// with its journal, synchronous and foreign-key settings).
//
// Row writes of one creation: the node, the permission record, the sealed
// contract, the completion state and its digest marker, revision 0, the
// authority and the outbox event (8); with identity, 5 contexts of one
// annotation and 3 submitted inputs also the identity update, 5 x (context
// action, context row, annotation) and 3 children (27).
#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "graph/database.h"
#include "graph/interaction_creation.h"
#include "bench_store.h"

namespace {

namespace asio = boost::asio;
using namespace vostrek::graph;
using vostrek::bench::BenchDb;
using vostrek::bench::run_bare_transaction_floor;

constexpr std::int64_t project_id = 7;
constexpr std::int64_t thread_id = 70;

InputAction question(std::string prompt) {
  return InputAction{.control = InputControl::single_select,
                     .prompt = std::move(prompt),
                     .options = {{.key = "a", .label = "A"}, {.key = "b", .label = "B"}}};
}

// An accepted earlier answer (source 1, layer 1) with five nodes (2..6)
// and three questions (actions 2..4) presented in its layer.
InputsInteractionRequest publish_answer(const BenchDb& bench) {
  std::string script = fmt::format(
      "INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state) VALUES "
      "(1,{0},{1},'user-interaction','user','Earlier','Earlier','accepted');"
      "INSERT INTO layers(id,project_id,thread_id,state,owner_interaction_id,client_key) VALUES "
      "(1,{0},{1},'accepted',1,'answer');"
      "INSERT INTO actions(id,project_id,thread_id,owner_interaction_id,state,source_node_id,kind,label,"
      "target_layer_id,client_key,relation) VALUES (1,{0},{1},1,'accepted',1,'navigate','Open',1,'root','expand');"
      "INSERT INTO completions(interaction_node_id,root_action_id) VALUES (1,1);",
      project_id, thread_id);
  for (int node = 2; node <= 6; ++node) {
    script += fmt::format(
        "INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) "
        "VALUES ({2},{0},{1},'concept','box','T','D','accepted',1,'n{2}');"
        "INSERT INTO layer_nodes(layer_id,node_id,position) VALUES (1,{2},{3});",
        project_id, thread_id, node, node - 2);
  }
  for (int action = 2; action <= 4; ++action) {
    script += fmt::format(
        "INSERT INTO actions(id,project_id,thread_id,owner_interaction_id,state,source_node_id,source_layer_id,kind,"
        "label,client_key) VALUES ({2},{0},{1},1,'accepted',2,1,'input','Q','q{2}');"
        "INSERT INTO layer_actions(layer_id,action_id,position) VALUES (1,{2},{3});"
        "INSERT INTO input_action_payloads(action_id,control,prompt,options_json) VALUES "
        "({2},'single_select','Question {2}','[{{\"key\":\"a\",\"label\":\"A\"}},{{\"key\":\"b\",\"label\":\"B\"}}]');",
        project_id, thread_id, action, action - 2);
  }
  bench.sql(script);

  InputsInteractionRequest request{.project = ProjectId::unchecked(project_id),
                                   .thread = ThreadId::unchecked(thread_id),
                                   .text = "Compare the three options"};
  for (int node = 2; node <= 6; ++node) {
    request.contexts.push_back({.target = {.node_id = NodeId::unchecked(node),
                                           .source_interaction_node_id = NodeId::unchecked(1),
                                           .source_layer_id = LayerId::unchecked(1)},
                                .annotations = {"this one"}});
  }
  for (int action = 2; action <= 4; ++action) {
    request.submitted_inputs.push_back({.presenting_interaction_node_id = NodeId::unchecked(1),
                                        .presenting_layer_id = LayerId::unchecked(1),
                                        .action_id = ActionId::unchecked(action),
                                        .action = question(fmt::format("Question {}", action)),
                                        .value = SubmittedInputValue::selection({{.key = "b", .label = "B"}})});
  }
  request.authority_digest = interaction_input_authority_digest(request.text, request.submitted_inputs);
  return request;
}

std::int64_t interaction_count(const BenchDb& bench) {
  return bench.count("SELECT count(*) FROM nodes WHERE kind='user-interaction'");
}

void BM_CreateTextOnly(benchmark::State& state) {
  BenchDb bench;
  asio::io_context io;
  bool failed = false;
  auto loop = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      ContextInteractionRequest request{.project = ProjectId::unchecked(project_id),
                                        .thread = ThreadId::unchecked(thread_id),
                                        .text = "What changed since yesterday?"};
      auto created = co_await create_interaction_with_context(*bench.db, std::move(request));
      if (!created) failed = true;
    }
  };
  asio::co_spawn(io, loop(), asio::detached);
  io.run();
  if (failed || interaction_count(bench) != static_cast<std::int64_t>(state.iterations())) {
    state.SkipWithError("a creation failed");
  }
  state.counters["interactions/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CreateTextOnly)->UseRealTime();

void BM_CreateWithContextsAndInputs(benchmark::State& state) {
  BenchDb bench;
  const auto prototype = publish_answer(bench);
  asio::io_context io;
  bool failed = false;
  auto loop = [&]() -> asio::awaitable<void> {
    std::int64_t attempt = 0;
    for (auto _ : state) {
      auto request = prototype;
      request.attempt_key = fmt::format("attempt-{}", ++attempt);
      auto created = co_await create_identified_interaction_with_inputs(*bench.db, std::move(request));
      if (!created || created->input_children.size() != 3 || created->context_actions.size() != 5) failed = true;
    }
  };
  asio::co_spawn(io, loop(), asio::detached);
  io.run();
  // The published answer is one interaction of its own.
  if (failed || interaction_count(bench) != static_cast<std::int64_t>(state.iterations()) + 1) {
    state.SkipWithError("a creation failed");
  }
  state.counters["interactions/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CreateWithContextsAndInputs)->UseRealTime();

// The floor: BEGIN IMMEDIATE, `rows` single-row inserts into a table without
// indexes or triggers, COMMIT, on one of the store's own connections.
void BM_BareTransactionFloor(benchmark::State& state) { run_bare_transaction_floor(state, state.range(0)); }
BENCHMARK(BM_BareTransactionFloor)->Arg(8)->Arg(27)->UseRealTime();

}  // namespace
