#pragma once
// Live answers: a user's answer to a question that a running completion's
// current layer presents, the receipt recorded for it, and the pages in
// which the completion's agent and the app server read them back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/model/current.h"
#include "graph/model/ids.h"
#include "graph/model/input.h"
#include "graph/model/input_action.h"
#include "support/json/shape.h"

namespace vostrek::graph {

// The request to answer one presented question.
struct LiveAnswerRequest {
  std::int64_t attempt_id = 0;
  std::uint64_t authority_epoch = 0;
  std::uint64_t expected_revision = 0;
  std::string operation_key;
  PresentingInputOccurrence occurrence;
  SubmittedInputValue value;

  friend bool operator==(const LiveAnswerRequest&, const LiveAnswerRequest&) = default;
};

// The immutable receipt of one recorded answer.
struct LiveAnswer {
  std::int64_t sequence = 0;
  NodeId completion_id;
  std::int64_t attempt_id = 0;
  std::uint64_t authority_epoch = 0;
  std::uint64_t current_revision = 0;
  std::string operation_key;
  PresentingInputOccurrence occurrence;
  InputAction question;
  SubmittedInputValue value;

  friend bool operator==(const LiveAnswer&, const LiveAnswer&) = default;
};

struct LiveAnswerPage {
  CompletionState current;
  std::uint64_t authority_epoch = 0;
  std::vector<LiveAnswer> answers;          // after the cursor, ascending, at most 100
  std::vector<LiveAnswer> current_answers;  // given in the current layer, ascending
  // The last answer's sequence, or the cursor when `answers` is empty.
  std::int64_t next_sequence = 0;
  std::vector<ActionId> eligible_action_ids;  // ascending

  friend bool operator==(const LiveAnswerPage&, const LiveAnswerPage&) = default;
};

struct LiveAnswerPresentation {
  LiveAnswerPage page;
  std::vector<LiveAnswer> receipts;  // the answers given in the layer asked for

  friend bool operator==(const LiveAnswerPresentation&, const LiveAnswerPresentation&) = default;
};

// What the history of an earlier interaction shows of one of its answers.
struct HistoricalAnswer {
  std::int64_t sequence = 0;
  PresentingInputOccurrence occurrence;
  InputAction question;
  SubmittedInputValue value;

  static HistoricalAnswer from(LiveAnswer answer);

  friend bool operator==(const HistoricalAnswer&, const HistoricalAnswer&) = default;
};

namespace live_answers {

// The refusal every live-answer request can earn: Validation with `code`,
// the path "liveAnswer" and `message`.
GraphError refused(std::string_view code, std::string_view message);

// The compact texts stored in `receipt_json` and `request_json`, members in
// declaration order.
std::string encode(const LiveAnswer& answer);
std::string encode(const LiveAnswerRequest& request);

// A stored receipt read back; Internal "invalid live answer record" when
// the text is not a whole receipt. Members it does not know are ignored.
[[nodiscard]] GraphResult<LiveAnswer> decode(std::string_view receipt_json);

}  // namespace live_answers

}  // namespace vostrek::graph

namespace vostrek::json {

template <>
struct Shape<graph::LiveAnswerRequest> {
  using T = graph::LiveAnswerRequest;
  static constexpr std::string_view name = "LiveAnswerRequest";
  static constexpr auto members = json::members(
      json::required("attemptId", &T::attempt_id), json::required("authorityEpoch", &T::authority_epoch),
      json::required("expectedRevision", &T::expected_revision), json::required("operationKey", &T::operation_key),
      json::required("occurrence", &T::occurrence), json::required("value", &T::value));
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph::LiveAnswer> {
  using T = graph::LiveAnswer;
  static constexpr std::string_view name = "LiveAnswer";
  static constexpr auto members =
      json::members(json::required("sequence", &T::sequence), json::required("completionId", &T::completion_id),
                    json::required("attemptId", &T::attempt_id), json::required("authorityEpoch", &T::authority_epoch),
                    json::required("currentRevision", &T::current_revision),
                    json::required("operationKey", &T::operation_key), json::required("occurrence", &T::occurrence),
                    json::required("question", &T::question), json::required("value", &T::value));
};

template <>
struct Shape<graph::LiveAnswerPage> {
  using T = graph::LiveAnswerPage;
  static constexpr std::string_view name = "LiveAnswerPage";
  static constexpr auto members = json::members(
      json::required("current", &T::current), json::required("authorityEpoch", &T::authority_epoch),
      json::required("answers", &T::answers), json::required("currentAnswers", &T::current_answers),
      json::required("nextSequence", &T::next_sequence), json::required("eligibleActionIds", &T::eligible_action_ids));
};

template <>
struct Shape<graph::LiveAnswerPresentation> {
  using T = graph::LiveAnswerPresentation;
  static constexpr std::string_view name = "LiveAnswerPresentation";
  static constexpr auto members =
      json::members(json::required("page", &T::page), json::required("receipts", &T::receipts));
};

template <>
struct Shape<graph::HistoricalAnswer> {
  using T = graph::HistoricalAnswer;
  static constexpr std::string_view name = "HistoricalAnswer";
  static constexpr auto members =
      json::members(json::required("sequence", &T::sequence), json::required("occurrence", &T::occurrence),
                    json::required("question", &T::question), json::required("value", &T::value));
  static constexpr bool positional = false;
};

}  // namespace vostrek::json
