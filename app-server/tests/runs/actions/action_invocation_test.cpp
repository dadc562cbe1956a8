// The commit epoch of a saved answer, which ranks the answers of one
// connected input: unsigned 128-bit decimal, an optional leading "+".
#include "app_server/runs/actions/action_invocation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace action_invocation_test {

using vostrek::app_server::runs::commit_epoch;

// 2^128 - 1 in decimal.
const std::string largest = "340282366920938463463374607431768211455";

TEST(CommitEpoch, ReadsUnsigned128BitDecimalsWithAnOptionalPlus) {
  constexpr unsigned __int128 all_ones = ~static_cast<unsigned __int128>(0);
  struct Case {
    std::string text;
    std::optional<unsigned __int128> epoch;
  };
  const std::vector<Case> cases = {
      {"12", 12},
      {"+12", 12},
      {"0", 0},
      {"007", 7},
      // Past 64 bits: a nanosecond clock's epoch times a counter.
      {"18446744073709551616", static_cast<unsigned __int128>(1) << 64},
      {largest, all_ones},
      {"+" + largest, all_ones},
      {"340282366920938463463374607431768211456", std::nullopt},
      {"3402823669209384634633746074317682114550", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = commit_epoch(c.text);
    EXPECT_EQ(read.has_value(), c.epoch.has_value()) << '"' << c.text << '"';
    if (read && c.epoch) {
      EXPECT_TRUE(*read == *c.epoch) << '"' << c.text << '"';
    }
  }
}

}  // namespace action_invocation_test
