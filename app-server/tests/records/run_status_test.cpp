#include "app_server/records/run_status.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace run_status_test {

using vostrek::app_server::product::parse_run_status;
using vostrek::app_server::product::run_status_text;
using vostrek::app_server::product::run_statuses;
using vostrek::app_server::product::RunStatus;

TEST(RunStatusTest, EveryStatusReadsBackFromItsOwnStoredTextAndNoTwoShareOne) {
  std::set<std::string_view> texts;
  for (const RunStatus status : run_statuses) {
    const auto text = run_status_text(status);
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(texts.insert(text).second) << text;
    EXPECT_EQ(parse_run_status(text), status) << text;
  }
  EXPECT_EQ(texts, (std::set<std::string_view>{"not_started", "preparing", "submitted", "queued", "running",
                                               "waiting_for_approval", "paused", "interrupted", "accepted", "failed",
                                               "stopped", "profile_pending"}));
}

TEST(RunStatusTest, OnlyTheExactTextIsAStatus) {
  for (const std::string_view text :
       {"", "Accepted", "accepted ", " accepted", "ACCEPTED", "quarantined", "cancelled", "not started"}) {
    EXPECT_EQ(parse_run_status(text), std::nullopt) << '"' << text << '"';
  }
  EXPECT_EQ(parse_run_status(std::string_view("accepted\0", 9)), std::nullopt);
}

}  // namespace run_status_test
