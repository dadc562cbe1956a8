#pragma once
// Tokens of the sessions registered over the internal routes (annotation
// sessions, input operator sessions), each with its record. Shared by every
// copy of the state; the lock is held for one map operation only.
//
// The map is keyed by the SHA-256 of the token, never by the token itself:
// a lookup then compares digests, so how long it takes tells nothing about
// how much of a guessed token matched. Tokens are never logged or echoed.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "support/text/digest.h"

namespace vostrek::app_server::state {

template <class Session>
class SessionRegistry {
 public:
  void insert(std::string token, Session session) {
    const auto key = text::sha256(token);
    std::lock_guard lock(mutex_);
    sessions_.insert_or_assign(key, std::move(session));
  }
  bool erase(std::string_view token) {
    const auto key = text::sha256(token);
    std::lock_guard lock(mutex_);
    return sessions_.erase(key) > 0;
  }
  bool contains(std::string_view token) const {
    const auto key = text::sha256(token);
    std::lock_guard lock(mutex_);
    return sessions_.contains(key);
  }
  std::optional<Session> find(std::string_view token) const {
    const auto key = text::sha256(token);
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(key);
    if (found == sessions_.end()) return std::nullopt;
    return found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<text::Sha256Bytes, Session> sessions_;
};

// A reviewer's session: the threads it may annotate and the author its
// revisions carry (both texts trimmed, 1 to 256 bytes).
struct AnnotationSession {
  std::set<std::int64_t> thread_ids;
  std::string author_id;
  std::string author_display_name;

  friend bool operator==(const AnnotationSession&, const AnnotationSession&) = default;
};

}  // namespace vostrek::app_server::state
