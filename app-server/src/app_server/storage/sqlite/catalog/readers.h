#pragma once
// Readers of the catalog tables into the catalog's records: the building
// blocks of the model settings view and of the onboarding projection.
// Each runs a fixed number of whole-table statements on the session it is
// given (inside the caller's transaction when the session is one) and joins
// the rows in memory; nothing here writes. Failed statements and column
// reads are Database; broken stored rows IncompatibleSchema; unreadable
// stored JSON Serialization.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Row;
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::product {
struct FamilyPolicyReference;
struct ModelFamily;
struct ModelSettingsDefaults;
struct ProductHarness;
struct Provider;
struct ProviderDefinition;
struct UnavailableReason;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::storage::sqlite::catalog {

// The singleton preferences row, with its defaults-modified flag; a missing
// row is Database (row not found).
[[nodiscard]] std::expected<product::ModelSettingsDefaults, StorageError> load_defaults(
    vostrek::sqlite::Session& session);

// The product-visible harnesses by label, then name, with compatibility,
// rules, access contracts and family policy; the members the view computes
// hold their starting values (false, empty lists).
[[nodiscard]] std::expected<std::vector<product::ProductHarness>, StorageError> load_harnesses(
    vostrek::sqlite::Session& session);

// The family policy of each product-visible harness, in load_harnesses'
// order, none where it names none; a policy stored half is
// IncompatibleSchema as there. What a catalog publication's policy step
// reads.
[[nodiscard]] std::expected<std::vector<std::optional<product::FamilyPolicyReference>>, StorageError>
load_harness_family_policies(vostrek::sqlite::Session& session);

// The active providers by label, then id, each with its models by order,
// then id.
[[nodiscard]] std::expected<std::vector<product::Provider>, StorageError> load_providers(
    vostrek::sqlite::Session& session);

// The active families in their order, each read by load_family.
[[nodiscard]] std::expected<std::vector<product::ModelFamily>, StorageError> load_families(
    vostrek::sqlite::Session& session);

// Every provider definition by label, then id, whatever its lifecycle.
[[nodiscard]] std::expected<std::vector<product::ProviderDefinition>, StorageError> load_provider_definitions(
    vostrek::sqlite::Session& session);

// The stored reason pair of the columns unavailable_reason_code and
// unavailable_reason_message: both NULL is none, both set a reason (empty
// texts count as set), one alone IncompatibleSchema "availability reason
// code and message must be stored together".
[[nodiscard]] std::expected<std::optional<product::UnavailableReason>, StorageError> reason_from_row(
    const vostrek::sqlite::Row& row);
// The same pair at two columns of a statement that does not name them.
[[nodiscard]] std::expected<std::optional<product::UnavailableReason>, StorageError> reason_from_row(
    const vostrek::sqlite::Row& row, int code_column, int message_column);

// "codex-basic" gives "Codex Basic": pieces between hyphen-minus signs,
// empty ones dropped, each with its first character upper-cased by the full
// mapping ("ß" gives "SS"), joined with one space.
std::string harness_label(std::string_view identifier);

}  // namespace vostrek::app_server::storage::sqlite::catalog
