#pragma once
// Reviewers' annotations over the ProductService handle: a thread's list,
// the checks of a new annotation's anchor (against the thread and, for a
// graph subject, against the turn's accepted graph as the graph server has
// it), creation, revision and retraction (appended under an expected
// revision), and the read of a thread set for a snapshot document.
//
//   auto checked = co_await product::validate_anchor(service, runtime, thread_id, anchor);
//   auto created = co_await product::create_annotation(service, thread_id, anchor, author, content);
//
// Refusals of the anchor and the content are InvalidInput with their fixed
// texts; a missing thread or interaction is NotFound "thread <id>" or
// "interaction <id>"; a stale expected revision or a foreign annotation is
// Storage of AnnotationConflict.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/records/annotations/annotation.h"
#include "app_server/records/product_records.h"

namespace vostrek::app_server::runtime {
struct RuntimeClient;
}  // namespace vostrek::app_server::runtime

namespace vostrek::app_server::product {

class ProductService;

// Who writes a revision: the session's author.
struct AnnotationAuthor {
  std::string id;
  std::string display_name;
};

// What a revision says, as the request sent it (the comment untrimmed).
struct AnnotationContent {
  std::string comment;
  std::optional<std::uint8_t> rating;
  json::SharedValue navigation_context;
  std::vector<std::string> evidence_refs;
};

// The visible thread's annotations by creation text then id, read in one
// transaction; NotFound "thread <id>" for a thread that is not visible.
async::Awaitable<ProductResult<std::vector<annotations::Annotation>>> list_annotations(const ProductService& service,
                                                                                       ThreadId thread_id);

// The anchor's ids, its interaction in the thread and, for a layer, node,
// edge or action, its place in the turn's accepted closure, read with
// `runtime` (none: the server runs without the graph server). A refusal of
// the graph server comes back as Runtime.
async::Awaitable<ProductResult<void>> validate_anchor(const ProductService& service,
                                                      const runtime::RuntimeClient* runtime, ThreadId thread_id,
                                                      annotations::AnnotationAnchor anchor);

// The product's own re-check before a write: the ids, the visible thread,
// and the anchor's interaction in that thread.
async::Awaitable<ProductResult<void>> ensure_annotation_anchor_thread(const ProductService& service, ThreadId thread_id,
                                                                      annotations::AnnotationAnchor anchor);

// A new annotation with its revision 1 ("active"); the content is checked
// only once the anchor has passed.
async::Awaitable<ProductResult<annotations::Annotation>> create_annotation(const ProductService& service,
                                                                           ThreadId thread_id,
                                                                           annotations::AnnotationAnchor anchor,
                                                                           AnnotationAuthor author,
                                                                           AnnotationContent content);

// Appends an "active" revision after `expected_revision`. Ids not positive
// are InvalidInput "annotation ID and expected revision must be positive
// integers".
async::Awaitable<ProductResult<annotations::Annotation>> revise_annotation(
    const ProductService& service, ThreadId thread_id, std::int64_t annotation_id, std::int64_t expected_revision,
    AnnotationAuthor author, AnnotationContent content);

// Appends a "retracted" revision with an empty comment and no rating; the
// content's comment and rating are not looked at.
async::Awaitable<ProductResult<annotations::Annotation>> retract_annotation(
    const ProductService& service, ThreadId thread_id, std::int64_t annotation_id, std::int64_t expected_revision,
    AnnotationAuthor author, AnnotationContent content);

// Each thread's annotations, in the order given, from one read snapshot;
// a thread without a row (visible or not) is NotFound "annotation snapshot
// thread".
async::Awaitable<ProductResult<std::vector<annotations::ThreadAnnotationSnapshot>>> snapshot_annotations(
    const ProductService& service, std::vector<ThreadId> thread_ids);

// The text of the store's refusal of a stale or foreign revision; none for
// any other error.
const std::string* annotation_conflict_text(const ProductError& error);

}  // namespace vostrek::app_server::product
