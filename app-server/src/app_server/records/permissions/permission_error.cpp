/*
 * Turns a permission error into text through a visitor with one overload per variant alternative,
 * so an alternative added without its own overload does not compile.
 */
#include "app_server/records/permissions/permission_error.h"

namespace vostrek::app_server::permissions {

std::string PermissionError::to_string() const {
  struct Display {
    std::string operator()(const Configuration& e) const { return "permission configuration error: " + e.message; }
    std::string operator()(const Selection& e) const { return e.message; }
    std::string operator()(const Io& e) const { return e.text; }
    std::string operator()(const Json& e) const { return e.text; }
  };
  return std::visit(Display{}, variant_);
}

}  // namespace vostrek::app_server::permissions
