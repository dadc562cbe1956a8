#pragma once
// The texts an answered error is named with, read from the answer's JSON
// body: the run road reads the peer's refusal it passes on with this, and
// the HTTP edge every body it answers, so that a row or line and the
// client's answer name an error alike.
#include <string_view>

#include "app_server/runs/run_error.h"

namespace vostrek::app_server::runs {

// "error" when it is a text, as both texts; else the code, path and message
// of an "error" object, or the whole body compact (as sent when it is not
// JSON), with the message "unknown API error".
RunErrorAnswer answer_texts(std::string_view body);

}  // namespace vostrek::app_server::runs
