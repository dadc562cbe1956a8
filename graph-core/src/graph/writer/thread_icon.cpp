// The thread icon an agent proposes: kept beside its completion until the
// accepted output carries it to the app server, which decides whether the
// thread takes it.
#include "graph/writer/thread_icon.h"

#include <string>
#include <utility>

#include "graph/interaction_handle.h"
#include "graph/model/icon.h"
#include "graph/storage/sqlite/completion_outputs.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

boost::asio::awaitable<GraphResult<bool>> writer::propose_thread_icon(const GraphWriter& writer, std::string name) {
  auto work = [&writer, &name](sqlite::Session& tx) -> GraphResult<bool> {
    // Checked first, so an unknown name on a closed interaction is refused
    // like any other write.
    if (auto writable = writer.ensure_writable(tx); !writable) return std::unexpected(std::move(writable.error()));
    const auto icon = resolve_icon_name(name);
    if (!icon) return false;
    auto stored = storage::completion_outputs::propose_thread_icon(tx, writer.scope().root, *icon);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return true;
  };
  co_return co_await writer.database().store().write<bool>(std::move(work));
}

}  // namespace vostrek::graph
