#pragma once
// A stored image asset of an accepted node, as the control read serves it:
// a detail asset of its authored detail or one of its image icons.
#include <cstdint>
#include <string>
#include <vector>

namespace vostrek::graph {

struct AcceptedDetailAssetMetadata {
  std::string asset_id;
  std::string digest_sha256;  // 64 lowercase hexadecimal characters
  std::string media_type;
  std::uint64_t byte_length = 0;
  std::string provenance_source;
  std::string provenance_file_name;

  friend bool operator==(const AcceptedDetailAssetMetadata&, const AcceptedDetailAssetMetadata&) = default;
};

struct AcceptedDetailAsset {
  AcceptedDetailAssetMetadata metadata;
  std::vector<std::uint8_t> content;  // checked against the digest and length

  friend bool operator==(const AcceptedDetailAsset&, const AcceptedDetailAsset&) = default;
};

}  // namespace vostrek::graph
