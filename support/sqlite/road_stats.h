#pragma once
// What a write road has run so far: light enough for a store's own header.
#include <cstddef>
#include <cstdint>

namespace vostrek::sqlite {

struct RoadStats {
  std::uint64_t groups = 0;  // sets of writes taken from the queue together
  std::uint64_t writes = 0;  // writes in them
  std::size_t largest_group = 0;
};

}  // namespace vostrek::sqlite
