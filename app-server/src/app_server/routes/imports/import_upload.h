#pragma once
// POST /api/internal/conversation-imports: one conversation export file as
// the raw body, staged line by line as it arrives (each line checked as it
// completes, its rows written in a group with its neighbours and committed
// before the server waits for more of the body), hashed as received, and
// answered with the staged receipt. The body is never held whole: at most
// one line, one frame and a few MiB of queued lines are (stager.h). A
// failure after the header was staged
// removes the staging before the answer; an upload cut off mid-body, or
// whose client sends nothing for the state's upload silence (two minutes),
// is a read failure and does the same.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/api/error.h"
#include "app_server/api/route.h"
#include "app_server/conversation_import/receipts.h"
#include "app_server/conversation_import/stager.h"

namespace vostrek::http {
class BodyStream;
}  // namespace vostrek::http

namespace vostrek::app_server::product {
class ProductService;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::routes::imports {

inline constexpr std::string_view conversation_imports_path = "/api/internal/conversation-imports";

// The running total after a frame of `frame` bytes; "conversation import is
// too large" when it overflows.
[[nodiscard]] std::expected<std::uint64_t, std::string> checked_total_bytes(std::uint64_t total, std::size_t frame);

// The answer for `failure`: 422 with the text before a header was staged;
// afterwards the staging is removed first, and a failed removal is 500.
async::Awaitable<api::ApiError> abort_or_invalid(std::string failure,
                                                 std::optional<conversation_import::ConversationImportStager>& stager);

// The streaming loop: reads `body` to its end and stages its lines.
async::Awaitable<std::expected<conversation_import::ConversationImportReceipt, api::ApiError>> stage_jsonl(
    const product::ProductService& service, http::BodyStream& body);

async::Awaitable<http::Response> import(const state::ApiState& state, http::Request& request);

void add_import_upload_route(std::vector<api::RouteEntry>& routes);

}  // namespace vostrek::app_server::routes::imports
