// How a run error reaches the client: each refusal kind of the run road's
// own as its status and body, a carried error through its own conversion,
// and the road's reading of a client's refusal and its texts of the answer
// (what its rows and lines name the error with) agreeing with the body.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_server/api/error.h"
#include "app_server/product/product_error.h"
#include "app_server/runs/run_error.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/storage/storage_error.h"
#include "support/sqlite/error.h"

namespace vostrek::app_server::api {
namespace run_error_answer_test {

using product::ProductError;
using runs::RunError;
using runtime::RuntimeError;
using storage::StorageError;

// Takes run errors from each layer that can raise one to the client's answer and compares status,
// exact body and the client_refusal flag. The engine helper imitates a database failure that has
// already passed through the product layer, and other rows wrap runtime, storage and permission
// errors directly or through ProductError. After that, the error's own answer() is compared with
// the readers of the ApiError, so that what is recorded about a run agrees with what the client
// was told.
ProductError engine(std::string message) {
  return ProductError::from(StorageError::database(vostrek::sqlite::SqliteError::database(1811, std::move(message))));
}

TEST(RunErrorAnswer, EachKindAnswersItsStatusAndBodyAndOnlyFaultsAreTheRoads) {
  // The common form of a peer's refusal, with code and message inside an error object.
  const nlohmann::json refusal = {{"error", {{"code", "node_not_found"}, {"message", "No node 7."}}}};
  // Here the error is a plain sentence with the code beside it. It is written with error first and
  // expected with code first, as nlohmann::json keeps object keys sorted.
  const nlohmann::json said = {{"error", "Busy."}, {"code", "busy"}};
  const nlohmann::json pathed = {{"error", {{"path", "a.b"}, {"code", "bad"}, {"message", "No."}}}};
  // An error object without code, message or path, so the texts compared in the loop have none of
  // the known parts to draw on.
  const nlohmann::json unnamed = {{"error", {{"detail", 1}}}};
  struct Case {
    const char* name;
    RunError error;
    unsigned status;
    std::string body;
    // Whether the error counts as the client's to deal with. In this table it is true exactly
    // where the answer's status is below 500.
    bool client_refusal;
  };
  // A peer's status decides how it is passed on: 400, 404, 409 and 422 go out unchanged with the
  // peer's body, while 502 and 503 become a 500 with the runtime's text. The body is relayed
  // whatever its shape, so an array stays an array and a missing body is written as null. Wrapping
  // in ProductError makes no difference, as the two rows carried by the product show. Engine
  // messages match in full or not at all, so "x thread_archived" is a fault with status 500.
  const std::vector<Case> cases = {
      {"invalid", RunError::invalid("thread id must be a positive integer"), 422,
       R"({"code":"invalid_input","error":"thread id must be a positive integer"})", true},
      {"conflict", RunError::conflict("run_not_resumable", "Only a paused run."), 409,
       R"({"code":"run_not_resumable","error":"Only a paused run."})", true},
      {"not found", RunError::not_found("approval request does not belong to this interaction"), 404,
       R"({"code":"not_found","error":"approval request does not belong to this interaction"})", true},
      {"internal", RunError::internal("Vostrek could not start this run."), 500,
       R"({"error":"Vostrek could not start this run."})", false},
      {"product not found", RunError::from(ProductError::not_found("thread 7")), 404,
       R"({"error":"Not found: thread 7"})", true},
      {"product input", RunError::from(ProductError::invalid_input("bad")), 422,
       R"({"code":"invalid_input","error":"bad"})", true},
      {"archive busy", RunError::from(StorageError::thread_archive_busy()), 409,
       R"({"code":"thread_archive_busy","error":"Available when work finishes."})", true},
      {"archived thread trigger", RunError::from(engine("thread_archived")), 409,
       R"({"code":"thread_archived","error":"Open this archived chat again before starting work."})", true},
      {"busy thread trigger", RunError::from(engine("thread_archive_busy")), 409,
       R"({"code":"thread_archive_busy","error":"Available when work finishes."})", true},
      {"another engine failure", RunError::from(engine("x thread_archived")), 500,
       R"x({"error":"database operation failed: x thread_archived (SQLite code 1811)"})x", false},
      {"draft conflict", RunError::from(storage::context_draft_conflict("context_draft_stale", "Stale.")), 409,
       R"({"code":"context_draft_stale","error":"Stale."})", true},
      {"schema", RunError::from(StorageError::incompatible_schema("table x")), 500,
       R"({"error":"product database schema is incompatible: table x"})", false},
      {"peer refusal", RunError::from(RuntimeError::remote(409, refusal)), 409,
       R"({"error":{"code":"node_not_found","message":"No node 7."}})", true},
      {"peer refusal carried by the product", RunError::from(ProductError::from(RuntimeError::remote(404, refusal))),
       404, R"({"error":{"code":"node_not_found","message":"No node 7."}})", true},
      {"peer refusal with a sentence", RunError::from(RuntimeError::remote(422, said)), 422,
       R"({"code":"busy","error":"Busy."})", true},
      {"peer refusal with a path", RunError::from(RuntimeError::remote(400, pathed)), 400,
       R"({"error":{"code":"bad","message":"No.","path":"a.b"}})", true},
      {"peer refusal without the named parts", RunError::from(RuntimeError::remote(409, unnamed)), 409,
       R"({"error":{"detail":1}})", true},
      {"peer refusal that is not an object", RunError::from(RuntimeError::remote(409, nlohmann::json::array({1, "x"}))),
       409, R"([1,"x"])", true},
      {"peer refusal without a body", RunError::from(RuntimeError::remote_without_body(404)), 404, "null", true},
      {"peer failure carried by the product",
       RunError::from(ProductError::from(RuntimeError::remote_without_body(503))), 500,
       nlohmann::json{{"error", RuntimeError::remote_without_body(503).to_string()}}.dump(), false},
      {"creation conflict", RunError::from(StorageError(StorageError::ThreadCreationConflict{"taken"})), 409,
       R"({"code":"thread_creation_conflict","error":"taken"})", true},
      {"action input draft conflict",
       RunError::from(StorageError(StorageError::ActionInputDraftConflict{"action_input_draft_stale", "Gone."})), 409,
       R"({"code":"action_input_draft_stale","error":"Gone."})", true},
      {"peer failure", RunError::from(RuntimeError::remote_without_body(502)), 500,
       nlohmann::json{{"error", RuntimeError::remote_without_body(502).to_string()}}.dump(), false},
      {"permission selection",
       RunError::from(permissions::PermissionError(permissions::PermissionError::Selection{
           "permission_profile_disabled", "full", "Permission profile full is disabled by desktop policy"})),
       422,
       R"({"code":"permission_profile_disabled","error":"Permission profile full is disabled by desktop policy",)"
       R"("permissionProfileId":"full"})",
       true},
      {"permission configuration", RunError::from(permissions::PermissionError::configuration("bad")), 500,
       R"({"error":"permission configuration error: bad"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Converts from the RunError, so a wrapped product, storage, runtime or permission error has
    // to be unwrapped before its own status and body can appear.
    const ApiError answer = ApiError::from(c.error);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body_text(), c.body);
    // Checked beside the status because it is a separate method on the error: a new kind of error
    // could get its status right and still be classed on the wrong side.
    EXPECT_EQ(c.error.client_refusal(), c.client_refusal);
    // The road names the error with the texts the client reads.
    const runs::RunErrorAnswer named = c.error.answer();
    // Both texts are compared with the answer's own readers, so rows with an unusual body, such as
    // the array or null, are covered without spelling out what the fallback text looks like.
    EXPECT_EQ(named.diagnostic, answer.internal_diagnostic());
    EXPECT_EQ(named.message, answer.message());
  }
}

}  // namespace run_error_answer_test
}  // namespace vostrek::app_server::api
