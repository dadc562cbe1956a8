// libFuzzer target: one export file line, read, written and read again.
#include <cstddef>
#include <cstdint>

#include "conversation_export/fuzz/export_line_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vostrek::app_server::conversation_export::fuzz::run_export_line_input(data, size);
  return 0;
}
