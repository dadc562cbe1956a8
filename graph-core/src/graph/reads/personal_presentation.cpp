/*
 * Resolves the personal presentation pinned to an interaction into the attachment and the accepted
 * graph it names. The attachment row leads to a version interaction, whose own scope is used to
 * read the closure, and the closure's root layer is then checked against the attachment.
 */
#include "graph/reads/personal_presentation.h"

#include <utility>

#include "graph/completion/output.h"
#include "graph/database.h"
#include "graph/scope.h"
#include "graph/storage/sqlite/personal_presentation.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

boost::asio::awaitable<GraphResult<std::optional<ResolvedPersonalPresentation>>>
reads::personal_presentation_attachment(const GraphDatabase& database, NodeId interaction) {
  using Resolved = std::optional<ResolvedPersonalPresentation>;
  // One snapshot, so the pin and the graph it names cannot drift apart.
  auto work = [interaction](sqlite::Session& session) -> GraphResult<Resolved> {
    auto attachment = storage::personal_presentation_attachment_row(session, interaction);
    if (!attachment) return std::unexpected(std::move(attachment.error()));
    // No attachment is a normal outcome and ends the read with an empty optional.
    if (!*attachment) return Resolved{};
    const NodeId version = (*attachment)->version_interaction_node_id;
    auto scope = InteractionScope::read(session, version);
    if (!scope) return std::unexpected(std::move(scope.error()));
    auto closure = completion::read_accepted_closure_on(session, *scope, version);
    if (!closure) return std::unexpected(std::move(closure.error()));
    // Stays empty when the version has no accepted closure, so the check below also decides that
    // case.
    std::optional<LayerId> root;
    if (*closure) root = (*closure)->root_layer_id;
    if (auto same = storage::check_attached_closure(**attachment, root); !same) {
      return std::unexpected(std::move(same.error()));
    }
    // Dereferencing the closure relies on the check above having returned an error for an empty
    // root.
    return Resolved(ResolvedPersonalPresentation{.attachment = **attachment, .graph = std::move(**closure)});
  };
  co_return co_await database.store().read<Resolved>(std::move(work));
}

}  // namespace vostrek::graph
