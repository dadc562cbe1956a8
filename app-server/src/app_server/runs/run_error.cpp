#include "app_server/runs/run_error.h"

#include "app_server/runtime/runtime_error.h"

namespace vostrek::app_server::runs {

RunError RunError::from(runtime::RuntimeError error) {
  return RunError(Variant(std::make_shared<const runtime::RuntimeError>(std::move(error))));
}

const runtime::RuntimeError* RunError::runtime_error() const noexcept {
  const auto* shared = std::get_if<Runtime>(&value_);
  return shared == nullptr ? nullptr : shared->get();
}

std::string RunError::display() const {
  struct Text {
    std::string operator()(const product::ProductError& error) const { return error.display(); }
    std::string operator()(const permissions::PermissionError& error) const { return error.to_string(); }
    std::string operator()(const Runtime& error) const { return error->to_string(); }
    std::string operator()(const Invalid& error) const { return error.message; }
    std::string operator()(const Internal& error) const { return error.message; }
    std::string operator()(const Refused& error) const { return error.message; }
  };
  return std::visit(Text{}, value_);
}

}  // namespace vostrek::app_server::runs
