#include "app_server/records/catalog/provider_catalog.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "support/json/compact.h"
#include "support/json/record.h"

namespace vostrek::app_server::product {

std::expected<ModelMetadata, json::ReadError> ModelMetadata::from_text(std::string_view text) {
  return json::read_text<ModelMetadata>(text);
}

bool read_catalog_snapshot_set_aside(json::Reader& in, std::span<const SetAsideMember> members,
                                     ProviderCatalogSnapshot& out) {
  using Snapshot = ProviderCatalogSnapshot;
  constexpr std::size_t count = json::detail::member_count<Snapshot>;
  constexpr auto indices = std::make_index_sequence<count>{};
  std::array<bool, count> seen{};
  const json::Reader::Mark end = in.mark();
  // Body order, so the first faulty member of the body is the one reported.
  for (const SetAsideMember& member : members) {
    in.restore(member.value);
    if (json::detail::read_if_member(in, out, member.name, seen, indices) == 0) return false;
  }
  in.restore(end);
  return json::detail::settle_absent_members(in, out, seen, indices);
}

std::string write_provider_definitions(std::span<const ProviderDefinition> definitions) {
  std::string out;
  json::Writer writer(out);
  writer.begin_array();
  for (const ProviderDefinition& definition : definitions) json::write(writer, definition);
  writer.end_array();
  return out;
}

}  // namespace vostrek::app_server::product

namespace vostrek::json {

bool Codec<app_server::product::ModelMetadata>::read(Reader& in, app_server::product::ModelMetadata& out) {
  nlohmann::json value;
  if (!in.read_any(value)) return false;
  out.compact_ = write_value(value);
  return true;
}

void Codec<app_server::product::ModelMetadata>::write(Writer& out, const app_server::product::ModelMetadata& value) {
  // The text is already compact and sorted, but the writer places commas
  // itself, so the value goes through it once more.
  out.write_any(nlohmann::json::parse(value.compact()));
}

}  // namespace vostrek::json
