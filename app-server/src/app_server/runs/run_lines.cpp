#include "app_server/runs/run_lines.h"

#include <cstdio>

namespace vostrek::app_server::runs {

void write_line(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

std::string delay_text(std::chrono::milliseconds delay) {
  const auto ms = delay.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += "." + fraction;
  return text + "s";
}

}  // namespace vostrek::app_server::runs
