#pragma once
// One input of the export line reader, shared by the fuzz target and the
// test that replays its corpus: the bytes are read as one line; a record
// that reads is written, read again and must come back equal, and written
// again to the same bytes. Aborts when that breaks.
#include <cstddef>
#include <cstdint>

namespace vostrek::app_server::conversation_export::fuzz {

void run_export_line_input(const std::uint8_t* data, std::size_t size);

}  // namespace vostrek::app_server::conversation_export::fuzz
