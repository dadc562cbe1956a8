#pragma once
// The live answers of a running completion: the page read by the desktop
// (write or read-only session) and an answer given by the write session.
// The product database decides whether the message may take live answers
// and which attempt speaks for it; the graph server keeps the answers and
// decides whether one is taken. Nothing is stored here.
#include <cstdint>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/api/route.h"

namespace vostrek::app_server::routes::live_answers {

// The read route's query: the sequence the page starts after.
struct Cursor {
  std::int64_t after_sequence = 0;
};

async::Awaitable<http::Response> read(const state::ApiState& state, http::Request& request);
async::Awaitable<http::Response> answer(const state::ApiState& state, http::Request& request);

// GET and POST "/api/threads/{thread_id}/interactions/{id}/live-answers".
void add_live_answer_routes(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes::live_answers
