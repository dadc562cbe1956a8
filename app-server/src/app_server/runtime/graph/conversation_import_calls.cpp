/*
 * Sends an imported conversation to the graph server piece by piece, one POST per call under the
 * caller's deadline. The opening call posts to the bare stages path; asset contents, turns and the
 * finalizing call post below it under the import id, and only the last reads a record from its
 * answer. No state is kept here between calls, so the caller carries the import id and keeps the
 * order. The visual asset check stands apart: it names a thread instead of an import.
 */
#include "app_server/runtime/graph/conversation_import_calls.h"

#include <boost/asio/awaitable.hpp>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/runtime/runtime_url.h"
#include "graph/model/imported.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::runtime {

namespace {

constexpr std::string_view stages_path = "api/control/conversation-import-stages";

// The import id is one percent-encoded segment after the stages path.
RuntimeEndpoint import_stage_endpoint(const std::string& import_id, std::string_view tail, RuntimeDeadline deadline,
                                      std::string phase) {
  // `path` stays the fixed route and the variable part goes into `suffix`: id "a/b" with tail
  // "/turns" gives "/a%2Fb/turns", so a slash in an id cannot add a segment.
  return {.method = "POST",
          .path = std::string(stages_path),
          .deadline = deadline,
          .phase = std::move(phase),
          .answer_limit = runtime_graph_answer_limit,
          .suffix = "/" + encode_path_segment(import_id) + std::string(tail)};
}

// Turns a request into a bare success or its error; the answer's content is dropped. The task is
// taken by value so that this coroutine's frame owns it while it is awaited.
RuntimeTask<void> sent(RuntimeTask<nlohmann::json> request) {
  VOSTREK_CO_TRY(answer, std::move(request));
  co_return RuntimeResult<void>();
}

}  // namespace

RuntimeTask<void> begin_imported_conversation(const RuntimeClient& client,
                                              const graph::ImportedConversationStage& stage, RuntimeDeadline deadline) {
  auto request = client.request({.method = "POST",
                                 .path = std::string(stages_path),
                                 .deadline = deadline,
                                 .phase = "graph conversation import begin"},
                                RuntimeBody(stage));
  return sent(std::move(request));
}

// The nested braces become JSON objects because each inner list is a pair that starts with a
// string; an entry of another form would turn its level into an array. Digest and byte length go
// out as given, without being compared with the base64 text here.
RuntimeTask<void> validate_visual_asset_import(const RuntimeClient& client, graph::ThreadId thread,
                                               const graph::ImportedVisualAssetContent& content,
                                               RuntimeDeadline deadline) {
  // A generic value: its members go out in name order at every depth.
  const nlohmann::json body = {{"projectId", nullptr},
                               {"threadId", thread.value()},
                               {"content",
                                {{"digestSha256", content.digest_sha256},
                                 {"mediaType", content.media_type},
                                 {"byteLength", content.byte_length},
                                 {"contentBase64", content.content_base64}}}};
  auto request = client.request({.method = "POST",
                                 .path = "api/control/visual-assets/imports/validate",
                                 .deadline = deadline,
                                 .phase = "graph visual asset import check"},
                                RuntimeBody(body));
  return sent(std::move(request));
}

RuntimeTask<void> stage_imported_visual_asset_content(const RuntimeClient& client, const std::string& import_id,
                                                      const graph::ImportedVisualAssetContent& content,
                                                      RuntimeDeadline deadline) {
  auto request = client.request(
      import_stage_endpoint(import_id, "/visual-asset-contents", deadline, "graph conversation import content"),
      RuntimeBody(content));
  return sent(std::move(request));
}

RuntimeTask<void> stage_imported_turn(const RuntimeClient& client, const std::string& import_id,
                                      const graph::ImportedTurn& turn, RuntimeDeadline deadline) {
  auto request = client.request(import_stage_endpoint(import_id, "/turns", deadline, "graph conversation import turn"),
                                RuntimeBody(turn));
  return sent(std::move(request));
}

// Unlike the other calls this is itself a coroutine, so its frame holds `client` and `import_id`
// only as references: both must outlive the awaited task.
RuntimeTask<graph::ImportedConversationReceipt> finalize_imported_conversation(const RuntimeClient& client,
                                                                               const std::string& import_id,
                                                                               RuntimeDeadline deadline) {
  auto request =
      client.request(import_stage_endpoint(import_id, "/finalize", deadline, "graph conversation import finalize"));
  VOSTREK_CO_TRY(answer, std::move(request));
  co_return read_answer<graph::ImportedConversationReceipt>(*answer);
}

}  // namespace vostrek::app_server::runtime
