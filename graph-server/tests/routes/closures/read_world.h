#pragma once
// One graph seen by many readers, for the accepted-closure routes and the
// agent's plain reads: a running server (root-current-write on, a stand-in
// visual-assets service) holding
// - `earlier`: an accepted completion of project 7, thread 70, written with
//   SQL, whose invoke action was called durably (child `child`), and the
//   child's own accepted single-call invoke action called again (child
//   `grandchild`);
// - `foreign`: the same in project 8, thread 80;
// - `imported`: the same in thread 90 without a project, marked imported;
// - `reader` and `neighbour`: two active interactions of project 7, thread
//   71, with tokens "reader" and "neighbour", each with its own drafts
//   authored over HTTP (two nodes, two layers, a root and an onward action).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/current_scenario.h"
#include "graph-core/tests/fixtures/published_completion.h"

namespace vostrek::graph_server::testing {

// What one interaction authored over HTTP, as the routes answered it.
struct AuthoredDrafts {
  std::int64_t cover = 0;
  // The node route's answer for `cover`, byte for byte.
  std::string cover_answer;
  std::int64_t detail = 0;
  std::int64_t root_layer = 0;
  std::int64_t detail_layer = 0;
  std::int64_t root_action = 0;
  std::int64_t onward = 0;
};

// An invoke action published by `source`'s accepted completion.
struct ChildPublication {
  std::int64_t layer = 0;
  std::int64_t node = 0;
  std::int64_t run = 0;
};

class ReadWorld {
 public:
  explicit ReadWorld(const std::vector<std::string>& options = {"--temporal-schema-read",
                                                                "--temporal-root-current-write"});

  CurrentScenario s;
  bool ready = false;

  vostrek::testing::PublishedCompletion earlier;
  vostrek::testing::PublishedCompletion foreign;
  vostrek::testing::PublishedCompletion imported;
  std::int64_t child = 0;
  std::int64_t invocation = 0;
  ChildPublication child_output;
  std::int64_t grandchild = 0;
  std::int64_t nested_invocation = 0;

  std::int64_t reader = 0;
  std::int64_t neighbour = 0;
  AuthoredDrafts mine;
  AuthoredDrafts theirs;

  std::string database() const { return s.at.database(); }
  // GET with "Authorization: Bearer <token>" (none: no header).
  std::optional<RawResponse> get(std::string_view target, std::optional<std::string_view> token) const;
  // Any request with the given header lines.
  std::optional<RawResponse> raw(std::string_view method, std::string_view target,
                                 const std::vector<std::string>& headers, std::string_view body = {}) const;

  // The reader submits its drafts; the output's answer.
  std::optional<RawResponse> accept_reader();
  // Raises the stored epoch of `interaction`'s authority, as a cut-over of
  // its broker does, leaving the bound tokens in the session map.
  void raise_epoch(std::int64_t interaction) const;

 private:
  void build();
  AuthoredDrafts author(std::string_view token, std::int64_t interaction);
  std::int64_t interaction_in(std::int64_t project, std::int64_t thread);
  // The durable invocation of `action` from `source`: child, invocation.
  std::pair<std::int64_t, std::int64_t> invoke(std::int64_t source, std::int64_t layer, std::int64_t action,
                                               std::string_view key);
};

}  // namespace vostrek::graph_server::testing
