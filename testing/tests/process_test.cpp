// How a child's end is judged, on /bin/sh children that end each way a
// program can: what Process::end_fault() says of it, and how it left the
// child. Every process test's clean-end check stands on this answer.
#include "testing/process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

namespace vostrek::testing {
namespace {

using namespace std::chrono_literals;

// What the test does before it asks for the fault.
enum class Before {
  ready,       // reads the child's "ready" line: its traps are set
  ended,       // waits for the child to end by itself
  killed,      // reads "ready", then kills it with SIGKILL on purpose
  on_purpose,  // waits for its end, then says the end was on purpose
};

struct Case {
  std::string name;
  std::string script;
  Before before;
  std::chrono::milliseconds limit;
  std::string fault;  // how the fault starts; empty: no fault
  std::string also;   // more of the fault's text
  ExitStatus ends;
};

// The sanitizers' report folder the Process names in the child's options,
// with the file prefix it names for each.
const std::string asan_report = R"("${ASAN_OPTIONS##*log_path=}.$$")";
const std::string ubsan_report = R"("${UBSAN_OPTIONS##*log_path=}.$$")";

ExitStatus status(int code) { return {.code = code, .signal = std::nullopt}; }
ExitStatus killed_by(int signal) { return {.code = std::nullopt, .signal = signal}; }

TEST(ProcessEnd, EndFaultNamesEachWayAChildEnds) {
  const std::vector<Case> cases = {
      {.name = "a stop on SIGTERM with status 0",
       .script = "trap 'exit 0' TERM; echo ready; while :; do sleep 0.05; done",
       .before = Before::ready,
       .limit = 20s,
       .fault = "",
       .also = "",
       .ends = status(0)},
      {.name = "an abort of its own",
       .script = "ulimit -c 0; echo 'the store went away' >&2; kill -ABRT $$",
       .before = Before::ended,
       .limit = 20s,
       .fault = "ended by SIGABRT",
       .also = "the end of its standard error:\nthe store went away\n",
       .ends = killed_by(SIGABRT)},
      {.name = "status 3",
       .script = "echo 'cannot open the store' >&2; exit 3",
       .before = Before::ended,
       .limit = 20s,
       .fault = "exited with status 3",
       .also = "the end of its standard error:\ncannot open the store\n",
       .ends = status(3)},
      {.name = "SIGTERM's default end",
       .script = "echo ready; exec sleep 30",
       .before = Before::ready,
       .limit = 20s,
       .fault = "ended by SIGTERM",
       .also = "",
       .ends = killed_by(SIGTERM)},
      {.name = "SIGTERM ignored past the limit",
       .script = "trap '' TERM; echo ready; exec sleep 30",
       .before = Before::ready,
       .limit = 200ms,
       .fault = "did not stop within 200 ms of SIGTERM",
       .also = "",
       .ends = killed_by(SIGKILL)},
      {.name = "a report in its folder, then status 0",
       .script = "printf 'ERROR: AddressSanitizer: heap-use-after-free\\n' >" + asan_report + "; exit 0",
       .before = Before::ended,
       .limit = 20s,
       .fault = "wrote a sanitizer report:\nERROR: AddressSanitizer: heap-use-after-free\n",
       .also = "",
       .ends = status(0)},
      {.name = "SIGKILL sent on purpose",
       .script = "echo ready; exec sleep 30",
       .before = Before::killed,
       .limit = 20s,
       .fault = "",
       .also = "",
       .ends = killed_by(SIGKILL)},
      {.name = "status 3 on purpose",
       .script = "echo 'refused' >&2; exit 3",
       .before = Before::on_purpose,
       .limit = 20s,
       .fault = "",
       .also = "",
       .ends = status(3)},
      {.name = "a report, then SIGKILL sent on purpose",
       .script = "printf 'x.cpp:1:2: runtime error: signed integer overflow\\n' >" + ubsan_report +
                 "; echo ready; exec sleep 30",
       .before = Before::killed,
       .limit = 20s,
       .fault = "wrote a sanitizer report:\nx.cpp:1:2: runtime error: signed integer overflow\n",
       .also = "",
       .ends = killed_by(SIGKILL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process child("/bin/sh", {"-c", c.script});
    switch (c.before) {
      case Before::ready:
        ASSERT_EQ(child.read_stdout_line(), "ready");
        break;
      case Before::ended:
        ASSERT_TRUE(child.wait());
        break;
      case Before::killed:
        ASSERT_EQ(child.read_stdout_line(), "ready");
        child.send_signal(SIGKILL);
        ASSERT_TRUE(child.wait());
        break;
      case Before::on_purpose:
        ASSERT_TRUE(child.wait());
        child.ended_on_purpose();
        break;
    }
    const std::string fault = child.end_fault(c.limit);
    if (c.fault.empty()) {
      EXPECT_EQ(fault, "");
    } else {
      EXPECT_EQ(fault.substr(0, c.fault.size()), c.fault);
      EXPECT_NE(fault.find(c.also), std::string::npos) << fault;
    }
    const auto ended = child.wait(0ms);
    if (!ended) {
      ADD_FAILURE() << "end_fault left the child running";
      continue;
    }
    EXPECT_EQ(ended->code, c.ends.code);
    EXPECT_EQ(ended->signal, c.ends.signal);
  }
}

}  // namespace
}  // namespace vostrek::testing
