// The thread icon an agent proposes: kept beside its completion until the
// accepted output carries it to the app server, which decides whether the
// thread takes it.
#include <string>
#include <utility>

#include "graph/model/icon.h"
#include "graph/storage/sqlite/completion_outputs.h"
#include "graph/writer/writer.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

boost::asio::awaitable<GraphResult<bool>> GraphWriter::propose_thread_icon(std::string name) const {
  auto work = [this, &name](sqlite::Session& tx) -> GraphResult<bool> {
    // Checked first, so an unknown name on a closed interaction is refused
    // like any other write.
    if (auto writable = ensure_writable(tx); !writable) return std::unexpected(std::move(writable.error()));
    const auto icon = resolve_icon_name(name);
    if (!icon) return false;
    auto stored = storage::completion_outputs::propose_thread_icon(tx, scope_.root, *icon);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return true;
  };
  co_return co_await database_.store().write<bool>(std::move(work));
}

}  // namespace vostrek::graph
