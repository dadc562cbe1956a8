#pragma once
// Start-up brings the catalog in line with the harness configurations the
// runtime offers this time: harness rows with their readiness, rules and
// compatibility, placeholder providers, two retired configurations and the
// default harness, all in one write transaction.
#include <expected>
#include <string_view>
#include <vector>

#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Pool;
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::product {
struct RuntimeProductHarness;
}

namespace vostrek::app_server::storage::sqlite::catalog {

// What a harness missing from the runtime, or no longer loaded, is marked
// with in `runtime_configuration_digest`.
inline constexpr std::string_view not_loaded_digest = "sha256:not-loaded";
inline constexpr std::string_view unavailable_digest = "sha256:unavailable";

// Checks every listed harness's model rules before touching the database
// (a refusal is Catalog), then writes the list inside "BEGIN IMMEDIATE" on
// one of `pool`'s connections. Any failure rolls everything back: the
// catalog keeps what it held. Blocks the calling thread.
[[nodiscard]] std::expected<void, StorageError> initialize_model_catalog(
    const vostrek::sqlite::Pool& pool, std::string_view default_harness,
    const std::vector<product::RuntimeProductHarness>& harnesses);

// Moves the threads, the resumable interactions and the default harness of
// `retired` to `replacement` and hides `retired`, on the caller's
// transaction; does nothing unless `harnesses` names `replacement` and not
// `retired`.
[[nodiscard]] std::expected<void, StorageError> retire_absent_product_harness(
    vostrek::sqlite::Session& transaction, const std::vector<product::RuntimeProductHarness>& harnesses,
    std::string_view retired, std::string_view replacement);

}  // namespace vostrek::app_server::storage::sqlite::catalog
