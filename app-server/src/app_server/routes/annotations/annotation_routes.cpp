/*
 * Serves the creation, listing, revision, retraction and snapshots of annotations. A handler for
 * one thread reads the path ids and any body, requires a positive thread id, finds the caller's
 * annotation session, checks that the product database is open, and then calls the product layer.
 * The author of a change comes from that session, not from the request body. The handler for a set
 * of threads instead compares its whole id list with the session's threads. Both snapshot handlers
 * wrap the serialised data with an export time and a digest.
 */
#include "app_server/routes/annotations/annotation_routes.h"

#include <boost/asio/awaitable.hpp>
#include <set>
#include <string>
#include <utility>

#include "app_server/api/error.h"
#include "app_server/product/annotations/annotations.h"
#include "app_server/product/service.h"
#include "app_server/product/stored_values.h"
#include "app_server/routes/annotations/annotation_records.h"
#include "app_server/routes/annotations/annotation_sessions.h"
#include "support/http/extract.h"
#include "support/json/record.h"
#include "support/text/digest.h"

namespace vostrek::app_server::routes::annotations {

namespace {

using api::ApiError;

// Equal to the limit on threads in a session, so the largest session can still be exported in one
// request. Keep the two in step, along with the error text below that spells out the number.
constexpr std::size_t max_snapshot_threads = 256;

// Ids are parsed as signed numbers, so 0 and negatives can arrive here; 1 is the smallest
// accepted. The handlers call this before the session lookup, which gives a bad id its own message
// instead of the one for a thread outside the session.
std::expected<void, ApiError> positive_thread(std::int64_t thread_id) {
  if (thread_id < 1) return std::unexpected(ApiError::invalid("thread id must be a positive integer"));
  return {};
}

// An absent context is {}; null stays null.
json::SharedValue context_of(json::Presence<json::SharedValue>& sent) {
  // The value is moved out of the request body, so a handler calls this once per request and does
  // not read the field afterwards.
  if (sent.has_value()) return std::move(sent.value());
  if (sent.is_null()) return json::SharedValue();
  return json::SharedValue(nlohmann::json::object());
}

// Moves both strings out of the session and leaves its thread set alone. Call it once, as the last
// use of the author fields.
product::AnnotationAuthor author_of(state::AnnotationSession& session) {
  return {.id = std::move(session.author_id), .display_name = std::move(session.author_display_name)};
}

// A stale or foreign revision is the conflict these routes name; every
// other error takes the one conversion.
http::Response revision_failure(const product::ProductError& error) {
  // A non-null text marks the error as a revision conflict and serves as its message; null sends
  // the error down the general path.
  if (const auto* conflict = product::annotation_conflict_text(error)) {
    return ApiError::conflict("annotation_revision_conflict", *conflict).response();
  }
  return ApiError::from(error).response();
}

// The document with its digest taken over the very bytes it carries.
std::string snapshot_document(std::string_view head, std::string_view member, const std::string& array) {
  // The head must open the object and end with a comma, because the text added next starts with a
  // key. The time is put between quotes without escaping, so it must hold no character that JSON
  // would need escaped.
  std::string out(head);
  out += R"("exportedAt":")";
  out += product::now();
  out += R"(","annotationsSha256":")";
  // Covers the array text alone, not the head or the export time, so two exports with identical
  // array text share a digest though their times differ. Whoever checks it must hash the array's
  // bytes as received, since parsing and writing them again may change spacing or key order.
  out += text::sha256_digest("sha256:", array);
  // Closes the digest's string, adds the comma and opens the quote of the member name that
  // follows.
  out += R"(",")";
  out += member;
  out += R"(":)";
  out += array;
  out += '}';
  return out;
}

// Returns a copy of the list in the order sent. The ids 4, 9, 4 fail at the third for being
// repeated, while 4, 0 fails at the second for not being positive.
std::expected<std::vector<std::int64_t>, ApiError> validate_snapshot_thread_ids(
    const std::vector<std::int64_t>& thread_ids) {
  // Tested first, so the loop and the set below never handle more than 256 ids.
  if (thread_ids.empty() || thread_ids.size() > max_snapshot_threads) {
    return std::unexpected(ApiError::invalid("annotation snapshot must request 1 to 256 threads"));
  }
  std::set<std::int64_t> seen;
  for (const std::int64_t thread_id : thread_ids) {
    if (auto positive = positive_thread(thread_id); !positive) return std::unexpected(std::move(positive.error()));
    // The second part of insert's result is false when the id was already in the set.
    if (!seen.insert(thread_id).second) {
      return std::unexpected(ApiError::invalid("annotation snapshot thread IDs must be unique"));
    }
  }
  return thread_ids;
}

}  // namespace

// Needs write access, which adds the same-origin check to the session lookup. The path and body
// are examined first, so a malformed request is answered as such even when it carries no session.
boost::asio::awaitable<http::Response> create(const state::ApiState& state, http::Request& request) {
  auto thread_id = http::path_i64(request, "id");
  if (!thread_id) co_return thread_id.error().response();
  auto body = http::read_json_body<CreateAnnotationRequest>(request);
  if (!body) co_return body.error().response();
  if (auto positive = positive_thread(*thread_id); !positive) co_return positive.error().response();
  auto session = annotation_session(state, request, *thread_id, Access::write);
  if (!session) co_return session.error().response();
  if (!state.product) co_return ApiError::internal("product database is not open").response();

  // The anchor is passed here unmoved because create_annotation still needs it. It is moved on
  // once this check has passed, and nothing is created when the check fails.
  auto checked =
      co_await product::validate_anchor(*state.product, state.runtime_client.get(), *thread_id, body->anchor);
  if (!checked) co_return ApiError::from(checked.error()).response();
  product::AnnotationContent content{.comment = std::move(body->comment),
                                     .rating = body->rating,
                                     .navigation_context = context_of(body->navigation_context),
                                     .evidence_refs = std::move(body->evidence_refs)};
  // The author is built from the session found above, so the annotation bears the name registered
  // for that session whatever the client sends.
  auto created = co_await product::create_annotation(*state.product, *thread_id, std::move(body->anchor),
                                                     author_of(*session), std::move(content));
  if (!created) co_return ApiError::from(created.error()).response();
  co_return http::Response::json_text(201, json::write_text(*created));
}

// Read access is enough, so no same-origin check is made. A thread outside the session is refused
// before the product database is used.
boost::asio::awaitable<http::Response> list(const state::ApiState& state, http::Request& request) {
  auto thread_id = http::path_i64(request, "id");
  if (!thread_id) co_return thread_id.error().response();
  if (auto positive = positive_thread(*thread_id); !positive) co_return positive.error().response();
  auto session = annotation_session(state, request, *thread_id, Access::read);
  if (!session) co_return session.error().response();
  if (!state.product) co_return ApiError::internal("product database is not open").response();
  auto listed = co_await product::list_annotations(*state.product, *thread_id);
  if (!listed) co_return ApiError::from(listed.error()).response();
  co_return http::Response::json_text(200, R"({"annotations":)" + json::write_text(*listed) + "}");
}

// Takes the same road as create, with a second path id and no anchor check, since the body has no
// anchor to check. Failures from the product layer go through revision_failure, so a client can
// tell a conflict from other errors by its code.
boost::asio::awaitable<http::Response> revise(const state::ApiState& state, http::Request& request) {
  auto thread_id = http::path_i64(request, "thread_id");
  if (!thread_id) co_return thread_id.error().response();
  auto annotation_id = http::path_i64(request, "annotation_id");
  if (!annotation_id) co_return annotation_id.error().response();
  auto body = http::read_json_body<ReviseAnnotationRequest>(request);
  if (!body) co_return body.error().response();
  if (auto positive = positive_thread(*thread_id); !positive) co_return positive.error().response();
  auto session = annotation_session(state, request, *thread_id, Access::write);
  if (!session) co_return session.error().response();
  if (!state.product) co_return ApiError::internal("product database is not open").response();
  product::AnnotationContent content{.comment = std::move(body->comment),
                                     .rating = body->rating,
                                     .navigation_context = context_of(body->navigation_context),
                                     .evidence_refs = std::move(body->evidence_refs)};
  // The thread id goes along with the annotation id because the session check covered the thread
  // alone; an annotation id is not tied to a session by itself.
  auto revised = co_await product::revise_annotation(*state.product, *thread_id, *annotation_id,
                                                     body->expected_revision, author_of(*session), std::move(content));
  if (!revised) co_return revision_failure(revised.error());
  co_return http::Response::json_text(200, json::write_text(*revised));
}

// Mirrors revise in its checks and in its conflict answer. It replies with the retracted
// annotation and status 200, not with an empty body.
boost::asio::awaitable<http::Response> retract(const state::ApiState& state, http::Request& request) {
  auto thread_id = http::path_i64(request, "thread_id");
  if (!thread_id) co_return thread_id.error().response();
  auto annotation_id = http::path_i64(request, "annotation_id");
  if (!annotation_id) co_return annotation_id.error().response();
  auto body = http::read_json_body<RetractAnnotationRequest>(request);
  if (!body) co_return body.error().response();
  if (auto positive = positive_thread(*thread_id); !positive) co_return positive.error().response();
  auto session = annotation_session(state, request, *thread_id, Access::write);
  if (!session) co_return session.error().response();
  if (!state.product) co_return ApiError::internal("product database is not open").response();
  // Comment and rating are left at their defaults, as the request has no such members.
  product::AnnotationContent content{.navigation_context = context_of(body->navigation_context),
                                     .evidence_refs = std::move(body->evidence_refs)};
  auto retracted = co_await product::retract_annotation(
      *state.product, *thread_id, *annotation_id, body->expected_revision, author_of(*session), std::move(content));
  if (!retracted) co_return revision_failure(retracted.error());
  co_return http::Response::json_text(200, json::write_text(*retracted));
}

// Reads the same list as the list handler, but sends it as a dated document with a digest.
boost::asio::awaitable<http::Response> thread_snapshot(const state::ApiState& state, http::Request& request) {
  auto thread_id = http::path_i64(request, "id");
  if (!thread_id) co_return thread_id.error().response();
  if (auto positive = positive_thread(*thread_id); !positive) co_return positive.error().response();
  auto session = annotation_session(state, request, *thread_id, Access::read);
  if (!session) co_return session.error().response();
  if (!state.product) co_return ApiError::internal("product database is not open").response();
  auto listed = co_await product::list_annotations(*state.product, *thread_id);
  if (!listed) co_return ApiError::from(listed.error()).response();
  // For thread 7 the head ends in "threadId":7, and the trailing comma is needed because
  // snapshot_document goes straight on with the next key.
  const std::string head =
      R"({"schemaVersion":1,"kind":"vostrek_eval_annotation_snapshot","threadId":)" + std::to_string(*thread_id) + ",";
  co_return http::Response::json_text(200, snapshot_document(head, "annotations", json::write_text(*listed)));
}

boost::asio::awaitable<http::Response> set_snapshot(const state::ApiState& state, http::Request& request) {
  auto body = http::read_json_body<SnapshotAnnotationsRequest>(request);
  if (!body) co_return body.error().response();
  // Repeats have to be caught here. The session check compares sets, so a request for 3, 3 would
  // pass it for a session that holds just thread 3.
  auto thread_ids = validate_snapshot_thread_ids(body->thread_ids);
  if (!thread_ids) co_return thread_ids.error().response();
  auto session = annotation_session_for_threads(state, request, *thread_ids);
  if (!session) co_return session.error().response();
  if (!state.product) co_return ApiError::internal("product database is not open").response();
  // The ids are moved away here, which is possible because the session check above was their last
  // other use.
  auto read = co_await product::snapshot_annotations(*state.product, std::move(*thread_ids));
  if (!read) co_return ApiError::from(read.error()).response();
  // Has no threadId, unlike the head for a single thread; the per-thread data sits in the array
  // under "threads".
  constexpr std::string_view head = R"({"schemaVersion":1,"kind":"vostrek_eval_annotation_snapshot_set",)";
  co_return http::Response::json_text(200, snapshot_document(head, "threads", json::write_text(*read)));
}

// Some paths name the thread {id} and others {thread_id}. Each handler asks path_i64 for the exact
// name used in its path, so change both together. The two session handlers are defined beside the
// session checks.
void add_annotation_routes(std::vector<api::RouteEntry>& routes) {
  routes.push_back({.method = "POST", .path = "/api/internal/annotation-sessions", .handler = register_session});
  routes.push_back({.method = "DELETE", .path = "/api/internal/annotation-sessions", .handler = revoke_session});
  routes.push_back({.method = "GET", .path = "/api/threads/{id}/annotations", .handler = list});
  routes.push_back({.method = "POST", .path = "/api/threads/{id}/annotations", .handler = create});
  routes.push_back({.method = "GET", .path = "/api/threads/{id}/annotations/snapshot", .handler = thread_snapshot});
  routes.push_back(
      {.method = "POST", .path = "/api/threads/{thread_id}/annotations/{annotation_id}/revisions", .handler = revise});
  routes.push_back(
      {.method = "POST", .path = "/api/threads/{thread_id}/annotations/{annotation_id}/retract", .handler = retract});
  routes.push_back({.method = "POST", .path = "/api/annotations/snapshot", .handler = set_snapshot});
}

}  // namespace vostrek::app_server::routes::annotations
