// libFuzzer target: the query front from raw bytes to a plan or an error.
#include <cstddef>
#include <cstdint>

#include "query/fuzz/front_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vostrek::graph::fuzz::run_front_input(data, size);
  return 0;
}
