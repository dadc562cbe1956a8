/*
 * Checks the stored text of run statuses in both directions and the rule that marks a failed run
 * as quarantined. Each status is written out and read back, near misses must read as no status,
 * and the quarantine table pairs statuses with error texts to show that both have to fit.
 */
#include "app_server/records/run_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace run_status_test {

using vostrek::app_server::product::is_quarantined;
using vostrek::app_server::product::parse_run_status;
using vostrek::app_server::product::quarantine_prefix;
using vostrek::app_server::product::run_status_text;
using vostrek::app_server::product::run_statuses;
using vostrek::app_server::product::RunStatus;

TEST(RunStatusTest, EveryStatusReadsBackFromItsOwnStoredTextAndNoTwoShareOne) {
  std::set<std::string_view> texts;
  for (const RunStatus status : run_statuses) {
    const auto text = run_status_text(status);
    EXPECT_FALSE(text.empty());
    // insert reports false for a text already in the set, which is how two statuses sharing one
    // text would show.
    EXPECT_TRUE(texts.insert(text).second) << text;
    EXPECT_EQ(parse_run_status(text), status) << text;
  }
  // Spells the texts out, because a round trip alone would still pass after a rename that made
  // stored rows unreadable.
  EXPECT_EQ(texts, (std::set<std::string_view>{"not_started", "preparing", "submitted", "queued", "running",
                                               "waiting_for_approval", "paused", "interrupted", "accepted", "failed",
                                               "stopped", "profile_pending"}));
}

TEST(RunStatusTest, OnlyTheExactTextIsAStatus) {
  for (const std::string_view text :
       {"", "Accepted", "accepted ", " accepted", "ACCEPTED", "quarantined", "cancelled", "not started"}) {
    EXPECT_EQ(parse_run_status(text), std::nullopt) << '"' << text << '"';
  }
  // The explicit length of 9 keeps the trailing NUL in the view; a parser that stopped at the NUL
  // would accept it.
  EXPECT_EQ(parse_run_status(std::string_view("accepted\0", 9)), std::nullopt);
}

TEST(RunStatusTest, OnlyAFailureWhoseErrorBeginsWithThePrefixIsQuarantined) {
  const std::string pending = std::string(quarantine_prefix) + " the graph did not answer.";
  // One leading space is enough to miss the prefix, so the match is at the very start and nothing
  // is trimmed.
  const std::string indented = " " + pending;
  struct Case {
    RunStatus status;
    std::optional<std::string_view> error;
    bool quarantined;
  };
  const Case cases[] = {
      {RunStatus::failed, pending, true},
      {RunStatus::failed, quarantine_prefix, true},
      {RunStatus::failed, std::nullopt, false},
      {RunStatus::failed, "", false},
      {RunStatus::failed, "It failed.", false},
      {RunStatus::failed, "canonical reconciliation pending: the graph did not answer.", false},
      {RunStatus::failed, indented, false},
      {RunStatus::failed, "Canonical reconciliation pending", false},
      {RunStatus::stopped, pending, false},
      {RunStatus::accepted, pending, false},
      {RunStatus::interrupted, pending, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_quarantined(c.status, c.error), c.quarantined)
        << run_status_text(c.status) << " \"" << c.error.value_or("(none)") << '"';
  }
}

}  // namespace run_status_test
