#pragma once
// Removing an imported conversation: the graph of its thread, its staging
// row and the search-index publications of its completions, all or
// nothing. Idempotent: an import id that names no import succeeds without
// writing anything.
//
// Takes, in this order, the target's write order, the shared side of the
// search-publication lock and an immediate write transaction (the order of
// a finalisation, so the two run one after the other), and holds both
// guards to the end. Every index call shares one deadline, now plus the
// import expiry.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "graph/error.h"

namespace vostrek::graph {

class GraphDatabase;

namespace import {

// Forbidden "imported conversation is referenced by another thread" while
// an action of another thread targets one of the thread's layers.
[[nodiscard]] boost::asio::awaitable<GraphResult<void>> remove_imported_conversation(const GraphDatabase& database,
                                                                                     std::string import_id);

}  // namespace import
}  // namespace vostrek::graph
