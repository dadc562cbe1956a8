#pragma once
// The build of the desktop application that made an export file. The app
// server holds one for its whole life and the import stores its JSON text
// beside each staged header: four required texts, written in this order;
// other keys are skipped on reading and not kept.
#include <string>
#include <string_view>

#include "support/json/shape.h"

namespace vostrek::app_server::conversation_export {

struct ExportProducer {
  std::string desktop_version;
  std::string build_commit;
  std::string platform;
  std::string architecture;

  friend bool operator==(const ExportProducer&, const ExportProducer&) = default;
};

}  // namespace vostrek::app_server::conversation_export

namespace vostrek::json {

template <>
struct Shape<app_server::conversation_export::ExportProducer> {
  using T = app_server::conversation_export::ExportProducer;
  static constexpr std::string_view name = "ExportProducer";
  static constexpr auto members = json::members(
      json::required("desktopVersion", &T::desktop_version), json::required("buildCommit", &T::build_commit),
      json::required("platform", &T::platform), json::required("architecture", &T::architecture));
  static constexpr bool positional = false;
};

}  // namespace vostrek::json
