#pragma once
// Makes the server state: here, at the top, because its members come from
// every floor (sessions and gates from state/, the draft-preview client from
// visual_assets/).
#include <cstdint>
#include <string>

#include "graph/database.h"
#include "graph_server/state/server_state.h"

namespace vostrek::graph_server {

// Empty sessions, registrations and gates; version 1 with every temporal
// switch off; no search index.
ServerState make_server_state(graph::GraphDatabase database, std::string control_token);

// A fresh draft-preview client with `limit` renders per interaction.
ServerState with_draft_preview_limit(ServerState state, std::uint32_t limit);

}  // namespace vostrek::graph_server
