#pragma once
// The waits and pauses of the child completion steps, apart from the road
// they run on, so the server state can hold the one it reads at start-up
// without the road's headers.
#include <chrono>

namespace vostrek::app_server::runs {

// How long a child's approval observer waits, after its provider ended,
// for the harness to report its open requests settled.
inline constexpr std::chrono::milliseconds child_approval_drain{30'000};

// The waits and pauses of the child steps; tests shorten them.
struct ChildWaits {
  // Between tries of a settlement, an attempt's end, a cleanup pass and a
  // graph read that must land.
  std::chrono::milliseconds retry{250};
  // The graph observer's pause while the child is active, and the unit of
  // its back-off after failed cycles (and of the approval observer's).
  std::chrono::milliseconds poll{100};
  // The unit of the provider wait's back-off.
  std::chrono::milliseconds provider_base{100};
  // How long the approval observer drains after the provider ended.
  std::chrono::milliseconds approval_drain = child_approval_drain;
  // The approval observer's pause once it gave up.
  std::chrono::milliseconds approval_give_up_pause{1'000};
  // Between the polls of a launch that waits for another's preparation.
  std::chrono::milliseconds preparation_poll{10};
  // Consecutive failures before an observer gives up on its side.
  int failure_limit = 20;
};

}  // namespace vostrek::app_server::runs
