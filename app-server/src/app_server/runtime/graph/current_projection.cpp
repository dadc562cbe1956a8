/*
 * Fetches one page of current projections with a single POST. The typed completion ids are
 * flattened to plain integers in a private body struct, whose `Shape` gives the JSON member names,
 * and the answer is read back as a `CurrentProjectionPage`. Nothing is kept between calls, so a
 * caller that wants more than one page passes the next `after` itself.
 */
#include "app_server/runtime/graph/current_projection.h"

#include <boost/asio/awaitable.hpp>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/async/co_try.h"
#include "support/json/shape.h"

namespace vostrek::app_server::runtime {
namespace {

// Members in byte order of their names, which is also the order the graph
// server documents.
struct CurrentProjectionsRequest {
  std::uint64_t after = 0;
  std::vector<std::int64_t> completion_ids;
  std::uint32_t limit = 0;
};

}  // namespace
}  // namespace vostrek::app_server::runtime

namespace vostrek::json {

template <>
struct Shape<app_server::runtime::CurrentProjectionsRequest> {
  using T = app_server::runtime::CurrentProjectionsRequest;
  static constexpr std::string_view name = "CurrentProjectionsRequest";
  static constexpr auto members =
      json::members(json::required("after", &T::after), json::required("completionIds", &T::completion_ids),
                    json::required("limit", &T::limit));
};

}  // namespace vostrek::json

namespace vostrek::app_server::runtime {

RuntimeTask<graph::CurrentProjectionPage> current_projection_page(const RuntimeClient& client,
                                                                  std::span<const graph::NodeId> completion_ids,
                                                                  std::uint64_t after, std::uint32_t limit) {
  CurrentProjectionsRequest body{.after = after, .completion_ids = {}, .limit = limit};
  body.completion_ids.reserve(completion_ids.size());
  // Ids go out in the caller's order with duplicates kept, and an empty span still sends a request
  // with an empty list.
  for (const graph::NodeId id : completion_ids) body.completion_ids.push_back(id.value());
  // A failed request returns here with the request layer's error, so `answer` holds a value below.
  VOSTREK_CO_TRY(answer, client.request({.method = "POST",
                                         .path = "api/control/current-projections",
                                         .answer_limit = runtime_graph_answer_limit},
                                        body));
  co_return read_answer<graph::CurrentProjectionPage>(*answer);
}

}  // namespace vostrek::app_server::runtime
