/*
 * Checks reading and writing of export lines against each other; a broken promise prints the line
 * and aborts, so the fuzzer sees a crash and the corpus test dies with it.
 */
#include "conversation_export/fuzz/export_line_input.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app_server/conversation_export/record_stream.h"

namespace vostrek::app_server::conversation_export::fuzz {

namespace {

[[noreturn]] void broken(const char* promise, std::string_view line) {
  // The view need not end in a NUL, so its length is passed as the precision; printing still stops
  // at a NUL inside the line.
  std::fprintf(stderr, "export line broke its promise: %s\n%.*s\n", promise, static_cast<int>(line.size()),
               line.data());
  std::abort();
}

}  // namespace

void run_export_line_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto record = read_export_line(bytes, 1);
  if (!record) {
    // Refusing arbitrary bytes is a normal outcome; only an error without text is a failure.
    if (record.error().text().empty()) broken("every failure has a text", bytes);
    return;
  }
  const std::string written = write_export_line(*record);
  const auto again = read_export_line(written, 1);
  if (!again) broken("a written line reads", written);
  if (!(*again == *record)) broken("a written line reads back equal", written);
  if (write_export_line(*again) != written) broken("writing is deterministic", written);
}

}  // namespace vostrek::app_server::conversation_export::fuzz
