/*
 * Withdraws accepted publications from the search index through a single index write, whose
 * identity is a digest over exactly those publications. The digest is computed first, while the
 * list is intact, because the fill callback later moves each publication out of it into the write.
 */
#include "graph/completion/withdrawal.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "graph/completion/accept.h"
#include "support/async/co_try.h"
#include "support/json/record.h"
#include "support/text/digest.h"

namespace vostrek::graph::completion {

GraphResult<std::string> removal_identity(const std::vector<AcceptedGraphPublication>& publications) {
  std::string text;
  try {
    json::Writer out(text);
    // The list order is part of the digest: the publications A, B and B, A give different
    // identities.
    out.begin_array();
    out.write_string("remove");
    out.begin_array();
    for (const AcceptedGraphPublication& publication : publications) json::write(out, publication);
    out.end_array();
    out.end_array();
  } catch (const std::exception& error) {
    return std::unexpected(GraphError::internal(fmt::format("search removal identity failed: {}", error.what())));
  }
  return text::sha256_digest("sha256:", text);
}

boost::asio::awaitable<GraphResult<void>> remove_from_index_and_record(
    SearchTarget target, std::vector<AcceptedGraphPublication> publications, const GraphDatabase& database,
    sqlite::Session& transaction, SearchDeadline expiry) {
  auto identity = removal_identity(publications);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  // Captures the parameter by reference, which holds because this coroutine awaits the write below
  // and its frame outlives the callback. The entries are moved from, so the callback is good for
  // one run only.
  IndexWriteFill fill = [&publications, expiry](SearchIndexWrite& write) -> boost::asio::awaitable<GraphResult<void>> {
    for (AcceptedGraphPublication& publication : publications) {
      VOSTREK_CO_TRY(removed, deadline(expiry, write.remove(std::move(publication))));
    }
    co_return GraphResult<void>{};
  };
  co_return co_await write_index_and_record(target, std::move(*identity), expiry, database, transaction,
                                            std::move(fill));
}

}  // namespace vostrek::graph::completion
