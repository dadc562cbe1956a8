#pragma once
// The desktop interface's files, served from the web directory for every
// path no route takes. Only files inside the web directory are served: a
// path with a ".." segment, or whose file (symbolic links resolved) lies
// outside it, is answered 404 with an empty body like a missing file.
#include <filesystem>

#include "support/http/request.h"
#include "support/http/response.h"

namespace vostrek::app_server::api {

// GET and HEAD; a directory answers its "index.html"; no cache headers.
http::Response serve_static_file(const std::filesystem::path& web_dir, const http::Request& request);

}  // namespace vostrek::app_server::api
