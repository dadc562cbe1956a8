#pragma once
// A user's personal presentation on the graph side: versions of the
// reserved profile thread published once and never changed, each pinned to
// ordinary interactions for good (read back by
// reads::personal_presentation_attachment). Publication and attachment are
// idempotent so that their caller can retry them; each runs in one write
// transaction of its own.
#include <boost/asio/awaitable.hpp>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/personal_presentation.h"

namespace vostrek::graph {

class GraphDatabase;

// storage::publish_personal_presentation_version in the reserved profile
// thread.
[[nodiscard]] boost::asio::awaitable<GraphResult<PublishedPersonalPresentationVersion>>
publish_personal_presentation_version(const GraphDatabase& database, NodeId version);

// storage::attach_personal_presentation outside the reserved profile thread.
[[nodiscard]] boost::asio::awaitable<GraphResult<PersonalPresentationAttachment>> attach_personal_presentation(
    const GraphDatabase& database, NodeId interaction, NodeId version);

}  // namespace vostrek::graph
