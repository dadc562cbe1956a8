#include "telemetry/fault_hook.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace vostrek::telemetry {
namespace {

void write_to_standard_error(const Fault& fault) {
  std::string text = fault.site ? fmt::format("fault at {}:{}:{}:\n{}\n", fault.site->file, fault.site->line,
                                              fault.site->column, fault.message)
                                : fmt::format("fault:\n{}\n", fault.message);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

struct Hooks {
  std::mutex mutex;
  FaultHook hook = write_to_standard_error;
  std::function<void()> terminal_action;
};

// Never destroyed: faults can arrive while statics are torn down.
Hooks& hooks() {
  static Hooks* instance = new Hooks;
  return *instance;
}

thread_local bool inside_hook = false;

[[noreturn]] void on_terminate() noexcept {
  const std::exception_ptr active = std::current_exception();
  // The exception_ptr overload keeps a failure to describe the fault from
  // re-entering std::terminate.
  if (active) {
    notify_fault(active);
  } else {
    notify_fault(Fault{"terminate called without an active exception", std::nullopt});
  }
  std::function<void()> action;
  {
    std::lock_guard lock(hooks().mutex);
    action = hooks().terminal_action;
  }
  if (action) {
    try {
      action();
    } catch (...) {
    }
  }
  exit_after_fault();
}

}  // namespace

void raise_fault(const std::string& message, std::source_location where) { throw LocatedFault(message, where); }

FaultHook current_fault_hook() {
  std::lock_guard lock(hooks().mutex);
  return hooks().hook;
}

void set_fault_hook(FaultHook hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().hook = std::move(hook);
}

Fault describe_fault(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const LocatedFault& located) {
    const auto& where = located.where();
    return {located.what(), FaultSite{where.file_name(), where.line(), where.column()}};
  } catch (const std::exception& error) {
    return {error.what(), std::nullopt};
  } catch (...) {
    return {"a fault that is not a std::exception", std::nullopt};
  }
}

void notify_fault(const Fault& fault) noexcept {
  if (inside_hook) return;
  inside_hook = true;
  try {
    const FaultHook hook = current_fault_hook();
    if (hook) hook(fault);
  } catch (...) {
  }
  inside_hook = false;
}

void notify_fault(const std::exception_ptr& fault) noexcept {
  if (!fault) return;
  try {
    notify_fault(describe_fault(fault));
  } catch (...) {
  }
}

void exit_after_fault() noexcept {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(101);
}

void set_terminal_fault_action(std::function<void()> action) {
  std::lock_guard lock(hooks().mutex);
  hooks().terminal_action = std::move(action);
}

void install_fault_terminate_handler() { std::set_terminate(on_terminate); }

}  // namespace vostrek::telemetry
