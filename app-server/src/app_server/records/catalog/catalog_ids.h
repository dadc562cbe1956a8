#pragma once
// How the model catalog names providers, model families and family kinds,
// and the one rule every textual identifier taken from outside must keep.
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_server/records/catalog/catalog_error.h"
#include "support/json/codec.h"
#include "support/json/enum.h"

namespace vostrek::app_server::product {

// A provider's identifier: any text as read; operations that take one from
// outside hold it to `validate_stable_id` under the name "providerId".
class ProviderId {
 public:
  ProviderId() = default;
  explicit ProviderId(std::string text) : text_(std::move(text)) {}

  const std::string& text() const noexcept { return text_; }

  friend bool operator==(const ProviderId&, const ProviderId&) = default;
  friend auto operator<=>(const ProviderId&, const ProviderId&) = default;

 private:
  std::string text_;
};

// A model family's row id, above 0 once built.
class ModelFamilyId {
 public:
  // Only for records being filled by the JSON reader; never a valid id.
  constexpr ModelFamilyId() = default;

  // Invalid "model_family_id_invalid" for 0 and below.
  static std::expected<ModelFamilyId, CatalogError> try_from_value(std::int64_t value);
  // Element by element; the first refusal ends the conversion.
  static std::expected<std::vector<ModelFamilyId>, CatalogError> try_from_values(std::span<const std::int64_t> values);
  // For values already known to be positive (checked rows, constants).
  static constexpr ModelFamilyId unchecked(std::int64_t value) { return ModelFamilyId(value); }

  static constexpr std::string_view invalid_message = "familyId must be a positive integer";

  constexpr std::int64_t value() const noexcept { return value_; }

  friend constexpr bool operator==(ModelFamilyId, ModelFamilyId) = default;
  friend constexpr auto operator<=>(ModelFamilyId, ModelFamilyId) = default;

 private:
  constexpr explicit ModelFamilyId(std::int64_t value) : value_(value) {}
  std::int64_t value_ = 0;
};

// Managed families are derived from a provider's catalog under a model
// policy; custom ones are composed by the user. The same text is the JSON
// form and the stored form.
class ModelFamilyKind {
 public:
  enum Value : std::uint8_t { system, custom };

  constexpr ModelFamilyKind() = default;
  constexpr ModelFamilyKind(Value value) : value_(value) {}

  // Exactly "system" or "custom"; anything else is a broken stored row.
  static std::expected<ModelFamilyKind, CatalogError> from_database(std::string_view text);

  constexpr operator Value() const noexcept { return value_; }
  std::string_view text() const noexcept { return value_ == system ? "system" : "custom"; }

 private:
  Value value_ = system;
};

// Succeeds for a text without surrounding Unicode white space, of at most
// 200 scalars, holding no control character (C0, DEL, C1) and no line or
// paragraph separator. `field` is the JSON member name the message names.
std::expected<void, CatalogError> validate_stable_id(std::string_view value, std::string_view field);

}  // namespace vostrek::app_server::product

namespace vostrek::json {

// A bare string; any string reads.
template <>
struct Codec<app_server::product::ProviderId> {
  static bool read(Reader& in, app_server::product::ProviderId& out) {
    std::string text;
    if (!in.read_string(text)) return false;
    out = app_server::product::ProviderId(std::move(text));
    return true;
  }
  static void write(Writer& out, const app_server::product::ProviderId& id) { out.write_string(id.text()); }
};

// A bare integer; 0 and below refused with the catalog's own message.
template <>
struct Codec<app_server::product::ModelFamilyId> {
  static bool read(Reader& in, app_server::product::ModelFamilyId& out) {
    std::int64_t raw = 0;
    if (!in.read_i64(raw)) return false;
    if (raw <= 0) return in.fail(std::string(app_server::product::ModelFamilyId::invalid_message));
    out = app_server::product::ModelFamilyId::unchecked(raw);
    return true;
  }
  static void write(Writer& out, app_server::product::ModelFamilyId id) { out.write_i64(id.value()); }
};

template <>
struct Enum<app_server::product::ModelFamilyKind::Value> {
  using Kind = app_server::product::ModelFamilyKind;
  static constexpr std::pair<std::string_view, Kind::Value> values[] = {{"system", Kind::system},
                                                                        {"custom", Kind::custom}};
};

template <>
struct Codec<app_server::product::ModelFamilyKind> {
  using Kind = app_server::product::ModelFamilyKind;
  static bool read(Reader& in, Kind& out) {
    Kind::Value value = Kind::system;
    if (!Codec<Kind::Value>::read(in, value)) return false;
    out = value;
    return true;
  }
  static void write(Writer& out, Kind kind) { Codec<Kind::Value>::write(out, kind); }
};

}  // namespace vostrek::json

template <>
struct std::hash<vostrek::app_server::product::ProviderId> {
  std::size_t operator()(const vostrek::app_server::product::ProviderId& id) const noexcept {
    return std::hash<std::string>{}(id.text());
  }
};

template <>
struct std::hash<vostrek::app_server::product::ModelFamilyId> {
  std::size_t operator()(vostrek::app_server::product::ModelFamilyId id) const noexcept {
    return std::hash<std::int64_t>{}(id.value());
  }
};
