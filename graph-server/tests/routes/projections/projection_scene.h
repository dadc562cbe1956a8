#pragma once
// The fixture of the completion-following reads: a running server with
// every temporal switch on, and the callers the reads must tell apart. Only
// the control token reads; a graph token (live or revoked), a wrong token
// and no token are all refused the same way.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/authoring_server.h"
#include "graph-core/tests/fixtures/published_completion.h"

namespace vostrek::graph_server::testing {

inline const std::vector<std::string> every_switch{"--temporal-schema-read", "--temporal-root-current-write",
                                                   "--temporal-projection-ui", "--temporal-invoke-resolution",
                                                   "--temporal-provider-recursion"};

struct Caller {
  std::string name;
  std::optional<std::string> token;  // none: no authorization header
};

class ProjectionScene {
 public:
  explicit ProjectionScene(const std::vector<std::string>& options = every_switch);

  AuthoringServer at;
  // An interaction holding the live graph token "agent"; the token
  // "revoked" was minted for it too and then revoked.
  std::int64_t agent_interaction = 0;

  std::string database() const { return at.database(); }

  // Every caller that is not trusted control.
  static std::vector<Caller> refused_callers();

  // A JSON request as `caller` (the control token when none is named).
  std::optional<RawResponse> call(std::string_view method, std::string_view target, std::string_view body = {},
                                  const std::optional<Caller>& caller = std::nullopt) const;

  // A control stop of the interaction's completion at `revision`.
  void stop(std::int64_t interaction, std::uint64_t revision = 0) const;

  // An earlier message's accepted completion, written with SQL.
  vostrek::testing::PublishedCompletion publish(std::optional<std::int64_t> project, std::int64_t thread) const;
  // Marks the thread as an imported conversation.
  void import_thread(std::optional<std::int64_t> project, std::int64_t thread) const;
};

// The 401 of a caller without the control token.
std::string unauthorized();

}  // namespace vostrek::graph_server::testing
