// The interaction input digest of a long message (64 KiB) with 20 contexts,
// against plain SHA-256 of the same bytes: what writing the document costs
// on top of hashing it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "graph/model/context.h"
#include "support/text/digest.h"

namespace {

using namespace vostrek::graph;

// Prose-like text: mostly ASCII, a line break every ~80 bytes, a quotation
// mark and a tab now and then, a two-byte letter every ~200 bytes.
std::string make_text(std::size_t size) {
  std::string text;
  text.reserve(size);
  std::uint32_t state = 12345;
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    const std::uint32_t r = (state >> 16) % 200;
    if (r == 0 && text.size() + 2 <= size) {
      text += "\xc3\xa9";
    } else if (r < 3) {
      text += '\n';
    } else if (r == 3) {
      text += '"';
    } else if (r == 4) {
      text += '\t';
    } else if (r < 35) {
      text += ' ';
    } else {
      text += static_cast<char>('a' + r % 26);
    }
  }
  return text;
}

std::vector<InteractionContextDraft> make_contexts(int count) {
  std::vector<InteractionContextDraft> contexts;
  for (int i = 0; i < count; ++i) {
    contexts.push_back({{NodeId::unchecked(1000 + i), NodeId::unchecked(10 + i / 5), LayerId::unchecked(200 + i)},
                        {"This step reads the whole file twice; merge the passes.", "Keep the \"retry\" path.",
                         "Why does it stop here?"}});
  }
  return contexts;
}

void BM_InteractionInputDigest(benchmark::State& state) {
  const std::string text = make_text(64 * 1024);
  const auto contexts = make_contexts(20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(interaction_input_digest(text, contexts));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_InteractionInputDigest);

// The floor: SHA-256 over the text alone.
void BM_Sha256Only(benchmark::State& state) {
  const std::string text = make_text(64 * 1024);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vostrek::text::sha256_hex(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Sha256Only);

}  // namespace
