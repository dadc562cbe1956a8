/*
 * Gives the detail-asset routes typed values on both sides of the wire. The resolution body and
 * the read query are parsed into structs through the Shape and QueryShape specialisations, and the
 * answer is written out through its own Shape. The two factories turn the graph core's
 * accepted-asset records into that answer. The wire's member names live only in the
 * specialisations, so renaming a struct field leaves the protocol as it is.
 */
#pragma once
// The records of the detail-asset routes: the resolution body, the query
// of the control read and its answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/model/detail_asset.h"
#include "support/http/extract.h"
#include "support/json/shape.h"

namespace vostrek::graph_server {

// Logical asset identities, in the caller's order.
struct ResolveDetailAssetsRequest {
  // No limit on count or length applies while the body is read; the resolve route checks both
  // itself.
  std::vector<std::string> logical_ids;
};

struct DetailAssetReadQuery {
  // Stays empty when the caller names no revision, and is handed to the graph lookup in that form.
  std::optional<std::uint64_t> expected_revision;
  bool metadata_only = false;
};

struct DetailAssetProvenance {
  std::string source;
  std::string file_name;
};

// The answer of the control read; the bytes only when asked for.
struct DetailAssetAnswer {
  std::string asset_id;
  std::string digest_sha256;
  std::string media_type;
  std::uint64_t byte_length = 0;
  DetailAssetProvenance provenance;
  // Filled only by the overload that takes a whole asset; the metadata overload leaves it empty.
  std::optional<std::string> content_base64;

  static DetailAssetAnswer of(const graph::AcceptedDetailAssetMetadata& metadata);
  static DetailAssetAnswer of(const graph::AcceptedDetailAsset& asset);
};

}  // namespace vostrek::graph_server

namespace vostrek::json {

template <>
struct Shape<graph_server::ResolveDetailAssetsRequest> {
  using T = graph_server::ResolveDetailAssetsRequest;
  static constexpr std::string_view name = "ResolveDetailAssetsRequest";
  static constexpr auto members = json::members(json::required("logicalIds", &T::logical_ids));
  // A misspelt or extra member refuses the body instead of being ignored.
  static constexpr auto unknown = Unknown::refuse;
};

template <>
struct Shape<graph_server::DetailAssetProvenance> {
  using T = graph_server::DetailAssetProvenance;
  static constexpr std::string_view name = "DetailAssetProvenance";
  static constexpr auto members =
      json::members(json::required("source", &T::source), json::required("fileName", &T::file_name));
};

template <>
struct Shape<graph_server::DetailAssetAnswer> {
  using T = graph_server::DetailAssetAnswer;
  static constexpr std::string_view name = "DetailAssetAnswer";
  static constexpr auto members = json::members(
      json::required("assetId", &T::asset_id), json::required("digestSha256", &T::digest_sha256),
      json::required("mediaType", &T::media_type), json::required("byteLength", &T::byte_length),
      json::required("provenance", &T::provenance), json::optional("contentBase64", &T::content_base64, json::omit));
};

}  // namespace vostrek::json

namespace vostrek::http {

template <>
struct QueryShape<graph_server::DetailAssetReadQuery> {
  using T = graph_server::DetailAssetReadQuery;
  static constexpr auto fields = http::query_fields(http::query_field("expectedRevision", &T::expected_revision),
                                                    http::query_field("metadataOnly", &T::metadata_only));
};

}  // namespace vostrek::http
