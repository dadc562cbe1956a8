/*
 * Asks the harness to cancel one running completion of a session and returns the flag from its
 * answer. Both ids are checked before anything is sent, and a failed request or an unreadable
 * answer comes back as an error.
 */
#include "app_server/runtime/harness/invoked_cancellation.h"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/runtime/runtime_client.h"
#include "support/async/co_try.h"
#include "support/json/record.h"

namespace vostrek::app_server::runtime {

namespace invoked_cancellation_detail {

// The harness's answer; other members are ignored.
struct CancelCompletionResponse {
  bool cancelled = false;
};

// The cancellation says all in its path; the body is an empty object.
struct CancelCompletionRequest {};

}  // namespace invoked_cancellation_detail

}  // namespace vostrek::app_server::runtime

namespace vostrek::json {

template <>
struct Shape<app_server::runtime::invoked_cancellation_detail::CancelCompletionResponse> {
  using T = app_server::runtime::invoked_cancellation_detail::CancelCompletionResponse;
  static constexpr std::string_view name = "CancelCompletionResponse";
  static constexpr auto members = json::members(json::required("cancelled", &T::cancelled));
  static constexpr bool positional = false;
};

// With no members listed, the request is written as an object without keys.
template <>
struct Shape<app_server::runtime::invoked_cancellation_detail::CancelCompletionRequest> {
  static constexpr std::string_view name = "CancelCompletionRequest";
  static constexpr auto members = json::members();
};

}  // namespace vostrek::json

namespace vostrek::app_server::runtime {

// The outcome has three forms: true, false or an error. False is a proper answer from the harness,
// so callers must look at the value and not just at whether there is one.
boost::asio::awaitable<std::expected<bool, RuntimeError>> cancel_invoked_completion(
    const RuntimeClient& client, std::int64_t completion_thread_id, std::int64_t invoked_completion_id) {
  // Checked first, so when both ids are below 1 the error names the completion id.
  if (invoked_completion_id < 1) {
    co_return std::unexpected(RuntimeError::configuration("invoked completion id must be positive"));
  }
  if (completion_thread_id < 1) {
    co_return std::unexpected(RuntimeError::configuration("completion thread id must be positive"));
  }
  // For thread 12 and completion 34 the path is "sessions/12/cancel?completionId=34". Without a
  // deadline, a caller that needs a bound has to set it around this call.
  VOSTREK_CO_TRY(answer, client.request({.peer = RuntimePeer::harness,
                                         .method = "POST",
                                         .path = "sessions/" + std::to_string(completion_thread_id) +
                                                 "/cancel?completionId=" + std::to_string(invoked_completion_id),
                                         .deadline = RuntimeDeadline::none()},
                                        invoked_cancellation_detail::CancelCompletionRequest{}));
  auto response = read_answer<invoked_cancellation_detail::CancelCompletionResponse>(*answer);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return response->cancelled;
}

}  // namespace vostrek::app_server::runtime
