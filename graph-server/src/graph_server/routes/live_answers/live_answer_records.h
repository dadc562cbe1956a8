#pragma once
// The query string of the two live-answer page routes.
#include <cstdint>

#include "support/http/extract.h"

namespace vostrek::graph_server {

// Answers whose sequence is greater than this; a negative value passes the
// reader and is refused by the page read.
struct LiveAnswerCursor {
  std::int64_t after_sequence = 0;
};

}  // namespace vostrek::graph_server

namespace vostrek::http {

template <>
struct QueryShape<graph_server::LiveAnswerCursor> {
  static constexpr auto fields =
      http::query_fields(http::query_field("afterSequence", &graph_server::LiveAnswerCursor::after_sequence));
};

}  // namespace vostrek::http
