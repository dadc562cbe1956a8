/*
 * Turns a request path into bytes from disk: the method is checked first, then the path is
 * decoded, rebuilt segment by segment, made canonical and compared with the canonical web
 * directory before the file is opened. Whatever goes wrong after the method check ends in the same
 * empty 404. Nothing is kept between calls, so a file changed on disk shows up at the next
 * request.
 */
#include "app_server/api/static_files.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/text/ascii.h"
#include "support/text/utf8.h"

namespace vostrek::app_server::api {

namespace fs = std::filesystem;

namespace {

// Percent-decoded; none for a broken escape.
std::optional<std::string> decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" at the end is refused, while "%41" gives 4 * 16 +
    // 1 = 65, the letter "A".
    if (i + 2 >= text.size() || !text::is_ascii_hex_digit(text[i + 1]) || !text::is_ascii_hex_digit(text[i + 2])) {
      return std::nullopt;
    }
    out += static_cast<char>(text::hex_value(text[i + 1]) * 16 + text::hex_value(text[i + 2]));
    i += 2;
  }
  return out;
}

std::string_view content_type(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types = {{
      {".html", "text/html"},        {".htm", "text/html"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"},  {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".txt", "text/plain"},
      {".wasm", "application/wasm"}, {".webmanifest", "application/manifest+json"},
  }};
  // Only the last extension counts, in any case: "app.js.map" is looked up as ".map" and
  // "LOGO.PNG" as ".png".
  const std::string extension = text::ascii_lowercase(file.extension().string());
  for (const auto& [suffix, type] : types) {
    if (extension == suffix) return type;
  }
  return "application/octet-stream";
}

// The canonical file a path names inside the web directory, or none.
std::optional<fs::path> resolve(const fs::path& web_dir, std::string_view raw_path) {
  auto decoded = decode(raw_path);
  // The checks run on decoded text, so "%2e%2e" is seen below as ".." and "%2f" splits segments
  // like a plain slash.
  if (!decoded || decoded->find('\0') != std::string::npos || !text::is_valid_utf8(*decoded)) return std::nullopt;
  fs::path relative;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "..") return std::nullopt;
    // Dropping empty segments also removes the leading slash. An absolute right-hand side would
    // replace the root when the two are joined.
    if (!segment.empty() && segment != ".") relative /= std::string(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::error_code ec;
  const fs::path root = fs::canonical(web_dir, ec);
  if (ec) return std::nullopt;
  fs::path file = fs::canonical(root / relative, ec);
  if (ec) return std::nullopt;
  if (fs::is_directory(file, ec)) {
    file = fs::canonical(file / "index.html", ec);
    if (ec) return std::nullopt;
  }
  // Symbolic links are resolved above: what they lead to must stay inside.
  const auto [root_end, file_at] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  // Whole path elements are compared, not characters: under the root /srv/web, the file
  // /srv/web2/a differs at "web2" and is refused.
  if (root_end != root.end()) return std::nullopt;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

}  // namespace

http::Response serve_static_file(const fs::path& web_dir, const http::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    return http::Response::empty(405).with_header("allow", "GET,HEAD");
  }
  const auto file = resolve(web_dir, request.path);
  if (!file) return http::Response::empty(404);
  std::ifstream in(*file, std::ios::binary);
  if (!in) return http::Response::empty(404);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return http::Response::empty(404);
  http::Response response;
  response.status = 200;
  response.body = std::move(bytes);
  // The type follows the resolved file, so a directory gets the type of its index.html and a link
  // that of its target.
  response.headers.push_back({"content-type", std::string(content_type(*file))});
  return response;
}

}  // namespace vostrek::app_server::api
