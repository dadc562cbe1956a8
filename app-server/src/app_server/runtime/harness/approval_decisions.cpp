/*
 * Sends one approval decision to the harness service as a single POST and reads the reply as an
 * approval resolution. The thread id and request id form the path and the submission becomes the
 * body; a failed request ends the coroutine before any reply is read.
 */
#include "app_server/runtime/harness/approval_decisions.h"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/records/approval/approval_json.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_url.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::runtime {

// The request id and submission are taken by value so the coroutine frame owns them, while the
// client is only referenced and must outlive the await. Thread 7 with request id "a/b" posts to
// "sessions/7/approvals/a%2Fb/decision".
boost::asio::awaitable<std::expected<approval::ApprovalResolution, RuntimeError>> decide_approval(
    const RuntimeClient& client, std::int64_t thread_id, std::string request_id,
    approval::ApprovalDecisionSubmission submission, std::chrono::milliseconds timeout) {
  // The harness session of an approval is addressed by its thread; the
  // request id is the harness's own text, "/" and all, so one segment.
  VOSTREK_CO_TRY(answer, client.request({.peer = RuntimePeer::harness,
                                         .method = "POST",
                                         .path = "sessions/",
                                         .deadline = RuntimeDeadline::within(timeout),
                                         .phase = "harness approval decision",
                                         .suffix = std::to_string(thread_id) + "/approvals/" +
                                                   encode_path_segment(request_id) + "/decision"},
                                        RuntimeBody(submission)));
  co_return read_answer<approval::ApprovalResolution>(*answer);
}

}  // namespace vostrek::app_server::runtime
