// Replays the export line fuzz target's committed corpus, seeded with the
// lines of the hand-written export file: every input stays a regression
// test in the ordinary build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "conversation_export/fuzz/export_line_input.h"

namespace {

TEST(ExportLineCorpus, EveryInputReadsWritesAndReadsBackEqual) {
  const std::filesystem::path corpus = VOSTREK_EXPORT_FUZZ_CORPUS;
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  std::size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    SCOPED_TRACE(entry.path().filename().string());
    vostrek::app_server::conversation_export::fuzz::run_export_line_input(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++replayed;
  }
  EXPECT_GE(replayed, 6U);
}

}  // namespace
