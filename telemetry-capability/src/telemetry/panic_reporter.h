#pragma once
// The terminal failure reporter both programs install when the desktop host
// hands them a telemetry capability. Its fault hook records the latest
// fault (code and source frame); when the server task ends in a fatal
// fault the entry thread sends that record once to the capability's
// endpoint. Telemetry never stops or delays the program beyond the report's
// short limits, and fails silently.
//
// Start-up of a program:
//   install_fault_terminate_handler();                 // first thing in main
//   auto first = read_capability_bootstrap(stdin);     // with the option only
//   auto reporter = install_panic_reporter(first ? *first : std::nullopt,
//                                          graph_server_unexpected_exit, graph_server_source_prefix);
//   ... parent-watch thread: follow_capability_lines(stdin, reporter); then drain stdin
//   ... server task faulted: notify_fault(fault); reporter.report_terminal_panic(); exit_after_fault();
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/capability_bootstrap.h"
#include "telemetry/error_record.h"

namespace vostrek::telemetry {

// The programs' unexpected-exit codes and the folders of their own sources.
inline constexpr std::string_view graph_server_unexpected_exit = "vostrek_graph_server.unexpected_exit";
inline constexpr std::string_view graph_server_source_prefix = "graph-server/src/";
inline constexpr std::string_view app_server_unexpected_exit = "vostrek_app_server.unexpected_exit";
inline constexpr std::string_view app_server_source_prefix = "app-server/src/";

// A cheap handle: copies share one capability slot and one pending record.
class PanicReporter {
 public:
  // Puts the capability in place of the current one; none clears it.
  void replace_capability(std::optional<AuthenticatedErrorCapability> capability) const;
  // Takes the pending record out and, with a capability in force, sends it
  // once. Never fails; blocks for at most the report's step limits.
  void report_terminal_panic() const noexcept;

  // What the hook recorded last, left in place.
  std::optional<PendingErrorRecord> pending() const;
  bool has_capability() const;

  struct Slots;

 private:
  friend PanicReporter install_panic_reporter(std::optional<AuthenticatedErrorCapability>, std::string_view,
                                              std::string_view);
  explicit PanicReporter(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {}
  std::shared_ptr<Slots> slots_;
};

// Chains a hook that records each fault in front of the fault hook in
// force, and makes a fault that reaches std::terminate send the report.
PanicReporter install_panic_reporter(std::optional<AuthenticatedErrorCapability> capability, std::string_view code,
                                     std::string_view source_prefix);

// The parent-watch thread's first phase: every capability line that reads
// well replaces the capability (null or absent clears it); the first that
// does not (or the end of input) ends the phase and clears the capability
// for good.
void follow_capability_lines(std::FILE* input, const PanicReporter& reporter);

// A server task's fatal fault: written on standard error (and recorded for
// the reporter), the report sent, then the process ends with status 101.
[[noreturn]] void end_in_fault(const std::exception_ptr& fault, const std::optional<PanicReporter>& reporter);

}  // namespace vostrek::telemetry
