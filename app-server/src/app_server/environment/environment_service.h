#pragma once
// The one inspector every environment request of the server shares. It
// turns a folder and a label into a snapshot within 2 seconds, never
// writing to the repository, and keeps the server safe under load: 32
// admission permits, 4 Git permits (a busy server answers
// "inspection_capacity" after at most 100 ms instead of queueing), one lock
// per folder so a folder is inspected by one request at a time, and a
// 200 ms cache of results. The blocking work runs on a pool of its own, so a
// slow Git holds no thread of the store or of the network.
//
//   EnvironmentInspector inspector;
//   EnvironmentSnapshot snapshot = co_await inspector.inspect(project.path, project.name);
//
// A request that stops waiting at its deadline leaves its task running with
// the permits and the folder lock, released when the task ends; its late
// result is dropped.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/async/awaitable_fwd.h"

#include "app_server/environment/snapshot.h"

namespace vostrek::app_server::environment {

class EnvironmentInspector {
 public:
  using Inspection = std::function<EnvironmentSnapshot(const std::string& folder, const std::string& label,
                                                       Clock::time_point deadline)>;
  using StoredPathCheck =
      std::function<std::optional<EnvironmentSnapshot>(const std::string& folder, const std::string& label)>;

  struct Options {
    Inspection inspection;  // empty: the real inspection sequence
    StoredPathCheck check;  // empty: the real stored-path check
    Clock::duration budget = std::chrono::seconds(2);
    Clock::duration cache_life = std::chrono::milliseconds(200);
  };

  EnvironmentInspector();
  explicit EnvironmentInspector(Options options);

  // Always a snapshot.
  async::Awaitable<EnvironmentSnapshot> inspect(std::string folder, std::string label) const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

// The cache and lock key of a folder: its components, so that repeated
// separators, inner "." and a trailing separator make no difference.
std::string folder_key(std::string_view folder);

}  // namespace vostrek::app_server::environment
