#pragma once
// Tokens of the sessions registered over the internal routes (annotation
// sessions, input operator sessions), each with its record. Shared by every
// copy of the state; the lock is held for one map operation only.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vostrek::app_server::state {

template <class Session>
class SessionRegistry {
 public:
  void insert(std::string token, Session session) {
    std::lock_guard lock(mutex_);
    sessions_.insert_or_assign(std::move(token), std::move(session));
  }
  bool erase(std::string_view token) {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(token);
    if (found == sessions_.end()) return false;
    sessions_.erase(found);
    return true;
  }
  bool contains(std::string_view token) const {
    std::lock_guard lock(mutex_);
    return sessions_.contains(token);
  }
  std::optional<Session> find(std::string_view token) const {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(token);
    if (found == sessions_.end()) return std::nullopt;
    return found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Session, std::less<>> sessions_;
};

// What an annotation session carries is its family's; until that family
// registers sessions the record holds nothing.
struct AnnotationSession {};

}  // namespace vostrek::app_server::state
