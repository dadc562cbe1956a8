/*
 * Writes into a layer's JSON, for its input actions, whether each can take an answer now. It first
 * asks the graph server for the live answers of the layer; where those settle an action, they
 * decide, and otherwise the action's own state at this occurrence is requested. The results go in
 * place into `liveInput` and `inputCanAcceptAnswer`, and other members stay as they were. Graph
 * failures are turned into closed actions, whereas a failed read of the thread or of the active
 * attempt is returned as an error. The two public functions differ in whether the thread and
 * message are looked up or supplied by the caller.
 */
#include "app_server/product/composer/layer_input_availability.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/product/composer/live_answer_checks.h"
#include "app_server/product/threads/thread_detail.h"
#include "app_server/runtime/graph/control_reads.h"
#include "support/json/value.h"

namespace vostrek::app_server::product {

namespace {

constexpr std::string_view root_only_code = "live_answer_root_only";

// An id member that is an integer of the signed 64-bit range.
std::optional<std::int64_t> layer_integer(const nlohmann::json& value) {
  // The unsigned case must come first, because the library's is_number_integer is true for
  // unsigned numbers as well. 9223372036854775807 passes, and one more gives none instead of
  // wrapping to a negative id.
  if (value.is_number_unsigned()) {
    const auto raw = value.get<std::uint64_t>();
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(raw);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Being an object is part of the test, which lets the main loop assign members to whatever passes
// it.
bool is_input(const nlohmann::json& action) {
  if (!action.is_object()) return false;
  const auto kind = action.find("kind");
  return kind != action.end() && kind->is_string() && kind->get_ref<const std::string&>() == "input";
}

// The id sits one level down: {"layer": {"id": 5}} gives 5, and a missing or non-integer id gives
// none.
std::optional<std::int64_t> layer_id_of(const nlohmann::json& layer) {
  const auto head = layer.find("layer");
  if (head == layer.end() || !head->is_object()) return std::nullopt;
  const auto id = head->find("id");
  if (id == head->end()) return std::nullopt;
  return layer_integer(*id);
}

std::optional<std::int64_t> action_id_of(const nlohmann::json& action) {
  const auto id = action.find("id");
  if (id == action.end()) return std::nullopt;
  return layer_integer(*id);
}

// Only a refusal sent by the remote side with exactly this code counts. The path is tested before
// it is read, so a body of another form yields false instead of throwing.
bool is_root_only_refusal(const runtime::RuntimeError& error) {
  if (!error.remote_status()) return false;
  const nlohmann::json* body = error.remote_body();
  if (body == nullptr) return false;
  const nlohmann::json::json_pointer code_at("/error/code");
  return body->contains(code_at) && body->at(code_at).is_string() &&
         body->at(code_at).get_ref<const std::string&>() == root_only_code;
}

// This short form has no attempt, epoch or revision, since without a presentation there is nothing
// to take them from.
nlohmann::json reduced_live_input() {
  return nlohmann::json{{"eligible", false}, {"receipt", nullptr}, {"unavailable", true}};
}

// What the live answers of the layer say, when they were asked.
enum class LiveState { none, presented, unavailable };

// The layer's input actions told, given the thread and the message of the
// presenting node (none when the thread holds no such message).
async::Awaitable<ProductResult<void>> told_layer_input_availability(
    const ProductService& service, const runtime::RuntimeClient* runtime, const Thread& thread,
    const Interaction* interaction, std::int64_t presenting_interaction_node_id, nlohmann::json& layer,
    std::chrono::steady_clock::time_point deadline) {
  // The iterator is dereferenced below without a check: both callers have made sure that the layer
  // has an actions array with at least one input in it. The layer must stay alive and its member
  // list unchanged while this coroutine is suspended.
  const auto actions = layer.find("actions");
  const ThreadId thread_id = thread.id;
  const bool imported = thread.imported;
  const std::optional<std::int64_t> layer_id = layer_id_of(layer);

  // `none` stands both for not having asked and for the root-only refusal; in either case the
  // actions are judged one by one further down.
  LiveState live = LiveState::none;
  std::optional<graph::LiveAnswerPresentation> presentation;
  // Live answers are asked for only when the message is known and has an attempt, and not for an
  // imported thread.
  if (runtime != nullptr && interaction != nullptr && layer_id && !imported && interaction->latest_attempt) {
    auto asking =
        runtime::live_answer_presentation_within(*runtime, graph::NodeId::unchecked(presenting_interaction_node_id),
                                                 graph::LayerId::unchecked(*layer_id), deadline);
    auto answer = co_await std::move(asking);
    // An empty answer is treated as unavailable, not as "no live answers". Among errors, only the
    // root-only refusal leaves the state at `none`; any other, such as a failed request, closes
    // the layer's input actions.
    if (!answer) {
      live = LiveState::unavailable;
    } else if (*answer) {
      live = LiveState::presented;
      presentation = std::move(**answer);
    } else if (!is_root_only_refusal(answer->error())) {
      live = LiveState::unavailable;
    }
  }

  std::optional<std::int64_t> authority_attempt;
  if (presentation && interaction != nullptr) {
    // The presentation's epoch is matched with an attempt of this message. Finding none is a valid
    // result that later closes the open actions, while a failed lookup ends the call before any
    // action has been changed.
    auto active = co_await live_answers::active_attempt(service, *interaction, presentation->page.authority_epoch);
    if (!active) co_return std::unexpected(std::move(active.error()));
    authority_attempt = *active;
  }

  std::optional<graph::ProjectId> project;
  if (thread.project_id) project = graph::ProjectId::unchecked(*thread.project_id);
  for (auto& action : *actions) {
    if (!is_input(action)) continue;
    // With the live state unknown, the action is closed without trying the per-action request,
    // which could otherwise report it as editable.
    if (live == LiveState::unavailable) {
      action["liveInput"] = reduced_live_input();
      action["inputCanAcceptAnswer"] = false;
      continue;
    }
    const std::optional<std::int64_t> action_id = action_id_of(action);
    if (presentation && interaction != nullptr) {
      const graph::LiveAnswer* receipt = nullptr;
      if (action_id) {
        for (const auto& given : presentation->receipts) {
          if (given.occurrence.action_id.value() == *action_id) {
            receipt = &given;
            break;
          }
        }
      }
      const auto& page = presentation->page;
      // An action is open only if the page currently stands at this very layer and lists the
      // action as eligible. With the page at layer 8, an eligible action shown in layer 5 is not
      // open.
      const bool open = action_id && layer_id && page.current.current_layer_id &&
                        page.current.current_layer_id->value() == *layer_id &&
                        std::ranges::any_of(page.eligible_action_ids,
                                            [&](graph::ActionId eligible) { return eligible.value() == *action_id; });
      // An action that is neither open nor answered falls through to the per-action request, even
      // though a presentation exists.
      if (open || receipt != nullptr) {
        const bool held = authority_attempt.has_value();
        nlohmann::json attempt = nullptr;
        // The attempt named in the receipt wins over the active one, since the answer was given
        // under it; without either the member is null.
        if (receipt != nullptr) {
          attempt = receipt->attempt_id;
        } else if (held) {
          attempt = *authority_attempt;
        }
        // Open with an active attempt gives eligible true and unavailable false; open without one
        // gives the reverse. An action that has only a receipt gets false for both, so it shows
        // its answer but accepts no new one.
        action["liveInput"] = nlohmann::json{{"attemptId", std::move(attempt)},
                                             {"authorityEpoch", page.authority_epoch},
                                             {"currentRevision", page.current.head_revision},
                                             {"eligible", open && held},
                                             {"receipt", receipt != nullptr ? json::to_value(*receipt) : nullptr},
                                             {"unavailable", open && !held}};
        action["inputCanAcceptAnswer"] = open && held;
        continue;
      }
    }
    bool editable = false;
    // An occurrence is built only from ids of at least 1. An action with a missing or zero id is
    // therefore marked as not accepting, with no request sent.
    if (presenting_interaction_node_id > 0 && layer_id && *layer_id >= 1 && action_id && *action_id >= 1 &&
        runtime != nullptr && !imported) {
      const graph::PresentingInputOccurrence occurrence{graph::NodeId::unchecked(presenting_interaction_node_id),
                                                        graph::LayerId::unchecked(*layer_id),
                                                        graph::ActionId::unchecked(*action_id)};
      auto asking = runtime::canonical_input_action_consumer_state_within(
          *runtime, project, graph::ThreadId::unchecked(thread_id), occurrence, deadline);
      auto state = co_await std::move(asking);
      // A failed request and an empty answer both count as not editable, so trouble with one
      // action does not fail the layer.
      editable = state && *state && (*state)->editable;
    }
    // This path tells no live state, whatever the layer held before.
    action.erase("liveInput");
    action["inputCanAcceptAnswer"] = editable;
  }
  co_return ProductResult<void>();
}

}  // namespace

// Tolerates any JSON: a value that is not an object, or has no actions array, gives false.
bool layer_has_input_actions(const nlohmann::json& layer) {
  if (!layer.is_object()) return false;
  const auto actions = layer.find("actions");
  return actions != layer.end() && actions->is_array() && std::ranges::any_of(*actions, is_input);
}

async::Awaitable<ProductResult<void>> project_layer_input_availability(const ProductService& service,
                                                                       const runtime::RuntimeClient* runtime,
                                                                       ThreadId thread_id,
                                                                       std::int64_t presenting_interaction_node_id,
                                                                       nlohmann::json& layer,
                                                                       std::chrono::steady_clock::time_point deadline) {
  // Testing the layer first spares the thread read when there is nothing to write.
  if (!layer_has_input_actions(layer)) co_return ProductResult<void>();
  auto detail = co_await get_thread(service, thread_id);
  if (!detail) co_return std::unexpected(std::move(detail.error()));
  // The pointer may stay null when no message of the thread has this node. The live request is
  // then skipped, but the per-action one still runs. Otherwise it points into `detail`, which this
  // frame keeps until the inner coroutine has finished.
  const Interaction* interaction = nullptr;
  for (const auto& candidate : detail->interactions) {
    if (candidate.graph_node_id == presenting_interaction_node_id) {
      interaction = &candidate;
      break;
    }
  }
  auto telling = told_layer_input_availability(service, runtime, detail->thread, interaction,
                                               presenting_interaction_node_id, layer, deadline);
  co_return co_await std::move(telling);
}

async::Awaitable<ProductResult<void>> project_layer_input_availability(
    const ProductService& service, const runtime::RuntimeClient* runtime, const Thread& thread,
    const Interaction& presenting, nlohmann::json& layer, std::chrono::steady_clock::time_point deadline) {
  // A message without a graph node cannot present an occurrence, so the layer is returned as it
  // came, with neither member written.
  if (!layer_has_input_actions(layer) || !presenting.graph_node_id) co_return ProductResult<void>();
  // The thread, message and layer are passed on by reference, so the caller must keep all three
  // alive until the awaitable completes.
  auto telling =
      told_layer_input_availability(service, runtime, thread, &presenting, *presenting.graph_node_id, layer, deadline);
  co_return co_await std::move(telling);
}

}  // namespace vostrek::app_server::product
