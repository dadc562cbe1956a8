#pragma once
// The search index on disk: one directory beside the graph store file,
// holding complete indexes as generations and a pointer naming the one that
// serves.
//
//   graph.sqlite.dodovad/
//     active                       "generation-{pid}-{ns}\n"
//     generations/generation-…/store
//     quarantine/generation-…      the generation last moved out of service
//     rollback/generation-…        a copy of it
//
// A new generation is built aside, flushed, and published by renaming a
// fresh pointer file onto "active". Every path handed out or accepted stays
// inside the layout: names read back from disk are checked against the shape
// this module gives them, and symbolic links are refused where a directory
// or the pointer is expected. Directories are made 0700 and files 0600: they
// hold a copy of the user's graph.
//
// All of it is blocking file-system work; callers run it on threads where
// blocking is allowed, one operation at a time.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "graph_server/search_index/chained_error.h"

namespace vostrek::graph_server::search_index {

using Done = std::expected<void, ChainedError>;
using PathOrError = std::expected<std::filesystem::path, ChainedError>;
using MaybePathOrError = std::expected<std::optional<std::filesystem::path>, ChainedError>;

// "generation-{pid}-{ns}": both numbers in decimal digits.
[[nodiscard]] bool is_generation_name(std::string_view name) noexcept;

// Where the worker finds a checked generation's database.
struct GenerationStore {
  std::filesystem::path path;
  // Nothing lies at `path` yet: the engine will create the database.
  bool is_new = false;
};

struct StoreLayout {
  // The index directory.
  std::filesystem::path root;

  // The graph store file's path with ".dodovad" appended to its text.
  static StoreLayout beside(const std::filesystem::path& graph_store);

  std::filesystem::path generations() const { return root / "generations"; }
  std::filesystem::path quarantine() const { return root / "quarantine"; }
  std::filesystem::path rollback() const { return root / "rollback"; }
  std::filesystem::path pointer() const { return root / "active"; }

  // The generation the pointer names; nothing when there is no pointer.
  [[nodiscard]] MaybePathOrError active_generation() const;

  // A new, empty generation directory.
  [[nodiscard]] PathOrError create_generation() const;

  // `generation` names a generation of this layout; it need not exist.
  [[nodiscard]] Done validate_generation_reference(const std::filesystem::path& generation) const;
  // As the reference check, and the generation is a plain directory.
  [[nodiscard]] Done validate_generation_path(const std::filesystem::path& generation) const;

  // The database path inside a checked generation.
  [[nodiscard]] std::expected<GenerationStore, ChainedError> generation_store(
      const std::filesystem::path& generation) const;

  // Flushes a finished generation and makes it the active one.
  [[nodiscard]] Done publish(const std::filesystem::path& generation) const;

  // Moves a generation out of service into quarantine (with a copy in
  // rollback) or, without the flag, into rollback. Each of the two keeps
  // only the generation retained last. A generation already gone is done.
  [[nodiscard]] Done retain_previous(const std::filesystem::path& previous, bool into_quarantine) const;

  // A new generation holding a copy of a database lying at "active" itself
  // (the older layout) with its sidecars; nothing when the root is not one.
  [[nodiscard]] MaybePathOrError snapshot_legacy_active() const;
  // Deletes the older layout's sidecar files ("active" plus a suffix).
  [[nodiscard]] Done remove_legacy_sidecars() const;

  // Deletes pointer files that a publication left behind when it failed.
  // Only safe while nothing publishes: when the store opens.
  [[nodiscard]] Done remove_stale_pointer_files() const;
};

// The seam through which the worker opens a generation with the engine:
// `open` is given the checked database path and whether it is new, and
// returns std::expected<T, ChainedError>.
template <class Open>
auto open_generation(const StoreLayout& layout, const std::filesystem::path& generation, Open&& open)
    -> std::invoke_result_t<Open&, const std::filesystem::path&, bool> {
  auto store = layout.generation_store(generation);
  if (!store) return std::unexpected(std::move(store.error()));
  return open(store->path, store->is_new);
}

// Copies a generation tree; every copied file and directory is flushed.
[[nodiscard]] Done copy_generation(const std::filesystem::path& source, const std::filesystem::path& destination);

// Full syncs through to the storage device.
[[nodiscard]] Done sync_file(const std::filesystem::path& path);
[[nodiscard]] Done sync_directory(const std::filesystem::path& path);
// Every file, then every directory bottom-up; symbolic links are refused.
[[nodiscard]] Done sync_tree(const std::filesystem::path& path);

// The path itself (not what a final link points to) is a directory.
[[nodiscard]] Done ensure_plain_directory(const std::filesystem::path& path);
// Absent or anything but a symbolic link.
[[nodiscard]] Done reject_symlink_if_present(const std::filesystem::path& path);

}  // namespace vostrek::graph_server::search_index
