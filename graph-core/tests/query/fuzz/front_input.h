#pragma once
// One input of the query front (request reader, preflight, parser, planner),
// shared by the fuzz target and the test that replays its corpus. Aborts
// when an answer breaks what every answer must hold.
#include <cstddef>
#include <cstdint>

namespace vostrek::graph::fuzz {

void run_front_input(const std::uint8_t* data, std::size_t size);

}  // namespace vostrek::graph::fuzz
