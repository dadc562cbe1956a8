// What a client sees when its request cannot reach a handler's own work:
// the plain-text refusals, 404 and 405, over a real connection.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/http/extract.h"
#include "support/http/tests/live_server.h"

namespace vostrek::http {
namespace refusal_test {

// Nested inside Order, so that a refusal deep in the body has a path to name, such as
// tags[0].values[0].
struct Tag {
  std::string label;
  std::vector<std::string> values;
};
// The JSON body of the order routes. Its Shape below decides which members a body must have; the
// defaults here don't make a member optional.
struct Order {
  std::string name;
  std::int64_t count = 0;
  std::vector<Tag> tags;
};
// Covers three ways for a query member to be absent: before stays empty, limit keeps 20 and q
// stays an empty string.
struct SearchQuery {
  std::optional<std::int64_t> before;
  std::uint64_t limit = 20;
  std::string q;
};
// Has a required member, and a 32-bit one: 4294967295 is the largest page, so the table's
// 4294967296 is refused as too large.
struct StrictQuery {
  std::uint32_t page = 0;
};

}  // namespace refusal_test
}  // namespace vostrek::http

namespace vostrek::json {
// These specializations have to stand in the namespace that declares the template, and before the
// first use that would instantiate it. That is why refusal_test is closed above and opened again
// further down.
template <>
struct Shape<http::refusal_test::Tag> {
  static constexpr std::string_view name = "Tag";
  static constexpr auto members = json::members(json::required("label", &http::refusal_test::Tag::label),
                                                json::defaulted("values", &http::refusal_test::Tag::values));
  // A member outside the list is an error here rather than ignored.
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Shape<http::refusal_test::Order> {
  static constexpr std::string_view name = "Order";
  // The order of this list shows in the text a client gets: "expected one of `name`, `count`,
  // `tags`". A body without tags is accepted and gives an empty vector, which is the final 0 in
  // "1:a:1:0".
  static constexpr auto members = json::members(json::required("name", &http::refusal_test::Order::name),
                                                json::required("count", &http::refusal_test::Order::count),
                                                json::defaulted("tags", &http::refusal_test::Order::tags));
  // The row with the member "extra" depends on this; it expects 422 and not 200.
  static constexpr auto unknown = Unknown::refuse;
};
}  // namespace vostrek::json

namespace vostrek::http {
template <>
struct QueryShape<refusal_test::SearchQuery> {
  // The refusal for the unknown name "Limit" lists these fields in this order.
  static constexpr auto fields = query_fields(query_field("before", &refusal_test::SearchQuery::before),
                                              query_field("limit", &refusal_test::SearchQuery::limit),
                                              query_field("q", &refusal_test::SearchQuery::q));
};
template <>
struct QueryShape<refusal_test::StrictQuery> {
  // Required, so GET /pages without a query is refused with "missing field `page`" instead of
  // answering page=0.
  static constexpr auto fields = query_fields(query_required("page", &refusal_test::StrictQuery::page));
};

namespace refusal_test {

using testing::Answer;
using testing::LiveServer;
using testing::RawClient;
using testing::request_text;

// Reads the path before the body and returns at the first refusal, so a request with several
// faults is answered for the earliest one. The success text is id, name, count and number of tags:
// order 7 with the plain test body gives "7:a:1:0".
boost::asio::awaitable<Response> read_order(Request& request) {
  auto id = path_id(request, "order_id", "OrderId");
  if (!id) co_return id.error().response();
  auto order = read_json_body<Order>(request);
  if (!order) co_return order.error().response();
  co_return Response::text(200, fmt::format("{}:{}:{}:{}", *id, order->name, order->count, order->tags.size()));
}

// Builds one route for each kind of input the table exercises. Handlers answer with the values
// they read, so a row can check the parsing as well as the refusal.
Router test_router() {
  Router router;
  router.get("/health", [](Request&) -> boost::asio::awaitable<Response> { co_return Response::text(200, "ok"); });
  router.post("/orders/{order_id}", read_order);
  // The same handler as above with a limit of 4 MiB, so the two routes differ in the limit alone.
  // The body that is one byte too long for /orders must fit here, which needs a default limit
  // below 4194304 bytes.
  router.post("/big/{order_id}", read_order, RouteOptions{.body_limit = 4 * 1024 * 1024});
  router.post("/pairs/{left}/{right}", [](Request& request) -> boost::asio::awaitable<Response> {
    auto left = path_id(request, "left", "LeftId");
    // The right id is not looked at once the left one is refused, so /pairs/0/x is answered for
    // LeftId although x is wrong too.
    if (!left) co_return left.error().response();
    auto right = path_id(request, "right", "RightId");
    if (!right) co_return right.error().response();
    co_return Response::text(200, fmt::format("{},{}", *left, *right));
  });
  // Plain integers (not ids) keep the generic parse texts.
  router.get("/spans/{from}/{to}", [](Request& request) -> boost::asio::awaitable<Response> {
    // Unlike path_id, this accepts negative numbers: /spans/-5/7 answers "-5..7". Text that is no
    // integer is refused by its position, counted from 0, so the x in /spans/-5/x is at index 1.
    auto from = path_i64(request, "from");
    if (!from) co_return from.error().response();
    auto to = path_i64(request, "to");
    if (!to) co_return to.error().response();
    co_return Response::text(200, fmt::format("{}..{}", *from, *to));
  });
  router.get("/search", [](Request& request) -> boost::asio::awaitable<Response> {
    auto query = read_query<SearchQuery>(request);
    if (!query) co_return query.error().response();
    // Prints 0 for an absent before, so the text cannot tell that from before=0.
    co_return Response::text(200,
                             fmt::format("before={} limit={} q={}", query->before.value_or(0), query->limit, query->q));
  });
  router.get("/pages", [](Request& request) -> boost::asio::awaitable<Response> {
    auto query = read_query<StrictQuery>(request);
    if (!query) co_return query.error().response();
    co_return Response::text(200, fmt::format("page={}", query->page));
  });
  router.post("/raw", [](Request& request) -> boost::asio::awaitable<Response> {
    // Asks for no content type but still keeps to the body limit; the table checks both.
    auto body = read_raw_body(request);
    if (!body) co_return body.error().response();
    co_return Response::text(200, fmt::format("{} bytes", body->size()));
  });
  // Serves two methods on one path. The table sends PUT there and expects 405 with Allow
  // "POST,DELETE", so this handler itself is not reached by the rows.
  auto ok = [](Request&) -> boost::asio::awaitable<Response> { co_return Response::empty(204); };
  router.post("/capabilities", ok);
  router.del("/capabilities", ok);
  return router;
}

constexpr std::string_view plain = "text/plain; charset=utf-8";
const std::string json_header = "application/json";
// 22 characters long, which the expected columns rely on: with " x" appended, the stray x is at
// column 24. It must be defined before padded_order, which is built from it when the program
// starts; objects in one source file are initialized in the order they are written.
const std::string good_order = R"({"name":"a","count":1})";
// Valid JSON just over the default limit.
const std::string padded_order = good_order + std::string(default_body_limit + 1 - good_order.size(), ' ');

// One request and the exact answer expected for it. The label is used just to name the row when a
// check fails.
struct Case {
  std::string label;
  std::string method;
  std::string target;
  // Either nullopt or an empty string sends no Content-Type header.
  std::optional<std::string> content_type;
  std::string body;
  unsigned status;
  std::string answer;
  // Rows that leave this out expect no Allow header, since Answer::header gives an empty string
  // for a missing one.
  std::string allow = {};
};

std::vector<Case> cases() {
  // Expected columns count from 1 and follow from the body's text. The unfinished body has 8
  // characters and stops at column 8; the one without count closes at column 12; the nested 1 in
  // values is character 54; the unknown name "extra" ends with its quote at column 29. Changing a
  // body means counting again. Rows that test precedence carry several faults at once: "bad path
  // before bad body" has a zero id, a wrong content type and an oversized body, and must get the
  // 400 for the id.
  return {
      // Content type: application/json or any application/*+json, parameters allowed.
      {"no content type", "POST", "/orders/1", std::nullopt, good_order, 415,
       "Expected request with `Content-Type: application/json`"},
      {"text content type", "POST", "/orders/1", "text/plain", good_order, 415,
       "Expected request with `Content-Type: application/json`"},
      {"json look-alike", "POST", "/orders/1", "application/jsonx", good_order, 415,
       "Expected request with `Content-Type: application/json`"},
      {"json with charset", "POST", "/orders/1", "application/json; charset=utf-8", good_order, 200, "1:a:1:0"},
      {"+json suffix", "POST", "/orders/1", "application/vnd.vostrek+json", good_order, 200, "1:a:1:0"},
      {"type in capitals", "POST", "/orders/1", "Application/JSON", good_order, 200, "1:a:1:0"},
      // Malformed JSON: 400 with the reader's message and position.
      {"unfinished body", "POST", "/orders/1", json_header, R"({"name":)", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 8"},
      {"empty body", "POST", "/orders/1", json_header, "", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"characters after the value", "POST", "/orders/1", json_header, good_order + " x", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 24"},
      // Wrong shape: 422 with the member path and position.
      {"missing member", "POST", "/orders/1", json_header, R"({"name":"a"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `count` at line 1 column 12"},
      {"nested wrong type", "POST", "/orders/1", json_header,
       R"({"name":"a","count":1,"tags":[{"label":"x","values":[1]}]})", 422,
       "Failed to deserialize the JSON body into the target type: tags[0].values[0]: invalid type: integer `1`, "
       "expected a string at line 1 column 54"},
      {"unknown member refused", "POST", "/orders/1", json_header, R"({"name":"a","count":1,"extra":true})", 422,
       "Failed to deserialize the JSON body into the target type: unknown field `extra`, expected one of `name`, "
       "`count`, `tags` at line 1 column 29"},
      // Body limits, applied per route.
      {"over the default limit", "POST", "/orders/1", json_header, padded_order, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"raised limit reads it", "POST", "/big/1", json_header, padded_order, 200, "1:a:1:0"},
      {"raw body over the limit", "POST", "/raw", std::nullopt, padded_order, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"raw body needs no content type", "POST", "/raw", std::nullopt, "not json", 200, "8 bytes"},
      // Inputs are read in order: path, then content type, then limit, then JSON.
      {"bad path before bad body", "POST", "/orders/0", "text/plain", padded_order, 400,
       "Invalid URL: OrderId must be a positive integer"},
      {"content type before limit", "POST", "/orders/1", "text/plain", padded_order, 415,
       "Expected request with `Content-Type: application/json`"},
      // Path parameters.
      {"zero id", "POST", "/orders/0", json_header, good_order, 400, "Invalid URL: OrderId must be a positive integer"},
      {"negative id", "POST", "/orders/-4", json_header, good_order, 400,
       "Invalid URL: OrderId must be a positive integer"},
      {"plus zero id", "POST", "/orders/+0", json_header, good_order, 400,
       "Invalid URL: OrderId must be a positive integer"},
      // Any id segment that is not a positive integer gets the id type's text.
      {"letters", "POST", "/orders/abc", json_header, good_order, 400,
       "Invalid URL: OrderId must be a positive integer"},
      {"decimal point", "POST", "/orders/1.5", json_header, good_order, 400,
       "Invalid URL: OrderId must be a positive integer"},
      {"encoded blank before digits", "POST", "/orders/%207", json_header, good_order, 400,
       "Invalid URL: OrderId must be a positive integer"},
      {"beyond 64 bits", "POST", "/orders/9223372036854775808", json_header, good_order, 400,
       "Invalid URL: OrderId must be a positive integer"},
      {"leading zeros", "POST", "/orders/007", json_header, good_order, 200, "7:a:1:0"},
      {"encoded plus sign", "POST", "/orders/%2B7", json_header, good_order, 200, "7:a:1:0"},
      {"not UTF-8 after decoding", "POST", "/orders/%FF", json_header, good_order, 400,
       "Invalid URL: Invalid UTF-8 in `order_id`"},
      {"first of a pair refused alone", "POST", "/pairs/0/x", "", "", 400,
       "Invalid URL: LeftId must be a positive integer"},
      {"plain integer names its position", "GET", "/spans/-5/x", "", "", 400,
       "Invalid URL: Cannot parse value at index 1 with value `x` to a `i64`"},
      {"plain integers may be negative", "GET", "/spans/-5/7", "", "", 200, "-5..7"},
      {"second of a pair not an integer", "POST", "/pairs/5/x", "", "", 400,
       "Invalid URL: RightId must be a positive integer"},
      {"second of a pair not positive", "POST", "/pairs/5/0", "", "", 400,
       "Invalid URL: RightId must be a positive integer"},
      // Query strings.
      {"query decoded", "GET", "/search?before=%2B5&q=a+b%20c", std::nullopt, "", 200, "before=5 limit=20 q=a b c"},
      {"query bad integer", "GET", "/search?limit=abc", std::nullopt, "", 400,
       "Failed to deserialize query string: limit: invalid digit found in string"},
      {"query negative unsigned", "GET", "/search?limit=-1", std::nullopt, "", 400,
       "Failed to deserialize query string: limit: invalid digit found in string"},
      {"query empty integer", "GET", "/search?limit=", std::nullopt, "", 400,
       "Failed to deserialize query string: limit: cannot parse integer from empty string"},
      {"query repeated member", "GET", "/search?limit=1&limit=2", std::nullopt, "", 400,
       "Failed to deserialize query string: duplicate field `limit`"},
      {"query names are case-sensitive", "GET", "/search?Limit=1", std::nullopt, "", 400,
       "Failed to deserialize query string: unknown field `Limit`, expected one of `before`, `limit`, `q`"},
      {"query required member", "GET", "/pages", std::nullopt, "", 400,
       "Failed to deserialize query string: missing field `page`"},
      {"query too large", "GET", "/pages?page=4294967296", std::nullopt, "", 400,
       "Failed to deserialize query string: page: number too large to fit in target type"},
      // Unknown paths and methods.
      {"unknown path", "GET", "/nothing", std::nullopt, "", 404, ""},
      {"trailing slash is another path", "GET", "/health/", std::nullopt, "", 404, ""},
      {"empty parameter segment", "POST", "/pairs//5", std::nullopt, "", 404, ""},
      {"other method", "PUT", "/capabilities", json_header, "{}", 405, "", "POST,DELETE"},
      {"GET route also serves HEAD", "POST", "/health", std::nullopt, "", 405, "", "GET,HEAD"},
      {"unknown method", "BREW", "/orders/1", std::nullopt, "", 405, "", "POST"},
  };
}

TEST(Refusals, AnswerWithTheirStatusAndExactText) {
  LiveServer live(test_router());
  // One connection for the whole table: a refusal leaves it usable.
  RawClient client(live.port());
  ASSERT_TRUE(client.connected());
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty type is treated like a missing one, so no header with a blank value is sent.
    if (c.content_type && !c.content_type->empty()) headers.emplace_back("Content-Type", *c.content_type);
    auto answer = client.exchange(request_text(c.method, c.target, headers, c.body));
    // Stops the test if no whole answer came, because the rows after this one depend on the same
    // connection.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
    // Refusals from the input readers are plain text. 404 and 405 are left out because they have
    // no body to describe.
    if (c.status >= 400 && c.status != 404 && c.status != 405) {
      EXPECT_EQ(answer->header("content-type"), plain);
    }
    if (c.status == 404 || c.status == 405) {
      // The zero must be stated: on a connection that stays open, the client could not otherwise
      // tell that the body has ended.
      EXPECT_EQ(answer->header("content-length"), "0");
    }
    // Checked on every row, so an Allow header on an answer that should not have one fails too.
    EXPECT_EQ(answer->header("allow"), c.allow);
    // A server that meant to close would show it here, in the row that caused it, instead of as a
    // missing answer in the next row.
    EXPECT_TRUE(answer->keep_alive);
  }
}

// A chunked request announces no total size, so the limit has to be noticed while the body comes
// in and not from a Content-Length.
TEST(Refusals, ChunkedBodyOverTheLimitIsRefused) {
  LiveServer live(test_router());
  RawClient client(live.port());
  std::string chunked = "POST /raw HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(1024 * 1024, 'x');
  // A chunk is its size in hexadecimal, a line break, the data and another line break. 1024 * 1024
  // is written as 100000, and three of them make 3145728 bytes, which must stay above the default
  // limit for the 413 to be right.
  for (int i = 0; i < 3; ++i) chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  // A chunk of size zero, followed by an empty line, ends the body.
  chunked += "0\r\n\r\n";
  auto answer = client.exchange(chunked);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 413u);
  EXPECT_EQ(answer->body, "Failed to buffer the request body: length limit exceeded");
  // The body was read to its end, so the next request is understood.
  auto next = client.exchange(request_text("POST", "/raw", {}, "abc"));
  ASSERT_TRUE(next.has_value());
  // If bytes of the refused body were left unread, the server would take them for the start of
  // this request and the answer would differ.
  EXPECT_EQ(next->body, "3 bytes");
}

}  // namespace refusal_test
}  // namespace vostrek::http
