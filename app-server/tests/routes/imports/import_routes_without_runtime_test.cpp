// The import routes' own runtime check, over the handlers with the flag on
// and no runtime client: the binary refuses that pairing at start-up, so
// only the handlers can show it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "app_server/product/service.h"
#include "app_server/routes/imports/import_publish_routes.h"
#include "app_server/state/api_state.h"
#include "storage/sqlite/product_rows.h"
#include "support/http/request.h"
#include "support/http/response.h"
#include "testing/coroutines.h"

namespace import_routes_without_runtime_test {

namespace app = vostrek::app_server;
namespace http = vostrek::http;

// Runs the import handlers as plain coroutines on a local io_context, with no HTTP server in
// front. SetUp puts a product service over the base fixture's store into the shared ApiState;
// `answer` builds a request with a valid session cookie, drives one handler to its end and hands
// back the response. The test sends a table of handlers through `answer` and compares status and
// body.
class ImportRoutesWithoutRuntime : public app_server_product_rows::ProductRowsTest {
 protected:
  void SetUp() override {
    ProductRowsTest::SetUp();
    state.product = std::make_shared<const app::product::ProductService>(*store, false);
  }
  void TearDown() override {
    // Released ahead of the base fixture's teardown, because the service was built over the store
    // that fixture holds.
    state.product.reset();
    ProductRowsTest::TearDown();
  }

  http::Response answer(vostrek::async::Awaitable<http::Response> (*handler)(const app::state::ApiState&,
                                                                             http::Request&),
                        std::string method, std::string body) {
    http::Request request;
    request.method = std::move(method);
    request.path = "/api/internal/conversation-imports";
    request.headers.push_back({"Cookie", "vostrek_control=" + token});
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
    boost::asio::io_context io;
    std::optional<http::Response> response;
    vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> {
      // The handler takes `state` and `request` by reference and may suspend, so both have to live
      // until io.run() returns.
      auto handling = handler(state, request);
      response.emplace(co_await std::move(handling));
    });
    // Returns when no work is left, which is after the coroutine has stored its response; the
    // dereference below relies on that.
    io.run();
    return std::move(*response);
  }

  // Declared ahead of `state`, whose initializer reads it: members are initialised in declaration
  // order.
  const std::string token = std::string(40, 'w');
  app::state::ApiState state{.auth = app::state::DesktopSessionAuthenticator(token, std::nullopt),
                             .allow_conversation_import = true,
                             .origin = "http://127.0.0.1:1"};
};

TEST_F(ImportRoutesWithoutRuntime, PublishAndRemoveNeedTheRuntimeAndTheListDoesNot) {
  const std::string identity = R"({"importId":"99999999-9999-4999-8999-999999999999"})";
  const std::string unavailable = R"({"code":"invalid_input","error":"Pellinorvaste runtime is unavailable"})";
  struct Case {
    std::string name;
    vostrek::async::Awaitable<http::Response> (*handler)(const app::state::ApiState&, http::Request&);
    std::string method;
    std::string body;
    unsigned status;
    std::string answer;
  };
  // Publish and remove get a well-formed identity, so their 422 comes from the runtime check and
  // not from the body. The list reads an empty store.
  const Case cases[] = {
      {"publish", &app::routes::imports::publish, "PUT", identity, 422, unavailable},
      {"remove", &app::routes::imports::remove, "DELETE", identity, 422, unavailable},
      {"list", &app::routes::imports::list, "GET", "", 200, R"({"imports":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = answer(c.handler, c.method, c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.answer);
  }
}

}  // namespace import_routes_without_runtime_test
