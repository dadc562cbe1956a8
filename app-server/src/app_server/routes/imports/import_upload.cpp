#include "app_server/routes/imports/import_upload.h"

#include <limits>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/conversation_export/record_stream.h"
#include "app_server/conversation_import/line_staging.h"
#include "app_server/routes/imports/import_access.h"
#include "app_server/state/api_state.h"
#include "support/http/request.h"
#include "support/http/response.h"
#include "support/json/record.h"
#include "support/text/digest.h"

namespace vostrek::app_server::routes::imports {

namespace {

using conversation_import::ConversationImportReceipt;
using conversation_import::ConversationImportStager;

constexpr std::string_view upload_file_too_large = "conversation export exceeds the V1 file limit";
constexpr std::string_view upload_line_too_large = "conversation export line exceeds the V1 line limit";
constexpr std::string_view upload_header_missing = "conversation export header is missing";

// The request's streaming state: the stager once the header is staged, the
// line not yet complete, the lines handed on, the bytes received and their
// hash.
struct UploadState {
  const product::ProductService& service;
  std::optional<ConversationImportStager> stager;
  std::string line;
  std::uint64_t line_number = 0;
  std::uint64_t total = 0;
  text::Sha256Hasher hash;
};

// The line buffer as one line: its number counted, one trailing CR
// dropped, staged; a failure text otherwise.
boost::asio::awaitable<std::optional<std::string>> stage_buffered_line(UploadState& upload) {
  ++upload.line_number;
  if (!upload.line.empty() && upload.line.back() == '\r') upload.line.pop_back();
  auto staging = conversation_import::process_line(upload.line, upload.line_number, upload.stager, upload.service,
                                                   conversation_import::LineWrite::queued);
  auto failure = co_await std::move(staging);
  upload.line.clear();
  co_return failure;
}

// Splits one frame into lines, staging each complete one before looking
// further; the rest stays buffered. The line limit counts a CR before the
// LF, and is checked before bytes are appended.
boost::asio::awaitable<std::optional<std::string>> split_frame(UploadState& upload, std::string_view frame) {
  while (!frame.empty()) {
    const auto feed = frame.find('\n');
    const auto piece = frame.substr(0, feed);
    if (upload.line.size() + piece.size() > conversation_export::export_line_limit) {
      co_return std::string(upload_line_too_large);
    }
    upload.line.append(piece);
    if (feed == std::string_view::npos) break;
    if (auto failure = co_await stage_buffered_line(upload)) co_return failure;
    frame.remove_prefix(feed + 1);
  }
  co_return std::nullopt;
}

}  // namespace

std::expected<std::uint64_t, std::string> checked_total_bytes(std::uint64_t total, std::size_t frame) {
  if (frame > std::numeric_limits<std::uint64_t>::max() - total) {
    return std::unexpected(std::string("conversation import is too large"));
  }
  return total + frame;
}

boost::asio::awaitable<api::ApiError> abort_or_invalid(std::string failure,
                                                       std::optional<ConversationImportStager>& stager) {
  if (!stager) co_return api::ApiError::invalid(failure);
  auto aborted = co_await stager->abort(std::move(failure));
  co_return api::ApiError::from(aborted);
}

boost::asio::awaitable<std::expected<ConversationImportReceipt, api::ApiError>> stage_jsonl(
    const product::ProductService& service, http::BodyStream& body) {
  UploadState upload{.service = service};
  // Room for the longest line at once: only the pages a line touches become
  // resident, and no growth copies a long line.
  upload.line.reserve(conversation_export::export_line_limit);
  std::optional<std::string> failure;
  while (!failure) {
    // Queued lines are written before a wait for the client, so a slow or
    // stalled upload still has every line it sent committed.
    if (upload.stager && upload.stager->has_queued() && !body.ready()) {
      auto flushing = upload.stager->flush();
      if (auto written = co_await std::move(flushing); !written) {
        failure = written.error().display();
        break;
      }
    }
    const http::BodyFrame frame = co_await body.next();
    if (frame.kind == http::BodyFrame::Kind::end) break;
    if (frame.kind == http::BodyFrame::Kind::failed) {
      failure = "could not read conversation import: " + frame.error;
      break;
    }
    auto total = checked_total_bytes(upload.total, frame.bytes.size());
    if (!total) {
      failure = std::move(total.error());
      break;
    }
    upload.total = *total;
    if (upload.total > conversation_export::export_file_limit) {
      failure = std::string(upload_file_too_large);
      break;
    }
    upload.hash.update(frame.bytes);
    failure = co_await split_frame(upload, frame.bytes);
  }
  if (!failure && !upload.line.empty()) failure = co_await stage_buffered_line(upload);
  if (failure) co_return std::unexpected(co_await abort_or_invalid(std::move(*failure), upload.stager));
  if (upload.line_number == 0) {
    co_return std::unexpected(
        api::ApiError::invalid(conversation_export::ExportReadError{conversation_export::ExportEmptyLine{1}}.text()));
  }
  if (!upload.stager) co_return std::unexpected(api::ApiError::invalid(upload_header_missing));
  auto receipt = co_await upload.stager->finish("sha256:" + text::hex_lower(upload.hash.finish()));
  if (!receipt) co_return std::unexpected(co_await abort_or_invalid(receipt.error().display(), upload.stager));
  co_return std::move(*receipt);
}

boost::asio::awaitable<http::Response> import(const state::ApiState& state, http::Request& request) {
  auto caller = import_caller(state, request);
  if (!caller) co_return caller.error().response();
  // Registered as streaming; a buffered body would be a fault in the table.
  if (request.body_stream == nullptr)
    co_return api::ApiError::internal("conversation import body is not streamed").response();
  request.body_stream->limit_silence(state.upload_silence);
  auto receipt = co_await stage_jsonl(caller->product, *request.body_stream);
  if (!receipt) co_return receipt.error().response();
  co_return http::Response::json_text(200, json::write_text(*receipt));
}

void add_import_upload_route(std::vector<api::RouteEntry>& routes) {
  routes.push_back({.method = "POST",
                    .path = conversation_imports_path,
                    .handler = import,
                    .body_limit = conversation_export::export_file_limit,
                    .admit_large_body = admit_import_body,
                    .stream_body = true});
}

}  // namespace vostrek::app_server::routes::imports
