/*
 * Walks the stored presentation profile and takes each version still in use to the graph server
 * first and to the product database second. The graph server's answer passes an identity check in
 * between, so a version whose IDs and completion output disagree is not recorded. Calls are
 * awaited one at a time, and failures travel up as StartupError values, which end the opening of
 * the server.
 */
#include "app_server/startup/presentation_profile.h"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/runtime/graph/personal_presentation.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/storage/sqlite/personal_presentation.h"
#include "app_server/storage/sqlite/store.h"

namespace vostrek::app_server::startup {

namespace {

using process::StartupError;
namespace stored = storage::sqlite::personal_presentation;

// Builds the storage layer's conflict error only for its display text, so a mismatch found here is
// worded as that error type words it.
StartupError conflict(std::string text) {
  return StartupError(
      storage::StorageError(storage::StorageError::PersonalPresentationConflict{std::move(text)}).display());
}

// A missing path, a string or a fraction such as 7.0 gives nullopt, which compares unequal to
// every ID.
std::optional<std::int64_t> integer_at(const nlohmann::json& value, const char* pointer) {
  const nlohmann::json::json_pointer at(pointer);
  if (!value.contains(at)) return std::nullopt;
  const auto& found = value.at(at);
  // The JSON library counts unsigned numbers as integers too, so this test comes first:
  // 9223372036854775808 is refused here, while the signed branch would turn it negative.
  if (found.is_number_unsigned()) {
    const auto number = found.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (found.is_number_integer()) return found.get<std::int64_t>();
  return std::nullopt;
}

// The identity the graph side returned must be whole and agree with the
// completion output it carries.
std::expected<nlohmann::json, StartupError> checked_output(
    const runtime::MaterializedPersonalPresentationVersion& version) {
  const std::int64_t node = version.version_interaction_node_id.value();
  const std::int64_t layer = version.root_layer_id.value();
  if (node < 1 || layer < 1) return std::unexpected(conflict("graph version and root layer IDs must be positive"));
  // With exceptions off, malformed text yields a discarded value, which the check below reports as
  // a conflict.
  nlohmann::json output = nlohmann::json::parse(version.output_json, nullptr, false);
  const bool matches = !output.is_discarded() && output.is_object() && integer_at(output, "/nodeId") == node &&
                       integer_at(output, "/rootLayer/layer/id") == layer;
  if (!matches) return std::unexpected(conflict("completion output does not match the published version identity"));
  return output;
}

// The parameters are references, so they must outlive every await; the key lives in the profile
// that the calling coroutine holds.
boost::asio::awaitable<std::expected<void, StartupError>> ensure_version(
    const runtime::RuntimeClient& client, const storage::sqlite::SqliteProductStore& store, const std::string& key,
    const PublicationClock& clock) {
  auto ensuring = runtime::ensure_personal_presentation_version(client, key);
  auto materialized = co_await std::move(ensuring);
  if (!materialized) co_return std::unexpected(StartupError(materialized.error().to_string()));
  std::string published_at = clock();
  auto output = checked_output(*materialized);
  if (!output) co_return std::unexpected(std::move(output.error()));
  stored::PersonalPresentationPublication publication{
      .version_key = key,
      .graph_node_id = materialized->version_interaction_node_id.value(),
      .root_layer_id = materialized->root_layer_id.value(),
      .published_at = std::move(published_at),
      .completion_output = json::SharedValue(std::move(*output)),
      // Both digests of the accepted profile interaction are "sha256:" and
      // the version key.
      .input_digest = key,
  };
  // Reached only with a matching identity. A failure here ends the step although the graph server
  // already has the version.
  auto recording = stored::publish_personal_presentation_version(store, std::move(publication));
  auto recorded = co_await std::move(recording);
  if (!recorded) co_return std::unexpected(StartupError(recorded.error().display()));
  co_return std::expected<void, StartupError>{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, StartupError>> ensure_personal_presentation_profile(
    const runtime::RuntimeClient& client, const storage::sqlite::SqliteProductStore& store, PublicationClock clock) {
  auto reading = stored::personal_presentation_profile(store);
  auto profile = co_await std::move(reading);
  if (!profile) co_return std::unexpected(StartupError(profile.error().display()));
  for (const auto& version : profile->versions) {
    // A retired version is skipped before any graph call or clock reading.
    if (version.retired) continue;
    auto ensuring = ensure_version(client, store, version.version_key, clock);
    auto ensured = co_await std::move(ensuring);
    if (!ensured) co_return ensured;
  }
  co_return std::expected<void, StartupError>{};
}

}  // namespace vostrek::app_server::startup
