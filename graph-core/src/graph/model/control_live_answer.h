#pragma once
// The control side's answer to a live question: the answering user's thread
// and the answer itself.
#include <string_view>

#include "graph/model/ids.h"
#include "graph/model/live_answer.h"
#include "support/json/shape.h"

namespace vostrek::graph {

struct ControlLiveAnswerRequest {
  ThreadId thread_id;
  LiveAnswerRequest answer;

  friend bool operator==(const ControlLiveAnswerRequest&, const ControlLiveAnswerRequest&) = default;
};

}  // namespace vostrek::graph

namespace vostrek::json {

template <>
struct Shape<graph::ControlLiveAnswerRequest> {
  using T = graph::ControlLiveAnswerRequest;
  static constexpr std::string_view name = "ControlLiveAnswerRequest";
  static constexpr auto members =
      json::members(json::required("threadId", &T::thread_id), json::required("answer", &T::answer));
  static constexpr auto unknown = Unknown::refuse;
};

}  // namespace vostrek::json
