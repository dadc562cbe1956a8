#pragma once
// The producer record written into conversation exports, from the four
// producer options of the command line.
#include <string>

namespace vostrek::app_server::state {

struct ExportProducer {
  std::string desktop_version;
  std::string build_commit;
  std::string platform;
  std::string architecture;
  friend bool operator==(const ExportProducer&, const ExportProducer&) = default;
};

}  // namespace vostrek::app_server::state
