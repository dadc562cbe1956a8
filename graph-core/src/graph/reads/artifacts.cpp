// Which draft artifacts a completion is about to present, for the
// visual-assets service to fingerprint before the move that presents them.
#include "graph/reads/artifacts.h"

#include <nlohmann/json.hpp>

#include "graph/completion/plan.h"
#include "graph/interaction_handle.h"
#include "graph/storage/sqlite/nodes.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

boost::asio::awaitable<GraphResult<std::vector<std::pair<NodeId, nlohmann::json>>>> reads::draft_artifacts_for(
    const GraphWriter& writer, std::optional<CurrentTransition> transition) {
  using Listed = std::vector<std::pair<NodeId, nlohmann::json>>;
  auto work = [&writer, &transition](sqlite::Session& session) -> GraphResult<Listed> {
    if (auto active = writer.scope().require_active_authority(session); !active) return std::unexpected(active.error());
    // An advance or a return presents the layers its own layer reaches; a
    // stop or fail presents nothing more.
    std::optional<LayerId> layer;
    if (transition) {
      if (const auto* advance = std::get_if<current_transition::Advance>(&*transition)) {
        layer = advance->layer_id;
      } else if (const auto* to = std::get_if<current_transition::Return>(&*transition)) {
        layer = to->layer_id;
      } else {
        return Listed{};
      }
    }
    auto plan = layer ? completion::CompletionPlan::build_current(session, writer.scope(), *layer)
                      : completion::CompletionPlan::build(session, writer.scope());
    // The acceptance that follows builds its own plan and reports what is
    // wrong with it; until then nothing is presented.
    if (!plan) return Listed{};
    // Every row is converted before any is dropped, so a damaged row fails
    // the listing whether or not the plan holds its node.
    auto listed = storage::nodes::draft_artifacts(session, writer.scope().root);
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::erase_if(*listed, [&](const auto& pair) { return !plan->nodes.contains(pair.first); });
    return std::move(*listed);
  };
  co_return co_await writer.database().store().read<Listed>(std::move(work));
}

}  // namespace vostrek::graph
