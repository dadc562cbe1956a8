/*
 * Turns a chain of causes, outermost first, into the text printed when start-up fails.
 */
#include "support/process/startup_error.h"

#include <cstdio>

#include <fmt/format.h>

namespace vostrek::process {

std::string StartupError::describe() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  const bool numbered = chain_.size() > 2;
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    // A chain of three prints its two causes as 0 and 1; a chain of two prints its cause
    // unnumbered.
    out += numbered ? fmt::format("\n    {}: {}", i - 1, chain_[i]) : fmt::format("\n    {}", chain_[i]);
  }
  return out;
}

int StartupError::report() const {
  std::fprintf(stderr, "Error: %s\n", describe().c_str());
  return 1;
}

}  // namespace vostrek::process
