// The lifecycle call while no service is registered, driven in-process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/in_process_state.h"
#include "graph_server/visual_assets/exchange.h"

namespace vostrek::graph_server {
namespace visual_assets_exchange_test {

using nlohmann::json;

class VisualAssetsExchange : public testing::InProcessState {};

// Without a service nothing is sent, and the gate keeps what the
// operation carries.
TEST_F(VisualAssetsExchange, WithoutAServiceTheLifecycleAnswersWhatTheOperationCarries) {
  const auto node = interaction(5);
  struct Case {
    const char* operation;
    std::uint64_t generation;
  };
  const Case cases[] = {
      {R"({"kind":"activate","completionEpoch":4})", 1},
      {R"({"kind":"pause","expectedGeneration":5,"barrierId":"b"})", 5},
      {R"({"kind":"resume","assetGeneration":6,"barrierId":"b"})", 6},
      {R"({"kind":"pause","expectedGeneration":0,"assetGeneration":9})", 0},
      {R"({"kind":"pause","expectedGeneration":-1})", 1},
      {R"({"kind":"pause","expectedGeneration":2.5})", 1},
      {R"({"kind":"finalize-revoke","assetGeneration":"3"})", 1},
      {R"([7])", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    const auto operation = json::parse(c.operation);
    const auto generation = run(visual_assets_lifecycle(state(), node, operation));
    ASSERT_TRUE(generation.has_value());
    EXPECT_EQ(*generation, c.generation);
  }
}

}  // namespace visual_assets_exchange_test
}  // namespace vostrek::graph_server
