/*
 * Builds the views of interactions, action invocations and imported history by laying graph server
 * reads over what the product store holds. Refreshing the accepted outputs yields a set of stale
 * ids, which the interaction projections take to mark their answers. The store facts of a list are
 * read together before its graph reads start. Graph reads run under deadlines, and one that fails
 * or comes late costs freshness or detail while the stored values stand; a failed store read ends
 * a projection with an error. Diagnostic lines go to standard error.
 */
#include "app_server/product/threads/read_projections.h"

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <iostream>
#include <limits>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/product/composer/interaction_graph.h"
#include "app_server/product/composer/layer_input_availability.h"
#include "app_server/product/conversations/conversation_reads.h"
#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/interactions/invocation_reads.h"
#include "app_server/product/service.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/graph/invocation_inventory.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/product/threads/thread_detail.h"
#include "app_server/storage/sqlite/runs/action_invocations.h"
#include "app_server/storage/sqlite/interaction_contexts.h"
#include "app_server/storage/sqlite/runs/node_runs.h"
#include "app_server/storage/sqlite/store.h"
#include "graph/model/invocation.h"
#include "support/async/bounded_in_order.h"
#include "support/async/co_try.h"
#include "support/json/value.h"

namespace vostrek::app_server::product {

namespace {

// The budget for a whole list, not for one read: the output refresh and the invocation projection
// each start their own.
constexpr auto read_projections_list_time = std::chrono::seconds(5);
// Interactions of one list whose graph reads may wait at once.
constexpr std::size_t read_projections_width = 8;

// The newline is joined to the text first, so both go out in one insertion.
void read_projections_line(const std::string& line) { std::cerr << line + "\n" << std::flush; }

graph::NodeId read_projections_node(std::int64_t value) { return graph::NodeId::unchecked(value); }

// Compact JSON with object members in name order; the product and graph
// lists are compared as sorted lists of these texts.
bool read_projections_inputs_match(const std::vector<graph::SubmittedInput>& left,
                                   const std::vector<graph::SubmittedInput>& right) {
  // Order does not matter but repetition does: a, b, a matches a, a, b, while a, a, b and a, b, b
  // have equal sizes and differ once sorted.
  if (left.size() != right.size()) return false;
  auto texts = [](const std::vector<graph::SubmittedInput>& inputs) {
    std::vector<std::string> out;
    out.reserve(inputs.size());
    for (const auto& input : inputs) out.push_back(graph::canonical_json(input));
    std::ranges::sort(out);
    return out;
  };
  return texts(left) == texts(right);
}

// An integer member as a signed 64-bit value; none for anything else.
std::optional<std::int64_t> read_projections_integer(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end()) return std::nullopt;
  // The library reports unsigned numbers as integers too, so the signed case is picked out first
  // and the unsigned one gets its own range test.
  if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<std::int64_t>();
  if (found->is_number_unsigned() &&
      found->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(found->get<std::uint64_t>());
  }
  return std::nullopt;
}

// Gathers the text of each "digestSha256" member at whatever depth it sits. Scalars end the
// recursion, and the set drops repeated digests.
void read_projections_collect_pins(const nlohmann::json& value, std::unordered_set<std::string>& pins) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (name == "digestSha256" && member.is_string()) pins.insert(member.get<std::string>());
      read_projections_collect_pins(member, pins);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) read_projections_collect_pins(element, pins);
  }
}

std::string read_projections_status_of(const graph::CompletionState& state) {
  switch (state.lifecycle) {
    case graph::CompletionLifecycle::active:
      // Head revision 0 on an active completion means nothing has been written to it, which is
      // told apart from a run in progress.
      return state.head_revision == 0 ? "not_started" : "running";
    case graph::CompletionLifecycle::succeeded:
      return "accepted";
    case graph::CompletionLifecycle::stopped:
      return "stopped";
    case graph::CompletionLifecycle::failed:
      return "failed";
  }
  // Reached for a lifecycle value outside the four enumerators, which is then shown as running.
  return "running";
}

// An inventory snapshot the graph server vouches for: its source action,
// parent node, completion state and frozen snapshot agree with the
// invocation, and its publication names the child's current layer.
bool read_projections_snapshot_consistent(const graph::InvocationGraphSnapshot& snapshot) {
  const auto& invocation = snapshot.invocation;
  if (snapshot.source_action.id != invocation.source_action_id) return false;
  if (snapshot.source_action.source_node_id != invocation.parent_node_id) return false;
  if (snapshot.parent_node.id != invocation.parent_node_id) return false;
  if (invocation.state.completion_id != invocation.child_interaction_node_id) return false;
  // The frozen snapshot is free-form JSON, so its ids are read with the tolerant reader. A missing
  // or oversized id comes back empty, equals no action or node id, and makes the snapshot
  // inconsistent.
  const auto action_id = read_projections_integer(invocation.action_snapshot, "actionId");
  const auto source_node = read_projections_integer(invocation.action_snapshot, "sourceNodeId");
  if (action_id != snapshot.source_action.id.value()) return false;
  if (source_node != snapshot.source_action.source_node_id.value()) return false;
  // A child without a publication passes. One with a publication must also have a current layer,
  // or there would be nothing to hold the published root layer against.
  if (snapshot.current) {
    if (snapshot.current->node_id != invocation.child_interaction_node_id) return false;
    if (!invocation.state.current_layer_id) return false;
    if (snapshot.current->root_layer_id != *invocation.state.current_layer_id) return false;
  }
  return true;
}

// Decides whether a product record stands for its invocation when the graph's inventory is merged
// in. A record that is neither durable nor recoverable does not keep a graph record out.
bool read_projections_counts(const ActionInvocationResponse& response) {
  return response.durable || response.preparation_recoverable;
}

}  // namespace

// Brings the outputs up to date in place and returns the ids whose shown state may be old. One
// batch question finds the changed roots; then the loop settles quarantined interactions and reads
// again the outputs that changed or that an invocation touches. A failed graph read is not an
// error here: the stored output stays and the id goes into the stale set.
boost::asio::awaitable<std::set<InteractionId>> refresh_accepted_outputs(
    ReadSources sources, std::vector<Interaction>& interactions, const std::vector<ActionInvocation>& invocations,
    const std::set<ThreadId>& left_out) {
  // The graph reads of the refresh share one deadline: a silent graph
  // server holds it 5 s, whatever the number of candidates.
  const auto deadline = std::chrono::steady_clock::now() + read_projections_list_time;
  // An output is matched to invocations in two ways, by the interaction an invocation started from
  // and by the action ids inside the output.
  std::set<std::int64_t> invoked_sources;
  std::set<std::int64_t> invoked_actions;
  for (const auto& invocation : invocations) {
    invoked_sources.insert(invocation.source_interaction_id);
    invoked_actions.insert(invocation.action_id);
  }
  // Interactions of the threads in left_out are not asked about here. The loop below can still
  // read their outputs again when an invocation touches them.
  std::vector<std::int64_t> completion_ids;
  for (const auto& interaction : interactions) {
    if (interaction.completion_status == RunStatus::accepted && interaction.graph_node_id &&
        !left_out.contains(interaction.thread_id)) {
      completion_ids.push_back(*interaction.graph_node_id);
    }
  }

  std::set<InteractionId> stale;
  std::set<std::int64_t> changed;
  if (sources.runtime != nullptr && !completion_ids.empty()) {
    auto asking = runtime::changed_accepted_roots_within(*sources.runtime, completion_ids, deadline);
    auto answer = co_await std::move(asking);
    if (answer && *answer) {
      changed.insert((*answer)->begin(), (*answer)->end());
    } else {
      // Without an answer nobody knows which roots changed, so all that were asked about become
      // stale.
      const std::set<std::int64_t> asked(completion_ids.begin(), completion_ids.end());
      for (const auto& interaction : interactions) {
        if (interaction.graph_node_id && asked.contains(*interaction.graph_node_id)) stale.insert(interaction.id);
      }
    }
  }

  for (auto& interaction : interactions) {
    if (is_quarantined(interaction.completion_status, interaction.completion_error)) {
      // Settled in place under the list's deadline; what stays quarantined
      // is tried again by the next read.
      bool settled = false;
      // The clock is tested before each settlement, so none is started after the deadline has
      // passed.
      if (sources.runtime != nullptr && sources.settle_quarantined && std::chrono::steady_clock::now() < deadline) {
        auto settling = sources.settle_quarantined(interaction);
        settled = (co_await std::move(settling)).has_value();
      }
      if (!settled) stale.insert(interaction.id);
    }
    // Tested after the settlement on purpose: an interaction that was just settled as accepted
    // goes on to the output check in the same pass.
    if (interaction.completion_status != RunStatus::accepted || !interaction.graph_node_id) continue;
    const std::int64_t node = *interaction.graph_node_id;
    // Three reasons to read again: the root changed, an invocation started from this interaction,
    // or its stored output holds an invoked action. With action 7 invoked, an output containing an
    // invoke action with id 7 is read again even if another interaction was the source.
    const bool needs = changed.contains(node) || invoked_sources.contains(interaction.id.value) ||
                       (interaction.completion_output &&
                        output_contains_invoke_action(*interaction.completion_output, invoked_actions));
    if (!needs) continue;
    if (sources.runtime == nullptr) {
      stale.insert(interaction.id);
      continue;
    }
    auto reading = runtime::completion_output_within(*sources.runtime, read_projections_node(node), deadline);
    auto read = co_await std::move(reading);
    // Peels the layers in order: no reply in time, a failed read, no output, and an output for
    // another node. Each test makes the next dereference valid.
    if (!read || !*read || !**read || read_projections_integer(***read, "nodeId") != node) {
      stale.insert(interaction.id);
      continue;
    }
    // Replaces the output in the caller's list, so the projections that follow work from the fresh
    // value.
    interaction.completion_output = json::SharedValue(std::move(***read));
  }
  co_return stale;
}

namespace {

// Walks the whole output. An object matches when its kind is "invoke" and its id is in the set; an
// object that does not match still has its members searched, since invoke actions may be nested
// below it.
bool read_projections_contains_invoke(const nlohmann::json& output, const std::set<std::int64_t>& action_ids) {
  if (output.is_object()) {
    const auto kind = output.find("kind");
    if (kind != output.end() && *kind == "invoke") {
      const auto id = read_projections_integer(output, "id");
      if (id && action_ids.contains(*id)) return true;
    }
  }
  if (output.is_structured()) {
    for (const auto& member : output) {
      if (read_projections_contains_invoke(member, action_ids)) return true;
    }
  }
  return false;
}

}  // namespace

// An empty set cannot match, so the walk through a possibly large output is spared.
bool output_contains_invoke_action(const json::SharedValue& output, const std::set<std::int64_t>& action_ids) {
  return !action_ids.empty() && read_projections_contains_invoke(output.value(), action_ids);
}

namespace {

// What the product database holds of the interactions of one list that
// their projections read, each kind read by one statement for the list.
struct StoredFacts {
  // Filled when the caller asked for run nodes, otherwise left empty.
  std::map<InteractionId, std::int64_t> run_nodes;
  std::map<InteractionId, DurableInteractionInput> inputs;
  std::map<InteractionId, std::vector<SubmittedInputEvidence>> evidence;
  // Holds entries for interactions bound to a graph node; the others are not asked about.
  std::map<InteractionId, std::int64_t> prepared_nodes;
};

// One interaction's part of them.
struct StoredInteraction {
  std::optional<std::int64_t> run_node_id;
  std::optional<DurableInteractionInput> input;
  std::vector<SubmittedInputEvidence> evidence;
  // Compared with the interaction's graph node to recognise the result of a prepared invocation.
  std::optional<std::int64_t> prepared_node;
};

// Moves the value out but leaves the key in the map, so an id may be taken once; a second take
// would find a moved-from value.
template <class K, class V>
std::optional<V> read_projections_take(std::map<K, V>& map, const K& key) {
  auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return std::move(found->second);
}

// A missing evidence entry becomes an empty list, so the projection loops over it without a
// presence test.
StoredInteraction read_projections_part(StoredFacts& facts, InteractionId id) {
  return StoredInteraction{
      .run_node_id = read_projections_take(facts.run_nodes, id),
      .input = read_projections_take(facts.inputs, id),
      .evidence = read_projections_take(facts.evidence, id).value_or(std::vector<SubmittedInputEvidence>{}),
      .prepared_node = read_projections_take(facts.prepared_nodes, id)};
}

// `ids` all, `bound` those with a graph node (the only ones whose prepared
// node is asked for); in one transaction.
ProjectionTask<StoredFacts> read_projections_stored(const ProductService& service, std::vector<InteractionId> ids,
                                                    std::vector<InteractionId> bound, bool include_run_node) {
  namespace rows = storage::sqlite;
  // Captures by reference: the ids are parameters of this coroutine, and its frame stays alive
  // while the read below is awaited. The first failing statement ends the work, and no partly
  // filled facts are returned.
  auto work = [&](vostrek::sqlite::Session& session) -> std::expected<StoredFacts, storage::StorageError> {
    StoredFacts facts;
    if (include_run_node) {
      auto keys = rows::node_runs::node_run_keys_on(session, ids);
      if (!keys) return std::unexpected(std::move(keys.error()));
      for (const auto& [id, key] : *keys) facts.run_nodes.emplace(id, key.node_id);
    }
    auto inputs = rows::interaction_contexts::fetch_interaction_inputs(session, ids);
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    facts.inputs = std::move(*inputs);
    auto evidence = rows::action_invocations::fetch_submitted_input_evidence_of(session, ids);
    if (!evidence) return std::unexpected(std::move(evidence.error()));
    facts.evidence = std::move(*evidence);
    // With no bound interaction the statement is skipped and the map stays empty.
    if (!bound.empty()) {
      auto prepared = rows::action_invocations::prepared_invocation_nodes_on(session, bound);
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      facts.prepared_nodes = std::move(*prepared);
    }
    return facts;
  };
  auto read = co_await service.store().read<StoredFacts>(std::move(work));
  if (!read) co_return std::unexpected(ProductError::from(std::move(read.error())));
  co_return std::move(*read);
}

// What the projections of one list share: the thread its caller read for
// the request (none: a projection reads its own), and where a projection's
// lines wait for the list to write them in its order (none: at once).
struct ListShare {
  // Borrowed, so the caller's thread has to outlive the projections that use it.
  const Thread* thread = nullptr;
  // Points at the buffer of one projection, not of the list, which lets projections that run
  // together keep their lines apart.
  std::vector<std::string>* lines = nullptr;
};

void read_projections_say(const ListShare& share, std::string line) {
  if (share.lines == nullptr) {
    read_projections_line(line);
  } else {
    share.lines->push_back(std::move(line));
  }
}

// The message as the layer input availability needs it, kept before the
// record moves into its answer.
Interaction read_projections_presenting(const Interaction& interaction) {
  // Copies just the five fields set here; the rest of the record keeps its defaults and must not
  // be relied on.
  Interaction presenting;
  presenting.id = interaction.id;
  presenting.thread_id = interaction.thread_id;
  presenting.graph_node_id = interaction.graph_node_id;
  presenting.completion_status = interaction.completion_status;
  presenting.latest_attempt = interaction.latest_attempt;
  return presenting;
}

// The projection once the product reads are done (`stored`).
ProjectionTask<InteractionResponse> project_stored(Interaction interaction, StoredInteraction stored,
                                                   ProjectionDeadline deadline, ReadSources sources, bool imported,
                                                   bool stale, ListShare share) {
  // The ids are copied out first because the record is moved into the response further down.
  const InteractionId id = interaction.id;
  const ThreadId thread_id = interaction.thread_id;
  const std::optional<std::int64_t> node = interaction.graph_node_id;
  // Points into the record's own output, so it is used before that move and not after it.
  const nlohmann::json* root_layer = nullptr;
  if (node && interaction.completion_output && interaction.completion_output->value().is_object()) {
    const auto& output = interaction.completion_output->value();
    const auto found = output.find("rootLayer");
    if (found != output.end()) root_layer = &*found;
  }
  // A root layer without input actions is left as stored, with no read.
  const bool tells_inputs = root_layer != nullptr && layer_has_input_actions(*root_layer);
  std::optional<Interaction> presenting;
  // Needed when the list shares its thread; otherwise the availability step is called with the
  // thread id instead.
  if (tells_inputs && share.thread != nullptr) presenting = read_projections_presenting(interaction);
  auto response = InteractionResponse::from(std::move(interaction));
  // Freshness starts from the response's own value and is lowered from here on; no later step
  // raises it again.
  if (stale) response.projection_fresh = false;
  const ProductService& service = sources.product;
  const runtime::RuntimeClient* runtime = sources.runtime;
  if (stored.run_node_id) response.run_node_id = *stored.run_node_id;

  const std::optional<DurableInteractionInput>& stored_input = stored.input;
  const bool durable_contexts = stored_input && !stored_input->contexts.empty();

  // The evidence is converted in its stored order and its values are moved, so the rows are spent
  // afterwards.
  std::vector<graph::SubmittedInput> product_inputs;
  product_inputs.reserve(stored.evidence.size());
  for (auto& row : stored.evidence) {
    product_inputs.push_back({std::move(row.submitted_input.action), std::move(row.submitted_input.value)});
  }
  // Set ahead of the graph reads, so the product's values are already in the answer if the graph
  // cannot be asked.
  response.set_submitted_inputs(product_inputs);

  // True when the prepared node is the node now bound: 42 and 42 match, 41 and 42 do not, and no
  // prepared node never matches.
  const bool durable_result = node && stored.prepared_node == *node;

  // A plain message without contexts, inputs or a prepared result skips the graph input read
  // altogether.
  const bool needs_input = durable_contexts || !product_inputs.empty() || imported || durable_result;
  bool input_incomplete = false;
  if (needs_input && (runtime == nullptr || !node)) {
    // Product contexts or inputs exist that the graph could not confirm, so the answer is not
    // fresh. An imported or prepared interaction without them returns with its freshness
    // unchanged.
    if (durable_contexts || !product_inputs.empty()) {
      response.projection_fresh = false;
      read_projections_say(share, "could not project interaction input for interaction " + id.to_string() +
                                      ": graph input is unavailable");
    }
    co_return response;
  }
  if (needs_input) {
    auto reading = runtime::interaction_input_within(*runtime, read_projections_node(*node), deadline);
    auto read = co_await std::move(reading);
    // The outer value is empty when the deadline elapsed and the inner one holds the read's error,
    // which is why the two are told apart for the line below.
    if (!read || !*read) {
      input_incomplete = true;
      response.projection_fresh = false;
      const std::string why = read ? read->error().to_string() : std::string("graph read deadline elapsed");
      read_projections_say(share, "could not project context for interaction " + id.to_string() + ": " + why);
    } else {
      graph::InteractionInput& graph_input = **read;
      // For these two the graph's inputs replace the product's. For the others the product's
      // inputs stay, and a difference lowers freshness without marking the input incomplete.
      if (imported || durable_result) {
        response.set_submitted_inputs(graph_input.submitted_inputs);
      } else if (!product_inputs.empty() &&
                 !read_projections_inputs_match(product_inputs, graph_input.submitted_inputs)) {
        response.projection_fresh = false;
        read_projections_say(share, "could not project submitted input for interaction " + id.to_string() +
                                        ": product and graph semantic values diverged");
      }
      // Collects why the contexts cannot be shown. Each failing case fills it and the one block
      // below reports it, so a case added here needs no marking of its own.
      std::optional<std::string> reason;
      if (graph_input.contexts.empty()) {
        // Contexts missing on both sides are in order; contexts held by the product alone are a
        // gap.
        if (durable_contexts) reason = "durable product contexts are missing from graph input";
      } else {
        auto acting = runtime::interaction_context_actions_within(*runtime, read_projections_node(*node), deadline);
        auto actions = co_await std::move(acting);
        if (!actions || !*actions) {
          const std::string why = actions ? actions->error().to_string() : std::string("graph read deadline elapsed");
          read_projections_say(share, "could not read context actions for interaction " + id.to_string() + ": " + why);
          reason = "graph context actions are unavailable";
        } else if (durable_contexts) {
          // Product contexts take precedence over the imported form: they are matched with the
          // graph's contexts and actions, and a mismatch returns its text as the reason.
          auto set = response.set_contexts(stored_input->contexts, graph_input.contexts, **actions);
          if (!set) reason = std::move(set.error());
        } else if (imported) {
          auto set = response.set_imported_contexts(**actions, graph_input.contexts);
          if (!set) reason = std::move(set.error());
        } else {
          // The graph holds contexts that neither the product nor an import accounts for, so they
          // are not shown as if they were known.
          reason = "graph interaction contexts have no durable product intent";
        }
      }
      if (reason) {
        // Remembered for the interaction graph further down, which cannot be complete when the
        // contexts it builds on are not.
        input_incomplete = true;
        response.projection_fresh = false;
        read_projections_say(share, "could not project context for interaction " + id.to_string() + ": " + *reason);
      }
    }
  }

  if (!imported && runtime != nullptr && node && runtime->interaction_graph_enabled) {
    // Starts as incomplete, so once the deadline has passed this value is the answer and no read
    // is made.
    InteractionGraphProjection projection = InteractionGraphProjection::incomplete();
    if (std::chrono::steady_clock::now() < deadline) {
      // The shared thread is handed over when there is one; otherwise the call gets the thread id.
      if (share.thread != nullptr) {
        auto projecting = project(service, runtime, *share.thread, *node, response.navigation_contexts(), deadline);
        projection = co_await std::move(projecting);
      } else {
        auto projecting = project(service, runtime, thread_id, *node, response.navigation_contexts(), deadline);
        projection = co_await std::move(projecting);
      }
    }
    // The graph itself may have been read in full, but the navigation contexts passed to it were
    // lacking.
    if (input_incomplete) projection.complete = false;
    response.interaction_graph = json::SharedValue(json::to_value(projection));
  }

  if (tells_inputs && response.completion_output) {
    // The output is copied, the copy's root layer is changed in place, and the copy becomes a new
    // shared value, so other holders of the old one see no change. The lookup finds an existing
    // member and the node is set, since tells_inputs was derived from both.
    nlohmann::json output = response.completion_output->value();
    ProductResult<void> told;
    if (presenting) {
      auto telling =
          project_layer_input_availability(service, runtime, *share.thread, *presenting, output["rootLayer"], deadline);
      told = co_await std::move(telling);
    } else {
      auto telling =
          project_layer_input_availability(service, runtime, thread_id, *node, output["rootLayer"], deadline);
      told = co_await std::move(telling);
    }
    // Fails the projection, unlike the graph input reads above, which degrade the answer.
    if (!told) co_return std::unexpected(std::move(told.error()));
    response.completion_output = json::SharedValue(std::move(output));
  }
  co_return response;
}

// The graph server sets up a bound interaction's completion (its state,
// authority and first outbox event) at the first control read that finds
// it missing: an imported turn that failed has none, and an older store
// may lack others. The set-ups of one list, side by side, would take their
// outbox sequences in whatever order the reads arrive; made here one after
// another in the list's order, before any projection reads, they number
// alike on every read of the same stored state. An accepted interaction
// has its completion, so a list of accepted messages asks nothing, and
// one answered for once is not asked again; a set-up that fails or misses
// the deadline is left to the projection, which degrades as its own read
// would.
async::Awaitable<void> read_projections_set_up(const runtime::RuntimeClient& runtime,
                                               const std::vector<Interaction>& interactions,
                                               ProjectionDeadline deadline) {
  for (const auto& interaction : interactions) {
    if (!interaction.graph_node_id || interaction.completion_status == RunStatus::accepted) continue;
    const std::int64_t node = *interaction.graph_node_id;
    // Skips a node that was already answered for, so later lists on the same runtime client spare
    // the read.
    if (runtime.known_completions->contains(node)) continue;
    // The interaction's input: the read that a projection of an imported
    // turn makes first, and a small one.
    auto reading = runtime::interaction_input_within(runtime, read_projections_node(node), deadline);
    const auto read = co_await std::move(reading);
    // Remembered after a successful reply alone, so a node that failed or came late is asked again
    // by the next list.
    if (read && *read) runtime.known_completions->add(node);
  }
}

// Each projection's lines, in the list's order, up to `end`.
void read_projections_write_lines(std::vector<std::vector<std::string>>& lines, std::size_t begin, std::size_t end) {
  for (std::size_t index = begin; index < end; ++index) {
    for (const auto& line : lines[index]) read_projections_line(line);
    // Emptied after writing, so a second pass over the same range writes nothing twice.
    lines[index].clear();
  }
}

}  // namespace

// Projects one interaction outside a list. The empty share means that diagnostic lines are written
// at once and that later steps get the thread's id instead of a record.
ProjectionTask<InteractionResponse> project_interaction(Interaction interaction, ProjectionDeadline deadline,
                                                        ReadSources sources, bool imported, bool stale,
                                                        bool include_run_node) {
  const InteractionId id = interaction.id;
  // Tested before the store is asked, so an id of 0 or below is refused as invalid input.
  if (id.value <= 0)
    co_return std::unexpected(ProductError::invalid_input("interaction id must be a positive integer"));
  std::vector<InteractionId> bound;
  // Zero or one entry; with none the prepared-node statement is not run.
  if (interaction.graph_node_id) bound.push_back(id);
  VOSTREK_CO_TRY(facts, read_projections_stored(sources.product, {id}, std::move(bound), include_run_node));
  auto projecting = project_stored(std::move(interaction), read_projections_part(*facts, id), deadline, sources,
                                   imported, stale, ListShare{});
  co_return co_await std::move(projecting);
}

// Projects the interactions in their order and answers for the whole list or with one error. The
// facts are read in one transaction, missing completions are set up, then the projections run, at
// first singly and later side by side. The thread must stay alive until the list is done, because
// the projections keep a pointer to it.
ProjectionTask<std::vector<InteractionResponse>> project_interaction_list(const Thread& thread,
                                                                          std::vector<Interaction> interactions,
                                                                          const std::set<InteractionId>& stale,
                                                                          ProjectionDeadline deadline,
                                                                          ReadSources sources, bool include_run_node) {
  using Answer = ProductResult<InteractionResponse>;
  const bool imported = thread.imported;
  std::vector<InteractionId> ids;
  std::vector<InteractionId> bound;
  ids.reserve(interactions.size());
  for (const auto& interaction : interactions) {
    // One bad id refuses the whole list before any read is made.
    if (interaction.id.value <= 0)
      co_return std::unexpected(ProductError::invalid_input("interaction id must be a positive integer"));
    ids.push_back(interaction.id);
    if (interaction.graph_node_id) bound.push_back(interaction.id);
  }
  std::vector<InteractionResponse> responses;
  // Returns ahead of the store read, so an empty list costs nothing.
  if (interactions.empty()) co_return responses;
  VOSTREK_CO_TRY(facts, read_projections_stored(sources.product, std::move(ids), bound, include_run_node));
  if (sources.runtime != nullptr) {
    auto setting_up = read_projections_set_up(*sources.runtime, interactions, deadline);
    co_await std::move(setting_up);
  }

  // Sized once and not resized afterwards, so the pointers handed to the projections stay valid
  // while they run.
  std::vector<std::vector<std::string>> lines(interactions.size());
  // May be called once for each index: it moves the interaction out of the list and takes its
  // stored facts. The captured locals belong to this frame, which waits until the projections have
  // ended.
  auto project_at = [&](std::size_t index) {
    Interaction& interaction = interactions[index];
    const bool is_stale = !stale.empty() && stale.contains(interaction.id);
    StoredInteraction part = read_projections_part(*facts, interaction.id);
    const ListShare share{.thread = &thread, .lines = &lines[index]};
    return project_stored(std::move(interaction), std::move(part), deadline, sources, imported, is_stale, share);
  };

  // The first interaction with a graph node goes alone: a graph server that
  // does not answer holds that one request until the deadline, and the
  // rest then take their fallback without a call. After it the graph reads
  // of up to eight interactions wait on the graph server together, each
  // answer kept in its place and the lines written in the list's order.
  std::size_t alone = 0;
  while (alone < interactions.size() && !interactions[alone].graph_node_id) ++alone;
  // Takes in the first bound interaction itself. In a list of 12 with the first graph node at
  // index 2, three go one by one and nine are left; with no graph node at all, all 12 go one by
  // one.
  alone = std::min(alone + 1, interactions.size());
  responses.reserve(interactions.size());
  for (std::size_t index = 0; index < alone; ++index) {
    auto projecting = project_at(index);
    auto projected = co_await std::move(projecting);
    // Written before the failure test, so the lines of a failed projection still appear.
    read_projections_write_lines(lines, index, index + 1);
    if (!projected) co_return std::unexpected(std::move(projected.error()));
    responses.push_back(std::move(*projected));
  }
  if (alone == interactions.size()) co_return responses;
  // Turns a position among the remaining ones into a list index: with three done, offset 0 is
  // index 3.
  auto project_later = [&](std::size_t offset) { return project_at(alone + offset); };
  // Tells the bounded run which answers count as failures.
  auto failed = [](const Answer& answer) { return !answer.has_value(); };
  auto running =
      async::bounded_in_order<Answer>(interactions.size() - alone, read_projections_width, project_later, failed);
  auto places = co_await std::move(running);
  for (std::size_t offset = 0; offset < places.size(); ++offset) {
    auto& place = places[offset];
    // Nothing after the first failure was started, or it is dropped as a
    // loop would never have run it.
    if (!place) break;
    read_projections_write_lines(lines, alone + offset, alone + offset + 1);
    // The first failure in list order is the answer, and the responses gathered so far are
    // dropped.
    if (!*place) co_return std::unexpected(std::move(place->error()));
    responses.push_back(std::move(**place));
  }
  co_return responses;
}

// Builds one response for each invocation, in order. The product's own facts come from the store,
// and a failure there fails the list. Graph metadata can then add the presenting layer and the
// reusable mark; when it is late, fails or does not match, the response stays as the product has
// it.
ProjectionTask<std::vector<ActionInvocationResponse>> project_action_invocations(
    std::vector<ActionInvocation> invocations, std::span<const InvocationCandidate>, ReadSources sources) {
  // Started once before the loop, so all invocations share it and a long list does not lengthen
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + read_projections_list_time;
  const ProductService& service = sources.product;
  std::vector<ActionInvocationResponse> responses;
  responses.reserve(invocations.size());
  for (auto& invocation : invocations) {
    // These values are copied because the record is moved into its response below, and the graph
    // comparison still needs them.
    const InteractionId result{invocation.result_interaction_id};
    const InteractionId source{invocation.source_interaction_id};
    const std::string key = invocation.invocation_key;
    const std::int64_t action_id = invocation.action_id;
    const bool durable = invocation.durable;
    const bool agent_invoked = invocation.agent_invoked;
    auto response = ActionInvocationResponse::from(std::move(invocation));

    VOSTREK_CO_TRY(recoverable,
                   storage::sqlite::node_runs::user_invocation_preparation_recoverable(service.store(), result),
                   ProductError::from);
    response.preparation_recoverable = *recoverable;
    // The child providers are asked about agent-invoked results alone; the others keep the
    // response's own value.
    if (agent_invoked) response.provider_running = sources.providers.runs(result);
    VOSTREK_CO_TRY(rejected, user_invocation_preparation_rejected(service, result));
    response.preparation_rejected = *rejected;
    VOSTREK_CO_TRY(presented, invocation_presentation(service, result));
    if (*presented) response.presenting_layer_id = **presented;

    // The graph is asked when the invocation is durable and a runtime is set, and then both ends
    // must be bound to graph nodes for the comparison to be possible.
    if (durable && sources.runtime != nullptr) {
      VOSTREK_CO_TRY(source_interaction, get_interaction(service, source));
      VOSTREK_CO_TRY(result_interaction, get_interaction(service, result));
      if (source_interaction->graph_node_id && result_interaction->graph_node_id) {
        auto asking = runtime::interaction_metadata_within(
            *sources.runtime, read_projections_node(*result_interaction->graph_node_id), deadline);
        auto metadata = co_await std::move(asking);
        if (metadata && *metadata && (*metadata)->durable_invocation) {
          const graph::GraphInvocation& graph_invocation = *(*metadata)->durable_invocation;
          // Source, child, action and key must all be the same before anything is taken over. A
          // result node that carries the record of another invocation adds nothing.
          if (graph_invocation.source_completion_id.value() == *source_interaction->graph_node_id &&
              graph_invocation.child_interaction_node_id.value() == *result_interaction->graph_node_id &&
              graph_invocation.source_action_id.value() == action_id && graph_invocation.invocation_key == key) {
            // The product's presenting layer wins and the snapshot fills a gap. A layer of 0 is
            // taken, -1 is not.
            if (!response.presenting_layer_id) {
              const auto layer = read_projections_integer(graph_invocation.action_snapshot, "presentingLayerId");
              if (layer && *layer >= 0) response.presenting_layer_id = *layer;
            }
            const auto& snapshot = graph_invocation.action_snapshot;
            // A missing or non-boolean member leaves the mark as it was instead of reading as
            // false.
            if (snapshot.is_object() && snapshot.contains("reusable") && snapshot["reusable"].is_boolean()) {
              response.reusable = snapshot["reusable"].get<bool>();
            }
          }
        }
      }
    }
    responses.push_back(std::move(response));
  }
  co_return responses;
}

// Starts from the product's invocations and adds what the graph's inventory alone knows: first
// invocations without a counting product record, then used-up actions without a record. Trouble
// with the inventory is not an error; the product's records are returned with the inventory marked
// unavailable.
ProjectionTask<LocalInvocations> project_local_invocations(std::vector<ActionInvocation> invocations,
                                                           std::span<const InvocationCandidate> candidates,
                                                           ReadSources sources) {
  VOSTREK_CO_TRY(projected, project_action_invocations(std::move(invocations), candidates, sources));
  LocalInvocations local{.invocations = std::move(*projected), .inventory_available = true};
  // With no candidates there is nothing to ask, which counts as available and not as a failed
  // inventory.
  if (candidates.empty()) co_return local;
  if (sources.runtime == nullptr) {
    local.inventory_available = false;
    co_return local;
  }
  std::vector<graph::NodeId> roots;
  roots.reserve(candidates.size());
  for (const auto& candidate : candidates) roots.push_back(read_projections_node(candidate.graph_node_id));
  auto reading = runtime::local_invocation_inventory_within(*sources.runtime, std::move(roots), projection_deadline());
  auto read = co_await std::move(reading);
  if (!read || !*read) {
    local.inventory_available = false;
    co_return local;
  }
  const graph::ConversationGraphSnapshot& inventory = **read;
  // One inconsistent snapshot rejects the whole inventory, so no records are added from a reply
  // that is partly wrong.
  if (!std::ranges::all_of(inventory.invocations, read_projections_snapshot_consistent)) {
    local.inventory_available = false;
    co_return local;
  }
  // Translates a graph node to the candidate bound to it, or null when the node is not among them.
  // The pointer leads into the caller's span, and the first match wins.
  auto local_of = [&candidates](std::int64_t graph_node) -> const InvocationCandidate* {
    const auto found = std::ranges::find_if(candidates, [graph_node](const InvocationCandidate& candidate) {
      return candidate.graph_node_id == graph_node;
    });
    return found == candidates.end() ? nullptr : &*found;
  };
  // Refers to the list being added to, so both searches below also see the records that earlier
  // rounds pushed.
  auto& records = local.invocations;

  for (const auto& snapshot : inventory.invocations) {
    const auto& invocation = snapshot.invocation;
    const InvocationCandidate* source = local_of(invocation.source_completion_id.value());
    // The invocation started from a node outside the candidates, so there is no product
    // interaction to attach it to.
    if (source == nullptr) continue;
    // Source, action and key together identify an invocation. A record added below is durable and
    // so counts, which means that a second snapshot with the same three values adds nothing.
    const bool known = std::ranges::any_of(records, [&](const ActionInvocationResponse& record) {
      return record.source_interaction_id == source->interaction_id.value &&
             record.action_id == invocation.source_action_id.value() &&
             record.invocation_key == invocation.invocation_key && read_projections_counts(record);
    });
    if (known) continue;
    ActionInvocationResponse record;
    // The optional is taken over whole: a snapshot without a presenting layer leaves the record
    // without one.
    record.presenting_layer_id = read_projections_integer(invocation.action_snapshot, "presentingLayerId");
    record.durable = true;
    if (invocation.action_snapshot.is_object() && invocation.action_snapshot.contains("reusable") &&
        invocation.action_snapshot["reusable"].is_boolean()) {
      record.reusable = invocation.action_snapshot["reusable"].get<bool>();
    }
    record.invocation_key = invocation.invocation_key;
    record.source_interaction_id = source->interaction_id.value;
    record.action_id = invocation.source_action_id.value();
    const InvocationCandidate* child = local_of(invocation.child_interaction_node_id.value());
    // The result is linked when the child is a candidate of the same thread; a child in another
    // thread or outside the candidates leaves the field at its default.
    if (child != nullptr && child->thread_id == source->thread_id)
      record.result_interaction_id = child->interaction_id.value;
    record.graph_only = true;
    // Keeps a copy of the snapshot, so the record does not depend on the inventory, which ends
    // with this call.
    record.native_invocation = snapshot;
    record.result_completion_status = read_projections_status_of(invocation.state);
    // The activator is tested for presence first; a snapshot without one reads as not
    // agent-invoked.
    record.agent_invoked = invocation.action_snapshot.is_object() && invocation.action_snapshot.contains("activator") &&
                           invocation.action_snapshot["activator"] == "agent";
    records.push_back(std::move(record));
  }

  // Absent when the inventory tells nothing about exhausted actions, and then this pass is
  // skipped.
  if (inventory.exhausted_action_sources) {
    for (const auto& closure : inventory.closures) {
      // A closure can be empty, and such a place holds no layers to search.
      if (!closure) continue;
      const InvocationCandidate* holder = local_of(closure->node_id.value());
      if (holder == nullptr) continue;
      for (const auto& pair : *inventory.exhausted_action_sources) {
        // Looks for the action alone, whatever its source or key, since any counting record
        // already shows it as used. A record whose preparation was rejected does not count, so the
        // action can still get an entry here.
        const bool known = std::ranges::any_of(records, [&](const ActionInvocationResponse& record) {
          return record.action_id == pair.action_id.value() && !record.preparation_rejected &&
                 read_projections_counts(record);
        });
        if (known) continue;
        // The pair names the node its action starts from; the entry goes to an interaction whose
        // closure contains that node in one of its layers.
        const bool held = std::ranges::any_of(closure->layers, [&](const graph::ResolvedLayer& layer) {
          return std::ranges::any_of(layer.nodes,
                                     [&](const graph::GraphNode& node) { return node.id == pair.source_node_id; });
        });
        if (!held) continue;
        ActionInvocationResponse record;
        record.durable = true;
        record.reusable = false;
        record.invocation_key = "";
        record.source_interaction_id = holder->interaction_id.value;
        record.action_id = pair.action_id.value();
        record.graph_only = true;
        // Marks an entry that says the action is taken and nothing more: it has no result
        // interaction and no snapshot, and its status is "unavailable".
        record.occupancy_only = true;
        record.result_completion_status = "unavailable";
        records.push_back(std::move(record));
      }
    }
  }
  co_return local;
}

// Joins four sources for each imported invocation: its record, the thread's imported turns, the
// graph's presentations and the stored asset contents. The store reads must succeed, while a
// missing runtime or a failed presentation read just leaves out the graph ids. The entries keep
// the order of the records.
ProjectionTask<std::vector<ImportedInvocationHistoryResponse>> project_imported_invocation_history(ReadSources sources,
                                                                                                   ThreadId thread_id) {
  using History = std::vector<ImportedInvocationHistoryResponse>;
  const ProductService& service = sources.product;
  VOSTREK_CO_TRY(records, imported_invocation_export_records(service, thread_id));
  // Most work hangs on there being records, so without them the turns, the graph and the asset
  // contents are not read.
  if (records->empty()) co_return History{};
  VOSTREK_CO_TRY(turns, imported_turn_export_records(service, thread_id));

  // Stays empty without a runtime or a timely reply, and then no record finds a presentation
  // below.
  std::vector<nlohmann::json> presentations;
  if (sources.runtime != nullptr) {
    auto presenting = runtime::imported_invocation_presentations_within(
        *sources.runtime, graph::ThreadId::unchecked(thread_id), projection_deadline());
    auto presented = co_await std::move(presenting);
    if (presented && *presented) presentations = std::move(**presented);
  }
  VOSTREK_CO_TRY(contents, imported_invocation_asset_contents(service, thread_id));

  History history;
  history.reserve(records->size());
  for (auto& record : *records) {
    ImportedInvocationHistoryResponse entry{.inert = true, .thread_id = thread_id};
    // The replies are plain JSON, so the shape is tested before the invocation id is compared as
    // text.
    const auto presentation = std::ranges::find_if(presentations, [&record](const nlohmann::json& value) {
      return value.is_object() && value.contains("invocationId") && value["invocationId"].is_string() &&
             value["invocationId"].get<std::string>() == record.id;
    });
    const auto source_turn = std::ranges::find_if(*turns, [&record](const storage::ImportedTurnExportRecord& turn) {
      return turn.source_completion.interaction_node_id == record.source.interaction_node_id;
    });
    // Becomes true when the product and the graph agree on the source: the interaction of the
    // source turn must be bound to the node the presentation names. If the presentation says 42
    // and the interaction is bound to 43, the graph ids are left out.
    bool presented = false;
    if (presentation != presentations.end() && source_turn != turns->end()) {
      const auto source_node = read_projections_integer(*presentation, "sourceInteractionNodeId");
      if (source_node) {
        VOSTREK_CO_TRY(interaction, get_interaction(service, InteractionId{source_turn->product_interaction_id}));
        presented = interaction->graph_node_id == *source_node;
      }
    }
    if (record.result_turn_id) {
      const auto result = std::ranges::find_if(*turns, [&record](const storage::ImportedTurnExportRecord& turn) {
        return turn.source_turn_id == *record.result_turn_id;
      });
      // A result turn that is not among the imported turns leaves the result interaction empty.
      if (result != turns->end()) entry.result_interaction_id = result->product_interaction_id;
    }
    std::unordered_set<std::string> pins;
    // The record is searched as JSON, so a digest counts wherever in the record it stands.
    read_projections_collect_pins(json::to_value(record), pins);
    if (!pins.empty()) {
      for (const auto& content : *contents) {
        // Copied and not moved, since a later record may pin the same content.
        if (pins.contains(content.digest_sha256)) entry.visual_asset_contents.push_back(content);
      }
    }
    // The source interaction and the presentation's three ids go in together or not at all. Both
    // iterators are valid here, because the agreement above was tested with both found.
    if (presented) {
      entry.source_interaction_id = source_turn->product_interaction_id;
      entry.source_node_id = read_projections_integer(*presentation, "sourceNodeId");
      entry.source_action_id = read_projections_integer(*presentation, "sourceActionId");
      entry.presenting_layer_id = read_projections_integer(*presentation, "presentingLayerId");
    }
    // Needs the turn alone, so the source turn is shown even when the graph has no matching
    // presentation. Its values are copied, as several records can come from one turn.
    if (source_turn != turns->end()) {
      entry.source_turn = ImportedInvocationSourceTurnResponse{.id = source_turn->product_interaction_id,
                                                               .sequence = source_turn->source_completion.sequence,
                                                               .interaction_node_id = record.source.interaction_node_id,
                                                               .completion = source_turn->source_completion.completion};
    }
    // Moved last, because the lookups and the source turn above still read from the record.
    entry.record = std::move(record);
    history.push_back(std::move(entry));
  }
  co_return history;
}

}  // namespace vostrek::app_server::product
