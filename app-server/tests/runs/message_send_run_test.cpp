// A message sent through the run road's send and carried to its end: the
// real graph server, the scripted harness whose agent authors and submits
// its answer, and the executor, all over a fresh product file.
#include "app_server/runs/message_send.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_server/api/error.h"
#include "app_server/product/composer/input_drafts.h"
#include "app_server/runs/execution_service.h"
#include "app_server/runs/run_capacity.h"
#include "fixtures/run_fixture.h"

namespace message_send_run_test {

namespace runs = vostrek::app_server::runs;
namespace product = vostrek::app_server::product;
namespace graph = vostrek::graph;
using vostrek::app_server::run_fixture::Json;
using vostrek::app_server::run_fixture::harness_answers::output;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::SeenRequest;
namespace harness_routes = vostrek::testing::harness_routes;

class SendRun : public vostrek::app_server::run_fixture::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    if (HasFatalFailure()) return;
    // The thread's first message, which every thread read expects.
    interaction(thread_id, 0, "accepted");
  }
  runs::RunStart send_start() {
    runs::RunStart start;
    start.road = road;
    start.capacity = std::make_shared<const runs::RunCapacity>(capacity);
    start.execution = std::make_shared<const runs::InteractionExecutionService>(execution());
    return start;
  }
  // The agent answers; the harness answers the graph server's output.
  void agent_answers() {
    harness.on_held(harness_routes::complete, [this](const SeenRequest& seen) {
      auto agent = handed(seen);
      if (!agent || !author_answer(*agent) || !submit(*agent)) return ScriptedAnswer::json(500, "{}");
      return output(graph_output(agent->node).dump());
    });
  }
  // Runs the work the send left behind until the message is `status`.
  bool settled(std::int64_t id, std::string_view status) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    io.restart();
    while (std::chrono::steady_clock::now() < until) {
      if (row(id).starts_with(std::string(status) + "|")) return true;
      io.run_one_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST_F(SendRun, WithoutAModelSelectionTheRunIsNeitherAdmittedNorGivenAnAttempt) {
  agent_answers();
  runs::MessageSend request;
  request.text = "draw the modules";
  auto sent = await(runs::send_message(send_start(), {}, thread_id, std::move(request)));
  ASSERT_TRUE(sent) << sent.error().display();
  const auto id = sent->id.value;
  ASSERT_TRUE(settled(id, "accepted")) << row(id);
  EXPECT_TRUE(attempts(id).empty());
  EXPECT_TRUE(harness.requests(harness_routes::admit).empty());
  EXPECT_EQ(harness.requests(harness_routes::complete).size(), 1U);
}

// The send as the desktop sends it, with a selection required of every run
// that may not go without one: each case on a thread of its own, its answer
// read while its harness call is held (so the run is "running"), its rows
// once the run has ended.
class SendRoads : public SendRun {
 protected:
  void SetUp() override {
    SendRun::SetUp();
    if (HasFatalFailure()) return;
    service.emplace(*store, true);
    road.product = std::make_shared<const product::ProductService>(*service);
    harness.on(harness_routes::admit, &admission);
    harness.on_held(harness_routes::complete, [this](const SeenRequest& seen) { return held_answer(seen); });
    selection = seed_model();
    ASSERT_TRUE(selection);
  }
  void TearDown() override {
    open_gate();
    SendRun::TearDown();
  }

  // The agent waits at the gate, then authors its answer (with a question
  // on its node when one is asked for) and submits it.
  ScriptedAnswer held_answer(const SeenRequest& seen) {
    {
      std::unique_lock lock(gate_mutex);
      gate_changed.wait_for(lock, std::chrono::seconds(60), [this] { return gate_open; });
    }
    auto agent = handed(seen);
    if (!agent) return ScriptedAnswer::json(400, "{}");
    const bool authored = ask_next.exchange(false) ? author_question(*agent) : author_reply(*agent);
    if (!authored || !submit(*agent)) return ScriptedAnswer::json(500, "{}");
    return output(graph_output(agent->node).dump());
  }
  // An answer shown in a layer the root action opens; after a question,
  // also the navigate action from its node (attached to the run by the
  // committed answer) to that layer, which the graph requires of such a run.
  bool author_reply(const Handed& agent) {
    const auto shown = author_shown(agent, "reply");
    if (!shown) return false;
    if (!asked) return true;
    return !author(agent, "/api/graph/actions",
                   {{"clientKey", "follow"},
                    {"sourceNodeId", asked_node},
                    {"sourceLayerId", asked->presenting_layer_id.value()},
                    {"kind", "navigate"},
                    {"relation", "expand"},
                    {"label", "Follow"},
                    {"targetLayerId", shown->layer}})
                .is_null();
  }
  // A node in a layer the root action opens, with a single-select question
  // on it: the occurrence a composer answer is committed at.
  bool author_question(const Handed& agent) {
    const auto shown = author_shown(agent, "ask");
    if (!shown) return false;
    const Json question = author(agent, "/api/graph/actions",
                                 {{"clientKey", "pick"},
                                  {"sourceNodeId", shown->node},
                                  {"sourceLayerId", shown->layer},
                                  {"kind", "input"},
                                  {"label", "Pick"},
                                  {"control", "single_select"},
                                  {"prompt", "Pick one"},
                                  {"options", {{{"key", "a"}, {"label", "A"}}, {{"key", "b"}, {"label", "B"}}}}});
    if (question.is_null()) return false;
    asked_node = shown->node;
    asked = graph::PresentingInputOccurrence{
        .presenting_interaction_node_id = graph::NodeId::unchecked(agent.node),
        .presenting_layer_id = graph::LayerId::unchecked(shown->layer),
        .action_id = graph::ActionId::unchecked(question.at("action").at("id").get<std::int64_t>())};
    return true;
  }
  void close_gate() {
    std::lock_guard lock(gate_mutex);
    gate_open = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(gate_mutex);
      gate_open = true;
    }
    gate_changed.notify_all();
  }

  // A thread whose first row never ran, so it says nothing of the route.
  std::int64_t conversation() {
    const auto made = thread("t", "harness_configuration_name,permission_profile_id", "'codex-main','ask'");
    interaction(made, 0, "stopped", "completion_error", "'Stopped before it started.'");
    return made;
  }
  // An accepted earlier message of the thread, with the seeded selection
  // or without one.
  void earlier(std::int64_t thread, std::int64_t sequence, bool selected) {
    if (!selected) {
      interaction(thread, sequence, "accepted");
      return;
    }
    interaction(thread, sequence, "accepted",
                "model_family_id,model_provider_id,provider_model_id,harness_configuration_name",
                std::to_string(selection->family_id.value()) + ",'" + selection->provider_id.text() + "','" +
                    selection->model_id + "','codex-main'");
  }
  runs::ModelSelectionRequest model() const {
    return {.family_id = selection->family_id.value(),
            .provider_id = selection->provider_id.text(),
            .model_id = selection->model_id};
  }

  // The answer as the edge gives it: the record's fields that do not depend
  // on ids, or the status and message of the refusal.
  static std::string answer_of(const runs::RunResult<product::Interaction>& sent) {
    if (!sent) {
      const auto answer = vostrek::app_server::api::ApiError::from(sent.error());
      return std::to_string(answer.status) + " " + answer.message();
    }
    std::string selected = "-";
    if (sent->model_selection) {
      selected = std::to_string(sent->model_selection->family_id.value()) + "/" +
                 sent->model_selection->provider_id.text() + "/" + sent->model_selection->model_id;
    }
    return "201 " + std::to_string(sent->sequence) + "|" + sent->text + "|" +
           std::string(product::run_status_text(sent->completion_status)) + "|" + selected + "|" +
           (sent->graph_node_id ? "bound" : "unbound");
  }
  // The thread's messages after the send's run ended, then its draft.
  std::vector<std::string> rows_of(std::int64_t thread) {
    auto out = vostrek::testing::rows(
        *connection,
        "SELECT i.sequence||'|'||i.text||'|'||i.completion_status||'|'||COALESCE(i.model_family_id||'/'||"
        "i.model_provider_id||'/'||i.provider_model_id,'-')||'|'||COALESCE(i.input_identity,'-')||'|'||"
        "COALESCE(i.input_draft_revision,'-')||'|'||(i.graph_node_id IS NOT NULL)||'|'||(SELECT count(*) FROM "
        "interaction_attempts a WHERE a.interaction_id=i.id)||'|'||(SELECT count(*) FROM "
        "interaction_submitted_input_attachments s WHERE s.interaction_id=i.id)||'|'||COALESCE((SELECT "
        "group_concat(state) FROM interaction_submitted_input_attempts s WHERE s.interaction_id=i.id),'-')||'|'||"
        "(t.updated_at=i.created_at) FROM interactions i JOIN threads t ON t.id=i.thread_id WHERE i.thread_id=" +
            std::to_string(thread) + " ORDER BY i.sequence");
    const auto draft = vostrek::testing::rows(
        *connection, "SELECT 'draft '||COALESCE((SELECT revision FROM action_input_drafts WHERE thread_id=" +
                         std::to_string(thread) + "),'-')||' '||(SELECT count(*) FROM action_input_attachments " +
                         "WHERE thread_id=" + std::to_string(thread) + ")");
    out.insert(out.end(), draft.begin(), draft.end());
    return out;
  }

  std::optional<product::InteractionModelSelection> selection;
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool gate_open = true;
  std::atomic<bool> ask_next{false};
  std::optional<graph::PresentingInputOccurrence> asked;
  std::int64_t asked_node = 0;
};

TEST_F(SendRoads, EverySendAnswersAndStoresWhatItDidBefore) {
  const std::string seeded =
      std::to_string(selection->family_id.value()) + "/" + selection->provider_id.text() + "/" + selection->model_id;
  struct Case {
    std::string name;
    // Rows of the thread before the send; the send's request.
    std::function<void(std::int64_t)> before;
    std::function<runs::MessageSend(std::int64_t)> request;
    std::string answer;
    std::vector<std::string> rows;
  };
  const auto plain = [](std::string text) {
    return [text](std::int64_t) {
      runs::MessageSend request;
      request.text = text;
      return request;
    };
  };
  const std::vector<Case> cases = {
      {"a first message without a model",
       [](std::int64_t) {},
       plain("  draw the modules "),
       "201 1|draw the modules|running|-|bound",
       {"0|message 0|stopped|-|-|-|0|0|0|-|0", "1|draw the modules|accepted|-|-|-|1|0|0|-|1", "draft - 0"}},
      {"a first message with a model",
       [](std::int64_t) {},
       [this](std::int64_t) {
         runs::MessageSend request;
         request.text = "draw the modules";
         request.model_selection = model();
         return request;
       },
       "201 1|draw the modules|running|" + seeded + "|bound",
       {"0|message 0|stopped|-|-|-|0|0|0|-|0", "1|draw the modules|accepted|" + seeded + "|-|-|1|1|0|-|1",
        "draft - 0"}},
      {"an earlier message carries the selection",
       [this](std::int64_t t) { earlier(t, 1, true); },
       plain("and their tests"),
       "201 2|and their tests|running|" + seeded + "|bound",
       {"0|message 0|stopped|-|-|-|0|0|0|-|0", "1|message 1|accepted|" + seeded + "|-|-|0|0|0|-|0",
        "2|and their tests|accepted|" + seeded + "|-|-|1|1|0|-|1", "draft - 0"}},
      {"an earlier message carries one, the latest none",
       [this](std::int64_t t) {
         earlier(t, 1, true);
         earlier(t, 2, false);
       },
       plain("and their tests"),
       "422 The previous interaction has no model selection to inherit.",
       {"0|message 0|stopped|-|-|-|0|0|0|-|1", "1|message 1|accepted|" + seeded + "|-|-|0|0|0|-|1",
        "2|message 2|accepted|-|-|-|0|0|0|-|1", "draft - 0"}},
      {"an imported thread",
       [this](std::int64_t t) {
         exec(
             "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,"
             "created_at,published_at) VALUES ('import-a','sha-a',1,'{}','{}','published','1000','9000');"
             "UPDATE threads SET conversation_import_id='import-a' WHERE id=" +
             std::to_string(t));
       },
       plain("and their tests"),
       "422 imported conversations are immutable",
       {"0|message 0|stopped|-|-|-|0|0|0|-|1", "draft - 0"}},
      {"a send that consumes the committed draft",
       [this](std::int64_t t) {
         // A first run asks a question; its answer is committed at once.
         ask_next = true;
         runs::MessageSend first;
         first.text = "ask me";
         first.model_selection = model();
         auto asking = await(runs::send_message(send_start(), {}, t, std::move(first)));
         ASSERT_TRUE(asking) << asking.error().display();
         ASSERT_TRUE(settled(asking->id.value, "accepted")) << row(asking->id.value);
         ASSERT_TRUE(asked);
         product::ActionInputValue value{product::ActionInputValue::Selected{.selected_keys = {"b"}}};
         auto committed = await(product::commit_action_input(*service, *road.runtime, t, *asked, value, 0));
         ASSERT_TRUE(committed) << committed.error().display();
       },
       [](std::int64_t) {
         runs::MessageSend request;
         request.text = "use my answer";
         request.input_id = "draft-1";
         request.input_draft_revision = 1;
         return request;
       },
       "201 2|use my answer|running|" + seeded + "|bound",
       {"0|message 0|stopped|-|-|-|0|0|0|-|0", "1|ask me|accepted|" + seeded + "|-|-|1|1|0|-|0",
        "2|use my answer|accepted|" + seeded + "|draft-1|1|1|1|1|accepted|1", "draft 2 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = conversation();
    c.before(t);
    if (HasFatalFailure()) return;
    close_gate();
    auto sent = await(runs::send_message(send_start(), {}, t, c.request(t)));
    const std::string answer = answer_of(sent);
    open_gate();
    if (sent) {
      EXPECT_TRUE(settled(sent->id.value, "accepted")) << row(sent->id.value);
    }
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(rows_of(t), c.rows);
  }
}

}  // namespace message_send_run_test
