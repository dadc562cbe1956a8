/*
 * Checks and stores reviewers' annotations on a thread, one of its turns, or a layer, node, edge
 * or action of a turn's accepted graph. Checking an anchor goes from cheap to costly: the ids
 * alone, then the stored interaction, then the closure fetched from the graph server. Creating an
 * annotation repeats only the product-side part of that check, so a caller that wants graph
 * membership proven runs the full check first. Revising and retracting share one coroutine that
 * appends a revision under an expected number and does not look at the anchor again. Failures come
 * back as ProductError values, and the first one ends the call.
 */
#include "app_server/product/annotations/annotations.h"

#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/service.h"
#include "app_server/product/stored_values.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/storage/sqlite/annotations.h"
#include "graph/model/accepted_graph.h"

namespace vostrek::app_server::product {

namespace {

using annotations::ActionAnchor;
using annotations::AnnotationAnchor;
using annotations::EdgeAnchor;
using annotations::LayerAnchor;
using annotations::NodeAnchor;
using annotations::TurnAnchor;

// The interaction every anchor but a thread's names.
std::optional<std::int64_t> anchor_interaction(const AnnotationAnchor& anchor) {
  // The visitor is generic, so each alternative except the empty one must have an interaction_id
  // member; a new anchor kind without it fails to compile here instead of passing unchecked at run
  // time.
  return std::visit(
      [](const auto& kind) -> std::optional<std::int64_t> {
        // The choice has to be made at compile time, because std::monostate has no interaction_id
        // and the other branch would not compile for it.
        if constexpr (std::is_same_v<std::decay_t<decltype(kind)>, std::monostate>) {
          return std::nullopt;
        } else {
          return kind.interaction_id;
        }
      },
      anchor.value);
}

// The layer a graph subject lives in; none for a thread or a turn.
std::optional<std::int64_t> target_layer(const AnnotationAnchor& anchor) {
  // A null result is what lets validate_anchor stop before any graph work. A new kind of graph
  // subject therefore needs its own line here, or it would be accepted after the thread check
  // alone.
  if (const auto* layer = std::get_if<LayerAnchor>(&anchor.value)) return layer->layer_id;
  if (const auto* node = std::get_if<NodeAnchor>(&anchor.value)) return node->layer_id;
  if (const auto* edge = std::get_if<EdgeAnchor>(&anchor.value)) return edge->layer_id;
  // An action carries two layers. The one it is shown in decides where to search; its source layer
  // is compared later, in subject_in_closure.
  if (const auto* action = std::get_if<ActionAnchor>(&anchor.value)) return action->presentation_layer_id;
  return std::nullopt;
}

// "/rootLayer/layer/id" of the stored completion output, when it is an
// integer of 64 signed bits.
std::optional<std::int64_t> stored_root_layer(const Interaction& interaction) {
  // An absent output, a missing path and an id of the wrong type all give an empty result, which
  // validate_anchor turns into one refusal.
  if (!interaction.completion_output) return std::nullopt;
  const nlohmann::json& output = interaction.completion_output->value();
  static const nlohmann::json::json_pointer pointer("/rootLayer/layer/id");
  // The path is tested first because at() on a const value throws when the pointer does not
  // resolve.
  if (!output.contains(pointer)) return std::nullopt;
  const nlohmann::json& id = output.at(pointer);
  // The unsigned test must come first, since is_number_integer is true for unsigned values as
  // well. An id of 9223372036854775808, one above the signed maximum, is refused here; in the
  // signed branch it would be converted to a negative number.
  if (id.is_number_unsigned()) {
    const auto value = id.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  // Negative integers arrive here and are returned as they are. A floating-point 7.0 or a string
  // "7" is not an integer and falls through to the empty result.
  if (id.is_number_integer()) return id.get<std::int64_t>();
  return std::nullopt;
}

ProductError invalid(std::string_view text) { return ProductError::invalid_input(text); }

// The subject against the closure's layers (the closure already matched
// the turn).
ProductResult<void> subject_in_closure(const AnnotationAnchor& anchor, const graph::AcceptedGraphClosure& closure,
                                       std::int64_t layer_id) {
  // The layer is found by a linear scan and kept as a pointer into the closure, so it is usable
  // only while the caller's closure lives.
  const graph::ResolvedLayer* layer = nullptr;
  for (const auto& candidate : closure.layers) {
    if (candidate.layer.id.value() == layer_id) {
      layer = &candidate;
      break;
    }
  }
  // This must precede the member searches, which dereference the layer. It also means that a
  // subject is only looked for in the layer its anchor names: a node present in another layer of
  // the closure is still refused.
  if (!layer) return std::unexpected(invalid("annotation layer is unreachable from this turn's accepted root"));
  constexpr std::string_view not_member = "annotation subject is not an accepted member of its layer";
  if (const auto* node = std::get_if<NodeAnchor>(&anchor.value)) {
    for (const auto& candidate : layer->nodes) {
      if (candidate.id.value() == node->node_id) return {};
    }
    return std::unexpected(invalid(not_member));
  }
  if (const auto* edge = std::get_if<EdgeAnchor>(&anchor.value)) {
    for (const auto& candidate : layer->edges) {
      if (candidate.id.value() == edge->edge_id) return {};
    }
    return std::unexpected(invalid(not_member));
  }
  // The layer searched is the presentation layer, while the source layer is compared as data. For
  // an anchor with action 5, node 8, source layer 18 and presentation layer 20, the search runs
  // through layer 20 and needs an entry with id 5, source node 8 and source layer 18.
  if (const auto* action = std::get_if<ActionAnchor>(&anchor.value)) {
    // Id, source node and source layer must all match; an action written
    // without a source layer never does.
    for (const auto& candidate : layer->actions) {
      if (candidate.id.value() == action->action_id && candidate.source_node_id.value() == action->node_id &&
          candidate.source_layer_id && candidate.source_layer_id->value() == action->source_layer_id) {
        return {};
      }
    }
    return std::unexpected(invalid("action is not an exact accepted member of the presentation layer"));
  }
  // Only a layer anchor gets this far, and finding its layer was the whole check.
  return {};
}

// The anchor's interaction, which must belong to the thread.
async::Awaitable<ProductResult<Interaction>> thread_interaction(const ProductService& service, ThreadId thread_id,
                                                                std::int64_t interaction_id) {
  const InteractionId id{interaction_id};
  auto interaction = co_await get_interaction(service, id);
  if (!interaction) co_return std::unexpected(std::move(interaction.error()));
  // An interaction that exists in another thread is invalid input, not a missing one. With
  // interaction 9 stored under thread 3, a request for thread 4 is refused here, while an id that
  // cannot be read keeps the error of get_interaction.
  if (interaction->thread_id != thread_id) {
    co_return std::unexpected(invalid("annotation interaction does not belong to this thread"));
  }
  co_return std::move(*interaction);
}

// Yields the comment text to store, which is the validator's result and not the request's own
// string. For a retraction an empty comment and no rating are passed in place of the submitted
// ones, so these cannot cause a refusal; the navigation context and the evidence references are
// checked in both cases.
ProductResult<std::string> checked_content(const AnnotationContent& content, bool retraction) {
  auto comment = retraction ? annotations::validate_revision_content("", std::nullopt, true, content.navigation_context,
                                                                     content.evidence_refs)
                            : annotations::validate_revision_content(content.comment, content.rating, false,
                                                                     content.navigation_context, content.evidence_refs);
  if (!comment) return std::unexpected(invalid(comment.error()));
  return std::move(*comment);
}

// The common path of revise_annotation and retract_annotation; the flag decides how the content is
// checked and which rating and state are written. The expected revision is only tested for being
// positive here, and the comparison with the stored one is left to the store.
async::Awaitable<ProductResult<annotations::Annotation>> append(const ProductService& service, ThreadId thread_id,
                                                                std::int64_t annotation_id,
                                                                std::int64_t expected_revision, AnnotationAuthor author,
                                                                AnnotationContent content, bool retraction) {
  // Numbering starts at 1, so an expected revision of 0 can match nothing. It is refused before
  // the content is examined, and a request wrong in both ways gets this text.
  if (annotation_id < 1 || expected_revision < 1) {
    co_return std::unexpected(invalid("annotation ID and expected revision must be positive integers"));
  }
  auto comment = checked_content(content, retraction);
  if (!comment) co_return std::unexpected(std::move(comment.error()));
  // Built only after checked_content has read the content, because the moves below empty it. The
  // rating is chosen again here: the check ignored a submitted rating on retraction, and copying
  // it would store it anyway.
  annotations::AnnotationRevision revision{
      .author_id = std::move(author.id),
      .author_display_name = std::move(author.display_name),
      .comment = std::move(*comment),
      .rating = retraction ? std::nullopt : content.rating,
      .state = retraction ? annotations::AnnotationState::retracted : annotations::AnnotationState::active,
      .navigation_context = std::move(content.navigation_context),
      .evidence_refs = std::move(content.evidence_refs),
      .created_at = now()};
  // The thread id goes along with the annotation id so that the store can refuse an annotation of
  // another thread.
  auto appended =
      co_await service.store().append_annotation_revision(thread_id, annotation_id, expected_revision, revision);
  co_return product_result(std::move(appended));
}

}  // namespace

async::Awaitable<ProductResult<std::vector<annotations::Annotation>>> list_annotations(const ProductService& service,
                                                                                       ThreadId thread_id) {
  auto thread = co_await service.store().get_thread(thread_id);
  if (!thread) co_return std::unexpected(ProductError::from(std::move(thread.error())));
  // Two levels are unpacked: the outer result says whether the read worked, the inner optional
  // whether there is such a thread. Without this test a missing thread would not be told apart by
  // a NotFound.
  if (!*thread) co_return std::unexpected(ProductError::not_found("thread " + std::to_string(thread_id)));
  // The thread id is captured by value, so the job handed to the store holds no reference into
  // this coroutine.
  auto read = [thread_id](vostrek::sqlite::Session& session) {
    return storage::sqlite::annotations::fetch_annotations(session, thread_id);
  };
  auto listed = co_await service.store().read<std::vector<annotations::Annotation>>(std::move(read));
  co_return product_result(std::move(listed));
}

// Each early success below marks an anchor kind that needs no further proof. An anchor on the
// thread itself passes on its ids alone, without the thread being read;
// ensure_annotation_anchor_thread does read it.
async::Awaitable<ProductResult<void>> validate_anchor(const ProductService& service,
                                                      const runtime::RuntimeClient* runtime, ThreadId thread_id,
                                                      AnnotationAnchor anchor) {
  if (auto ids = anchor.validate_ids(); !ids) co_return std::unexpected(invalid(ids.error()));
  const auto interaction_id = anchor_interaction(anchor);
  if (!interaction_id) co_return ProductResult<void>();
  auto interaction = co_await thread_interaction(service, thread_id, *interaction_id);
  if (!interaction) co_return std::unexpected(std::move(interaction.error()));
  const auto layer_id = target_layer(anchor);
  // A turn anchor ends here, so a turn can be annotated whatever its completion status and without
  // a graph server.
  if (!layer_id) co_return ProductResult<void>();

  // From here on the subject lies in the graph. What the stored interaction can answer is settled
  // before the runtime is needed, so an unaccepted turn is reported as such even when no runtime
  // is configured.
  if (interaction->completion_status != RunStatus::accepted) {
    co_return std::unexpected(invalid("graph subjects require an accepted interaction"));
  }
  if (!interaction->graph_node_id) co_return std::unexpected(invalid("accepted interaction has no graph identity"));
  const auto root_layer = stored_root_layer(*interaction);
  if (!root_layer) co_return std::unexpected(invalid("accepted interaction has no resolved root layer"));
  if (!runtime) co_return std::unexpected(invalid("Pellinorvaste runtime is unavailable"));
  // A stored node id that is not positive cannot name a node of the graph
  // server; it is no graph identity.
  auto node = graph::NodeId::from(*interaction->graph_node_id);
  if (!node) co_return std::unexpected(invalid("accepted interaction has no graph identity"));

  auto closure = co_await runtime::accepted_graph_closure(*runtime, *node);
  if (!closure) co_return std::unexpected(ProductError::from(std::move(closure.error())));
  // The answer must be for the node asked about and have the root the product stored. If the
  // stored root is 12 and the closure's is 15, the request fails even when the anchored layer is
  // in that closure. subject_in_closure relies on this and does not compare the roots itself.
  if (closure->node_id != *node || closure->root_layer_id.value() != *root_layer) {
    co_return std::unexpected(invalid("accepted graph closure does not match the product interaction"));
  }
  co_return subject_in_closure(anchor, *closure, *layer_id);
}

// Needs no runtime and does not look into the graph: a node anchor with positive ids passes as
// long as its interaction is in the thread.
async::Awaitable<ProductResult<void>> ensure_annotation_anchor_thread(const ProductService& service, ThreadId thread_id,
                                                                      AnnotationAnchor anchor) {
  if (auto ids = anchor.validate_ids(); !ids) co_return std::unexpected(invalid(ids.error()));
  auto thread = co_await service.store().get_thread(thread_id);
  if (!thread) co_return std::unexpected(ProductError::from(std::move(thread.error())));
  if (!*thread) co_return std::unexpected(ProductError::not_found("thread " + std::to_string(thread_id)));
  const auto interaction_id = anchor_interaction(anchor);
  if (!interaction_id) co_return ProductResult<void>();
  // Only the ownership check matters; the interaction that was read is dropped.
  auto interaction = co_await thread_interaction(service, thread_id, *interaction_id);
  if (!interaction) co_return std::unexpected(std::move(interaction.error()));
  co_return ProductResult<void>();
}

async::Awaitable<ProductResult<annotations::Annotation>> create_annotation(const ProductService& service,
                                                                           ThreadId thread_id, AnnotationAnchor anchor,
                                                                           AnnotationAuthor author,
                                                                           AnnotationContent content) {
  // The anchor is passed as a copy because it is still needed for the store call below, where it
  // is moved.
  auto ensured = co_await ensure_annotation_anchor_thread(service, thread_id, anchor);
  if (!ensured) co_return std::unexpected(std::move(ensured.error()));
  auto comment = checked_content(content, false);
  if (!comment) co_return std::unexpected(std::move(comment.error()));
  // The validated comment replaces the submitted one, and the remaining content is moved out only
  // now that the check has read it.
  annotations::AnnotationRevision first{.author_id = std::move(author.id),
                                        .author_display_name = std::move(author.display_name),
                                        .comment = std::move(*comment),
                                        .rating = content.rating,
                                        .state = annotations::AnnotationState::active,
                                        .navigation_context = std::move(content.navigation_context),
                                        .evidence_refs = std::move(content.evidence_refs),
                                        .created_at = now()};
  auto created = co_await service.store().create_annotation(thread_id, std::move(anchor), std::move(first));
  co_return product_result(std::move(created));
}

async::Awaitable<ProductResult<annotations::Annotation>> revise_annotation(
    const ProductService& service, ThreadId thread_id, std::int64_t annotation_id, std::int64_t expected_revision,
    AnnotationAuthor author, AnnotationContent content) {
  // The coroutine keeps only a reference to the service, which must outlive the returned
  // awaitable; the author and the content are moved into it.
  return append(service, thread_id, annotation_id, expected_revision, std::move(author), std::move(content), false);
}

async::Awaitable<ProductResult<annotations::Annotation>> retract_annotation(
    const ProductService& service, ThreadId thread_id, std::int64_t annotation_id, std::int64_t expected_revision,
    AnnotationAuthor author, AnnotationContent content) {
  // The author is recorded on the retraction too, so the appended revision names who withdrew the
  // annotation.
  return append(service, thread_id, annotation_id, expected_revision, std::move(author), std::move(content), true);
}

async::Awaitable<ProductResult<std::vector<annotations::ThreadAnnotationSnapshot>>> snapshot_annotations(
    const ProductService& service, std::vector<ThreadId> thread_ids) {
  auto read = co_await service.store().snapshot_annotations(std::move(thread_ids));
  if (!read) co_return std::unexpected(ProductError::from(std::move(read.error())));
  // The store's empty optional stands for the whole set, so no partial snapshot is returned and
  // the error cannot say which thread was absent.
  if (!*read) co_return std::unexpected(ProductError::not_found("annotation snapshot thread"));
  co_return std::move(**read);
}

// Looks through two layers, first for a storage error and then for the conflict inside it. The
// returned pointer leads into the error, so it must not be used after that error is gone or has
// been moved from.
const std::string* annotation_conflict_text(const ProductError& error) {
  const auto* stored = error.get_if<ProductError::Storage>();
  if (!stored) return nullptr;
  const auto* conflict = stored->error.get_if<storage::StorageError::AnnotationConflict>();
  return conflict ? &conflict->text : nullptr;
}

}  // namespace vostrek::app_server::product
