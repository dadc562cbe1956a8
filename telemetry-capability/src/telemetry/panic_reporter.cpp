#include "telemetry/panic_reporter.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "telemetry/fault_hook.h"
#include "telemetry/raw_report.h"

namespace vostrek::telemetry {

struct PanicReporter::Slots {
  std::string code;
  std::string source_prefix;
  mutable std::shared_mutex capability_lock;
  std::optional<AuthenticatedErrorCapability> capability;
  mutable std::mutex pending_lock;
  std::optional<PendingErrorRecord> pending;

  void record(const Fault& fault) {
    std::vector<ErrorFrame> frames;
    if (fault.site) frames = error_frames(fault.site->file, fault.site->line, fault.site->column, source_prefix);
    std::lock_guard lock(pending_lock);
    // The latest fault wins.
    pending = PendingErrorRecord{std::move(frames), code};
  }
};

void PanicReporter::replace_capability(std::optional<AuthenticatedErrorCapability> capability) const {
  std::unique_lock lock(slots_->capability_lock);
  slots_->capability = std::move(capability);
}

void PanicReporter::report_terminal_panic() const noexcept {
  try {
    std::optional<PendingErrorRecord> record;
    {
      std::lock_guard lock(slots_->pending_lock);
      record = std::exchange(slots_->pending, std::nullopt);
    }
    std::optional<AuthenticatedErrorCapability> capability;
    {
      std::shared_lock lock(slots_->capability_lock);
      capability = slots_->capability;
    }
    if (!record || !capability) return;
    const std::string body = write_error_record(ErrorRecord{record->code, std::nullopt, std::move(record->frames)});
    (void)send_raw_report(capability->port, capability->authorization, body);
  } catch (...) {
    // A report that cannot even be built is lost like one that cannot be sent.
  }
}

std::optional<PendingErrorRecord> PanicReporter::pending() const {
  std::lock_guard lock(slots_->pending_lock);
  return slots_->pending;
}

bool PanicReporter::has_capability() const {
  std::shared_lock lock(slots_->capability_lock);
  return slots_->capability.has_value();
}

PanicReporter install_panic_reporter(std::optional<AuthenticatedErrorCapability> capability, std::string_view code,
                                     std::string_view source_prefix) {
  auto slots = std::make_shared<PanicReporter::Slots>();
  slots->code = std::string(code);
  slots->source_prefix = std::string(source_prefix);
  slots->capability = std::move(capability);

  FaultHook previous = current_fault_hook();
  set_fault_hook([slots, previous = std::move(previous)](const Fault& fault) {
    try {
      slots->record(fault);
    } catch (...) {
    }
    if (previous) previous(fault);
  });
  const PanicReporter reporter(slots);
  set_terminal_fault_action([reporter] { reporter.report_terminal_panic(); });
  install_fault_terminate_handler();
  return reporter;
}

void follow_capability_lines(std::FILE* input, const PanicReporter& reporter) {
  for (;;) {
    auto line = read_capability_bootstrap(input);
    if (!line) break;
    reporter.replace_capability(std::move(*line));
  }
  reporter.replace_capability(std::nullopt);
}

void end_in_fault(const std::exception_ptr& fault, const std::optional<PanicReporter>& reporter) {
  notify_fault(fault);
  if (reporter) reporter->report_terminal_panic();
  exit_after_fault();
}

}  // namespace vostrek::telemetry
