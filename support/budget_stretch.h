#pragma once
// Sanitized builds run several times slower, and their tests run many
// programs at once: the fixed time budgets of engine work stretch by this
// factor there, so that a saturated test machine does not miss them. Other
// builds keep the budgets as they are.
namespace vostrek {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr int budget_stretch = 4;
#else
inline constexpr int budget_stretch = 1;
#endif

}  // namespace vostrek
