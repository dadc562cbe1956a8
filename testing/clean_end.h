#pragma once
// Fails the running test when a program it started did not end cleanly:
// ended by a signal it was not sent on purpose, a status other than 0 when
// asked to stop, or a sanitizer report. The fixtures that start the two
// programs call it when they let them go.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "testing/process.h"

namespace vostrek::testing {

inline void expect_clean_end(Process& process, std::string_view program) {
  const std::string fault = process.end_fault();
  if (!fault.empty()) ADD_FAILURE() << program << " (pid " << process.pid() << ") " << fault;
}

}  // namespace vostrek::testing
