/*
 * Turns raw numbers and texts into catalog identifiers and kinds, or refuses them with a
 * CatalogError. Values from requests are refused as invalid with a code, while an unknown stored
 * kind is reported as a broken stored invariant.
 */
#include "app_server/records/catalog/catalog_ids.h"

#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::product {

namespace {

constexpr std::size_t max_stable_id_scalars = 200;

// Controls (C0, DEL, C1) and the two separators that break a line.
constexpr bool breaks_a_stable_id(char32_t c) noexcept {
  // A tab (0x09) or 0x85 breaks an id; an inner space (0x20) or 0xA0 does not.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// `rest` is joined to the field name as it stands, so callers supply the leading colon or space.
CatalogError stable_id_invalid(std::string_view field, std::string_view rest) {
  std::string message(field);
  message += rest;
  return CatalogError::invalid("stable_id_invalid", message);
}

}  // namespace

std::expected<ModelFamilyId, CatalogError> ModelFamilyId::try_from_value(std::int64_t value) {
  if (value <= 0) return std::unexpected(CatalogError::invalid("model_family_id_invalid", invalid_message));
  return ModelFamilyId(value);
}

std::expected<std::vector<ModelFamilyId>, CatalogError> ModelFamilyId::try_from_values(
    std::span<const std::int64_t> values) {
  std::vector<ModelFamilyId> ids;
  ids.reserve(values.size());
  // All or nothing: 3, 0, 5 fails at 0 and the converted 3 is dropped. On success order and
  // duplicates are kept.
  for (const std::int64_t value : values) {
    auto id = try_from_value(value);
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

std::expected<ModelFamilyKind, CatalogError> ModelFamilyKind::from_database(std::string_view text) {
  if (text == "system") return ModelFamilyKind(system);
  if (text == "custom") return ModelFamilyKind(custom);
  return std::unexpected(CatalogError::stored_invariant("model family has an unknown kind"));
}

std::expected<void, CatalogError> validate_stable_id(std::string_view value, std::string_view field) {
  const std::string_view trimmed = text::trim_white_space(value);
  // Trimming only shortens, so a different size means there was surrounding white space. The text
  // is refused, not repaired.
  if (trimmed.empty() || trimmed.size() != value.size()) {
    return std::unexpected(stable_id_invalid(field, ": must be a non-empty string without surrounding whitespace"));
  }
  // Counts scalars, not bytes: 200 two-byte letters take 400 bytes and still pass.
  if (text::count_scalars(value) > max_stable_id_scalars) {
    return std::unexpected(stable_id_invalid(field, " is not a valid stable identifier"));
  }
  // Bytes that are not UTF-8 never make an identifier either.
  const text::Utf8Scalars scalars(value);
  for (auto it = scalars.begin(); it != scalars.end(); ++it) {
    if (!it.well_formed() || breaks_a_stable_id(*it)) {
      return std::unexpected(stable_id_invalid(field, " is not a valid stable identifier"));
    }
  }
  return {};
}

}  // namespace vostrek::app_server::product
