/*
 * Remembers which index elements were written, with which values and targets, so that a caller can
 * skip writing them again. `written` puts an entry into the pending map, `commit` moves pending
 * entries into the committed map and trims that to the capacity, and `discard` drops them. `holds`
 * and `node_known` ask `find`, which sees both maps. Elements are identified by a binary key and
 * compared by a digest, so the property values themselves are not stored.
 */
#include "graph_server/search_index/published_elements.h"

#include <algorithm>
#include <bit>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/text/digest.h"

namespace vostrek::graph_server::search_index {

namespace {

// Eight bytes in the machine's own byte order, which suffices because keys and digests stay in
// this process's memory.
void append_size(std::string& out, std::size_t size) {
  const auto value = static_cast<std::uint64_t>(size);
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Length-prefixed, so that no two element keys or value lists run together.
void append_text(std::string& out, std::string_view text) {
  append_size(out, text.size());
  out.append(text);
}

}  // namespace

std::string PublishedElements::key_of(schema::Table table, std::string_view id, std::string_view from,
                                      std::string_view to) {
  // The table comes first, so equal ids in two tables stay apart. The lengths keep id "ab" with
  // from "c" distinct from id "a" with from "bc". Nodes pass empty ends, which still add their
  // zero lengths.
  std::string key(1, static_cast<char>(table));
  append_text(key, id);
  append_text(key, from);
  append_text(key, to);
  return key;
}

PublishedElements::Digest PublishedElements::digest_of(const schema::IndexElement& element) {
  // The type of each value as well as its bits: the engine tells a null
  // INT64 from 0 and a DOUBLE from an INT64.
  std::string bytes;
  for (const auto& value : element.properties) {
    // An alternative without a branch below adds this index byte alone, which is enough to tell it
    // from the others.
    bytes.push_back(static_cast<char>(value.index()));
    std::visit(
        [&](const auto& held) {
          using T = std::decay_t<decltype(held)>;
          if constexpr (std::is_same_v<T, std::string>) {
            append_text(bytes, held);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            append_size(bytes, static_cast<std::size_t>(held));
          } else if constexpr (std::is_same_v<T, double>) {
            // Compares doubles by their bits, so 0.0 and -0.0 count as different values and cause
            // a write.
            append_size(bytes, static_cast<std::size_t>(std::bit_cast<std::uint64_t>(held)));
          } else if constexpr (std::is_same_v<T, bool>) {
            bytes.push_back(held ? '\1' : '\0');
          }
        },
        value);
  }
  return text::sha256(bytes);
}

const PublishedElements::Entry* PublishedElements::find(const std::string& key) const {
  // Pending comes first because it is the newer state: an element rewritten in the open
  // transaction must be judged by its new values. The returned pointer aims into a map and must
  // not outlive a change to that entry.
  if (const auto found = pending_.find(key); found != pending_.end()) return &found->second;
  if (const auto found = committed_.find(key); found != committed_.end()) return &found->second.entry;
  return nullptr;
}

bool PublishedElements::node_known(schema::Table table, std::string_view id) const {
  return find(key_of(table, id, {}, {})) != nullptr;
}

bool PublishedElements::holds(const schema::IndexElement& element, std::span<const std::string> targets) {
  if (capacity_ == 0) return false;
  const auto* entry = find(key_of(element.table, element.id, element.from, element.to));
  if (entry == nullptr || entry->values != digest_of(element)) return false;
  // The binary search relies on the sorted order that `written` keeps. With no targets, matching
  // values alone are enough.
  return std::ranges::all_of(
      targets, [&](const std::string& target) { return std::ranges::binary_search(entry->targets, target); });
}

void PublishedElements::written(const schema::IndexElement& element, std::span<const std::string> targets) {
  if (capacity_ == 0) return;
  auto key = key_of(element.table, element.id, element.from, element.to);
  const auto* known = find(key);
  // An element already known needs no check of its ends. For an unknown relationship the ends
  // decide whether it is recorded; recording one that was not written would make `holds` skip it
  // later.
  if (known == nullptr && schema::is_relationship(element.table)) {
    const auto [from_table, to_table] = [&] {
      switch (element.table) {
        // The direction differs by table: `contains` runs from layer to content, `expands` and
        // `references` from content to layer, and the remaining relationships join content to
        // content.
        case schema::Table::contains:
          return std::pair{schema::Table::layer, schema::Table::content};
        case schema::Table::expands:
        case schema::Table::references:
          return std::pair{schema::Table::content, schema::Table::layer};
        default:
          return std::pair{schema::Table::content, schema::Table::content};
      }
    }();
    // Perhaps written nothing: an end may be missing.
    if (!node_known(from_table, element.from) || !node_known(to_table, element.to)) return;
  }
  // The targets only ever grow: those known before stay.
  Entry entry{.values = digest_of(element), .targets = {}};
  // `known` may point at the very pending entry that is replaced below, so its targets are copied
  // before that.
  if (known != nullptr) entry.targets = known->targets;
  for (const auto& target : targets) {
    // Inserting at the lower bound keeps the list sorted and free of duplicates: "b" added to "a",
    // "c" lands between them, and a second "b" changes nothing.
    const auto at = std::ranges::lower_bound(entry.targets, target);
    if (at == entry.targets.end() || *at != target) entry.targets.insert(at, target);
  }
  pending_.insert_or_assign(std::move(key), std::move(entry));
}

void PublishedElements::commit() {
  for (auto& [key, entry] : pending_) {
    if (auto found = committed_.find(key); found != committed_.end()) {
      found->second.entry = std::move(entry);
      // Splicing moves the node to the front without invalidating the iterator stored with the
      // entry. Only a write renews an age; a lookup through `holds` does not.
      ages_.splice(ages_.begin(), ages_, found->second.age);
      continue;
    }
    ages_.push_front(key);
    committed_.emplace(key, Held{.entry = std::move(entry), .age = ages_.begin()});
  }
  pending_.clear();
  while (committed_.size() > capacity_) {
    // The map entry goes first, because the key to erase is read from the list node that is then
    // removed. With capacity 2 and A older than B, committing C drops A.
    committed_.erase(ages_.back());
    ages_.pop_back();
  }
}

void PublishedElements::discard() noexcept { pending_.clear(); }

void PublishedElements::clear() noexcept {
  pending_.clear();
  committed_.clear();
  ages_.clear();
}

}  // namespace vostrek::graph_server::search_index
