#pragma once
// Rows that finalising an imported conversation writes for its actions:
// the action rows themselves, their conversion and payload rows, the invoke
// bindings, the bound input icon checks and the update that reconnects an
// invoked result to its invoke.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/imported.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::graph::storage::import_actions {

struct ImportedActionRow {
  std::optional<ProjectId> project;
  ThreadId thread;
  std::int64_t source_node = 0;
  std::optional<std::int64_t> source_layer;
  std::string_view kind;
  const std::optional<std::string>& relation;
  std::string_view label;
  std::string_view variant;
  const std::optional<std::string>& icon;
  const std::optional<std::string>& description;
  std::optional<std::int64_t> target_layer;
  const std::optional<std::string>& interaction_text;
  bool response = false;
  std::int64_t owner = 0;
  std::string_view client_key;
  std::optional<bool> reusable;
};

// An accepted action row; the new row id.
[[nodiscard]] GraphResult<std::int64_t> insert(sqlite::Session& session, const ImportedActionRow& row);

// The conversion row under the import of `thread`; nothing when the thread
// has no import.
[[nodiscard]] GraphResult<void> insert_conversion(sqlite::Session& session, std::int64_t action, ThreadId thread,
                                                  std::int64_t target_layer);

[[nodiscard]] GraphResult<void> insert_invoke_binding(sqlite::Session& session, std::int64_t invoke, std::int64_t input,
                                                      std::int64_t position);

// Whether the node already associates `asset.asset_id` with other bytes, as
// a detail asset or as an icon.
[[nodiscard]] GraphResult<bool> asset_pin_conflicts(sqlite::Session& session, std::int64_t node,
                                                    const graph::ImportedDetailAsset& asset);

// Targets an invoke that has no target yet; the number of rows changed.
[[nodiscard]] GraphResult<std::int64_t> resolve_invoke_target(sqlite::Session& session, std::int64_t action,
                                                              std::int64_t target_layer);

}  // namespace vostrek::graph::storage::import_actions
