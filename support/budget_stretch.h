#pragma once
// Sanitized builds run several times slower, and their tests run many
// programs at once: the fixed time budgets of engine work stretch by this
// factor there, so that a saturated test machine does not miss them. Other
// builds keep the budgets as they are.
namespace vostrek {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr int budget_stretch = 4;
// A search runs several engine statements, each of which allocates through
// the sanitizer's allocator: a search of a few milliseconds takes a few
// hundred there, and seconds on a saturated two-core machine.
inline constexpr int query_wall_time_stretch = 16;
#else
inline constexpr int budget_stretch = 1;
inline constexpr int query_wall_time_stretch = 1;
#endif

}  // namespace vostrek
