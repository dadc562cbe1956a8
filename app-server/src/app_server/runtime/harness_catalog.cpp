/*
 * Holds the catalog's JSON value type, a few questions asked of a loaded catalog, and the codec
 * that carries such values through the record reader and writer unchanged. Copies of a value share
 * one immutable JSON document through a shared pointer.
 */
#include "app_server/runtime/harness_catalog.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "support/json/record.h"
#include "support/json/value.h"

namespace vostrek::app_server::runtime {

// Holds JSON null rather than an empty pointer, because comparison dereferences value_ without a
// check.
CatalogJsonValue::CatalogJsonValue() : value_(std::make_shared<const nlohmann::json>()) {}

CatalogJsonValue::CatalogJsonValue(nlohmann::json value)
    : value_(std::make_shared<const nlohmann::json>(std::move(value))) {}

// Copies share a pointer, so they compare equal without walking the document; only separate
// documents are compared in depth.
bool operator==(const CatalogJsonValue& left, const CatalogJsonValue& right) {
  return left.value_ == right.value_ || *left.value_ == *right.value_;
}

// Accepts ASCII only, whatever the locale: "a-1.b" passes, while "-a" and the empty text fail.
bool machine_identifier(std::string_view text) {
  const auto alphanumeric = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (text.empty() || !alphanumeric(text.front())) return false;
  return std::ranges::all_of(text, [&](char c) { return alphanumeric(c) || c == '-' || c == '.' || c == '_'; });
}

// True for a catalog without configurations too, since all_of holds on an empty range.
bool is_test_catalog(const HarnessCatalog& catalog) {
  return std::ranges::all_of(catalog.configurations,
                             [](const auto& item) { return item.second.configuration.implementation == "test"; });
}

bool has_configuration(const HarnessCatalog& catalog, std::string_view name) {
  return catalog.configurations.find(name) != catalog.configurations.end();
}

nlohmann::json harness_configuration_json(const HarnessConfiguration& configuration) {
  return json::to_value(configuration);
}

nlohmann::json graph_capability_profile_json(const GraphCapabilityProfile& profile) { return json::to_value(profile); }

}  // namespace vostrek::app_server::runtime

namespace vostrek::json {

bool Codec<app_server::runtime::CatalogJsonValue>::read(Reader& in, app_server::runtime::CatalogJsonValue& out) {
  nlohmann::json value;
  // On failure out keeps its earlier value, as it is assigned only after a complete read.
  if (!in.read_any(value)) return false;
  out = app_server::runtime::CatalogJsonValue(std::move(value));
  return true;
}

void Codec<app_server::runtime::CatalogJsonValue>::write(Writer& out,
                                                         const app_server::runtime::CatalogJsonValue& value) {
  out.write_any(value.value());
}

namespace harness_catalog_detail {

bool read_json_object(Reader& in, app_server::runtime::CatalogJsonValue& out) {
  // The kind is checked before anything is read, so a non-object is refused with a type error and
  // out stays untouched.
  if (in.kind() != Kind::object) return in.fail_invalid_type(phrase::a_map);
  return Codec<app_server::runtime::CatalogJsonValue>::read(in, out);
}

void write_json_value(Writer& out, const app_server::runtime::CatalogJsonValue& value) {
  Codec<app_server::runtime::CatalogJsonValue>::write(out, value);
}

}  // namespace harness_catalog_detail

}  // namespace vostrek::json
