#pragma once
// One line of an uploaded export file into the staging: read as a record
// on the product store's blocking pool (the file's own read errors), then
// the header begins the stager in the request's slot, a content or a turn
// goes to the stager. A failure comes back as its text, for the upload
// route to answer after it aborts the stager; the slot keeps its stager
// when a later line fails.
//
//   std::optional<ConversationImportStager> slot;
//   if (auto failure = co_await process_line(line, number, slot, service)) ...;
//
// A line is committed on return; with LineWrite::queued a content or turn
// may wait in the stager's queue (stager.h) for a later write.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/async/awaitable_fwd.h"

#include "app_server/conversation_import/stager.h"

namespace vostrek::app_server::product {
class ProductService;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::conversation_import {

inline constexpr std::string_view header_not_first = "the first JSONL record must be the single header";
inline constexpr std::string_view second_header = "only the first JSONL record may be a header";

enum class LineWrite { committed, queued };

// `line` is the line without its line feed and its one dropped carriage
// return; `number` counts from 1. The caller keeps `line` until the answer.
[[nodiscard]] async::Awaitable<std::optional<std::string>> process_line(std::string_view line, std::size_t number,
                                                                        std::optional<ConversationImportStager>& slot,
                                                                        const product::ProductService& service,
                                                                        LineWrite write = LineWrite::committed);

}  // namespace vostrek::app_server::conversation_import
