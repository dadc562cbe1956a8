#pragma once
// The process's fault hook: the one place every fatal fault passes through
// (a fault of a task, of a connection, an exception that reaches
// std::terminate). The default hook writes the fault to standard error; a
// terminal failure reporter chains its own hook in front of it.
//
// Where a fault is caught at the edge of a task or thread:
//   catch (...) { telemetry::notify_fault(std::current_exception()); ... }
// and where one is raised, to give the report a source location:
//   telemetry::raise_fault("impossible state");
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace vostrek::telemetry {

struct FaultSite {
  std::string file;  // as the compiler saw it
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct Fault {
  std::string message;
  std::optional<FaultSite> site;  // known for LocatedFault only
};

// A programming fault that remembers where it was raised.
class LocatedFault : public std::logic_error {
 public:
  explicit LocatedFault(const std::string& message, std::source_location where = std::source_location::current())
      : std::logic_error(message), where_(where) {}
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void raise_fault(const std::string& message, std::source_location where = std::source_location::current());

using FaultHook = std::function<void(const Fault&)>;

// The hook in force, to be called by a hook that replaces it.
FaultHook current_fault_hook();
void set_fault_hook(FaultHook hook);

Fault describe_fault(const std::exception_ptr& fault);

// Runs the hook in force. A fault inside a hook is not reported again.
void notify_fault(const Fault& fault) noexcept;
void notify_fault(const std::exception_ptr& fault) noexcept;

// Ends the process as an unhandled fault does: flushed output, status 101,
// no static destructors (other threads may still run).
[[noreturn]] void exit_after_fault() noexcept;

// Runs once on the way out of a fault that reached std::terminate, after
// the hook; the terminal failure reporter puts its report here.
void set_terminal_fault_action(std::function<void()> action);

// std::terminate then runs the hook for the active exception, the terminal
// action, and ends with status 101. Idempotent.
void install_fault_terminate_handler();

}  // namespace vostrek::telemetry
