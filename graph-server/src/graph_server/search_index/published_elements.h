#pragma once
// What one connection knows the index to hold, element by element: the
// digest of each element's values and targets it is known to carry, for
// the elements its own publications wrote. A publication skips an element
// the index already holds with the same values under every one of its
// targets, so publishing a completion again writes only what changed;
// writing costs the engine milliseconds a statement, looking up here
// nothing.
//
// Knowledge only ever falls short of the index, never beyond it: what an
// open transaction wrote is held apart until its commit and dropped when it
// ends any other way (a failed statement ends it too); a removal forgets
// everything, since deleting a node takes every relationship still on it;
// and the oldest entries go once `capacity` are held. An element not known
// here is simply written.
#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph_server/search_index/schema.h"

namespace vostrek::graph_server::search_index {

class PublishedElements {
 public:
  // Some 200 bytes each: the last thousands of small publications.
  static constexpr std::size_t default_capacity = 16'384;

  // 0 keeps nothing: every element is written.
  explicit PublishedElements(std::size_t capacity = default_capacity) : capacity_(capacity) {}

  // Whether the index holds the element with these values under every one
  // of `targets` (texts, as schema::target_texts gives them), as committed
  // or as written in the open transaction.
  [[nodiscard]] bool holds(const schema::IndexElement& element, std::span<const std::string> targets);

  // The element's statement succeeded in the open transaction: a node is
  // there now with these values, and a relationship too when it was there
  // already or both its ends are known to be (a relationship's merge writes
  // nothing without them).
  void written(const schema::IndexElement& element, std::span<const std::string> targets);

  // The open transaction committed, or ended otherwise.
  void commit();
  void discard() noexcept;
  // The index lost elements nobody listed.
  void clear() noexcept;

  // Whether the node is known to be there (as committed or as written in
  // the open transaction), with its values.
  [[nodiscard]] bool node_known(schema::Table table, std::string_view id) const;

  std::size_t size() const noexcept { return committed_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  using Digest = std::array<std::uint8_t, 32>;
  struct Entry {
    Digest values{};
    std::vector<std::string> targets;  // sorted
  };
  struct Held {
    Entry entry;
    std::list<std::string>::iterator age;
  };

  static std::string key_of(schema::Table table, std::string_view id, std::string_view from, std::string_view to);
  static Digest digest_of(const schema::IndexElement& element);
  // The entry written in the open transaction, else the committed one.
  const Entry* find(const std::string& key) const;

  std::size_t capacity_;
  std::unordered_map<std::string, Held> committed_;
  std::list<std::string> ages_;  // newest first
  std::unordered_map<std::string, Entry> pending_;
};

}  // namespace vostrek::graph_server::search_index
