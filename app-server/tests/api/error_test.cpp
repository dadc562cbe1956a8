// The error bodies every route answers with: members in name order, the
// code left out where the shape says so, and the readers of a body.
#include "app_server/api/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_server/records/catalog/catalog_error.h"
#include "app_server/records/catalog/model_selection.h"
#include "app_server/product/product_error.h"
#include "app_server/runs/run_error.h"
#include "app_server/storage/storage_error.h"
#include "support/http/response.h"
#include "support/sqlite/error.h"

namespace vostrek::app_server::api {
namespace error_test {

// Converts errors from several layers to ApiError and compares status and exact body text, so a
// renamed member or changed order fails. The first tests cover ApiError's own constructors, the
// conversion of permission errors, and the two readers that pull a message or a diagnostic out of
// a finished body. The last test takes product errors, some of them wrapping storage or catalog
// errors, through the same conversion. It also checks that the answer built through RunError
// carries the same texts as those readers give.
TEST(ApiError, ConstructorsWriteTheirStatusAndBody) {
  struct Case {
    const char* name;
    ApiError error;
    unsigned status;
    std::string body;
  };
  // The unauthorized and internal bodies carry no code, so a client has only the status and the
  // text to go by. with_member takes JSON text and not a plain string: {"id":1} appears in the
  // body as a nested object without quotes around it. It lands after "error" because "er" sorts
  // before "ex".
  const std::vector<Case> cases = {
      {"unauthorized", ApiError::unauthorized(), 401, R"({"error":"A valid Vostrek desktop session is required."})"},
      {"read only", ApiError::read_only(), 403,
       R"({"code":"read_only_session","error":"This Vostrek session is read-only."})"},
      {"conflict writes code first", ApiError::conflict("thread_archived", "Open it again."), 409,
       R"({"code":"thread_archived","error":"Open it again."})"},
      {"invalid", ApiError::invalid("thread id must be a positive integer"), 422,
       R"({"code":"invalid_input","error":"thread id must be a positive integer"})"},
      {"not found", ApiError::not_found("No such \"thing\"."), 404,
       R"({"code":"not_found","error":"No such \"thing\"."})"},
      {"forbidden", ApiError::forbidden("No."), 403, R"({"code":"forbidden","error":"No."})"},
      {"internal", ApiError::internal("database operation failed: disk I/O error"), 500,
       R"({"error":"database operation failed: disk I/O error"})"},
      {"extra members sort by name",
       ApiError::make(409, "project_exists", "Confirm.").with_member("existingProject", "{\"id\":1}"), 409,
       R"({"code":"project_exists","error":"Confirm.","existingProject":{"id":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = c.error.response();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header("content-type"), "application/json");
  }
}

// A selection error is the user's to correct and becomes a 422 with its code and profile id. The
// configuration and input/output kinds get a body with a text and no code.
TEST(ApiError, PermissionErrorsBecomeSelectionAnswersOrInternalOnes) {
  // The three values are the code, the profile id and the message, in that order. In the body the
  // id comes last, since members are sorted by name and not by the order given here.
  const auto selection = ApiError::from(permissions::PermissionError::Selection{
      "permission_profile_disabled", "full", "Permission profile full is disabled by desktop policy"});
  EXPECT_EQ(selection.status, 422);
  EXPECT_EQ(selection.body_text(),
            R"({"code":"permission_profile_disabled","error":"Permission profile full is disabled by desktop policy",)"
            R"("permissionProfileId":"full"})");
  // The conversion adds the prefix "permission configuration error: " to this kind, while the Io
  // kind below goes out with its bare text.
  const auto configuration = ApiError::from(permissions::PermissionError::configuration("bad"));
  EXPECT_EQ(configuration.status, 500);
  EXPECT_EQ(configuration.body_text(), R"({"error":"permission configuration error: bad"})");
  const auto io = ApiError::from(permissions::PermissionError::Io{"No such file or directory"});
  EXPECT_EQ(io.body_text(), R"({"error":"No such file or directory"})");
}

TEST(ApiError, ReadersTakeTheMessageOrTheDiagnosticFromAnyBody) {
  struct Case {
    const char* name;
    ApiError error;
    // What message() gives: the error member when it is a string, and the fixed text "unknown API
    // error" when it is an object or absent.
    std::string message;
    // What internal_diagnostic() gives. It goes further than message(): from an error object it
    // joins the parts it knows, and failing that it falls back to the body.
    std::string diagnostic;
  };
  // Parts that are absent are left out, so an error object with just a path yields "path=nodes[0]"
  // and its unknown member is dropped. With none of the known parts the diagnostic is the body
  // written anew: the input {"error": {"x": 1}} comes back without its spaces. The last
  // expectation of this test uses that same input to show that the response itself keeps them.
  const std::vector<Case> cases = {
      {"a text error", ApiError::internal("broken"), "broken", "broken"},
      {"a relayed error object with code and message",
       ApiError::relayed(409, R"({"error":{"code":"live_answer_conflict","message":"Answered already."}})"),
       "unknown API error", "code=live_answer_conflict message=Answered already."},
      {"only a path", ApiError::relayed(422, R"({"error":{"path":"nodes[0]","other":1}})"), "unknown API error",
       "path=nodes[0]"},
      {"none of the three", ApiError::relayed(400, R"({"error": {"x": 1}})"), "unknown API error",
       R"({"error":{"x":1}})"},
      {"no error member", ApiError::relayed(400, R"({"status":"bad"})"), "unknown API error", R"({"status":"bad"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.internal_diagnostic(), c.diagnostic);
  }
  // A relayed body goes out as it came.
  EXPECT_EQ(ApiError::relayed(400, R"({"error": {"x": 1}})").response().body, R"({"error": {"x": 1}})");
}

using product::CatalogError;
using product::CheckoutContext;
using product::ProductError;
using product::Project;
using storage::StorageError;

// Gives each engine failure the same code, 1811, so the rows built with it differ by message text
// alone and the conversion has to decide on that text.
StorageError engine(std::string message) {
  return StorageError::database(vostrek::sqlite::SqliteError::database(1811, std::move(message)));
}

TEST(ApiError, ProductErrorsBecomeTheirStatusAndBody) {
  // Appears twice in the expected body of the checkout row, once at the top level and once inside
  // "details", so both copies have to change together.
  const CheckoutContext expected{
      .branch = "main", .checkout_root = "/r", .commit = "abc", .repository_identity = "/r/.git"};
  // Has one alias, so the expected body also fixes how a nested list of id and path is written.
  const Project project{
      .id = 3, .name = "vostrek", .path = "/r", .aliases = {{7, "/w"}}, .created_at = "1", .updated_at = "2"};
  // Two rows named "not found" exist in this file with different bodies: ApiError::not_found
  // writes a code, while a product not-found goes out as "Not found: thread 7" without one. A
  // missing current checkout is written as null, not left out, and a catalog error without a
  // selection writes null for its four ids. An engine message must equal a known text in full:
  // "thread_archived" becomes a 409, "x thread_archived" stays a 500. That last body needs the x
  // delimiter because it contains a closing parenthesis followed by a quote, which would end a
  // plain raw string.
  const struct {
    const char* name;
    ProductError error;
    unsigned status;
    std::string body;
  } cases[] = {
      {"not found", ProductError::not_found("thread 7"), 404, R"({"error":"Not found: thread 7"})"},
      {"invalid input", ProductError::invalid_input("path must be a non-empty string"), 422,
       R"({"code":"invalid_input","error":"path must be a non-empty string"})"},
      {"input validation",
       ProductError::input_validation("input_selection_count", "attachments[0].value", "Select exactly one option."),
       422, R"({"code":"input_selection_count","error":"Select exactly one option.","path":"attachments[0].value"})"},
      {"checkout changed", ProductError::checkout_changed("/r", expected, std::nullopt), 409,
       R"({"code":"checkout_changed","currentCheckout":null,"details":{"currentCheckout":null,)"
       R"("expectedCheckout":{"branch":"main","checkoutRoot":"/r","commit":"abc","repositoryIdentity":"/r/.git"},"path":"/r"},)"
       R"("error":"The selected checkout changed. Review the current branch and commit before sending.",)"
       R"("expectedCheckout":{"branch":"main","checkoutRoot":"/r","commit":"abc","repositoryIdentity":"/r/.git"},"path":"/r"})"},
      {"project exists", ProductError::project_exists(project), 409,
       R"({"code":"project_exists","error":"This folder is already a Vostrek project. Confirm before reusing it.",)"
       R"("existingProject":{"id":3,"name":"vostrek","path":"/r","aliases":[{"id":7,"path":"/w"}],"createdAt":"1","updatedAt":"2"}})"},
      {"folder unavailable", ProductError::folder_unavailable("/gone", "No such file or directory"), 422,
       R"({"code":"folder_unavailable","error":"Vostrek cannot access that folder. Choose it again or restore permission.",)"
       R"("path":"/gone","reason":"No such file or directory"})"},
      {"catalog", ProductError::catalog(CatalogError::stored_invariant("family 4 has no provider")), 422,
       R"({"code":"catalog_invariant_failed","error":"family 4 has no provider","familyId":null,"harnessId":null,)"
       R"("modelId":null,"providerId":null})"},
      {"catalog selection",
       ProductError::catalog(
           CatalogError::selection("model_hidden", "The selected model is hidden.",
                                   product::ModelSelection{.harness_id = "codex-basic",
                                                           .family_id = product::ModelFamilyId::unchecked(4),
                                                           .provider_id = product::ProviderId("openai"),
                                                           .model_id = "m-1"})),
       422,
       R"({"code":"model_hidden","error":"The selected model is hidden.","familyId":4,"harnessId":"codex-basic",)"
       R"("modelId":"m-1","providerId":"openai"})"},
      {"storage catalog",
       ProductError::from(StorageError::catalog(CatalogError::invalid("family_name_taken", "Taken."))), 422,
       R"({"code":"family_name_taken","error":"Taken.","familyId":null,"harnessId":null,"modelId":null,"providerId":null})"},
      {"archive busy", ProductError::from(StorageError::thread_archive_busy()), 409,
       R"({"code":"thread_archive_busy","error":"Available when work finishes."})"},
      {"archived thread trigger", ProductError::from(engine("thread_archived")), 409,
       R"({"code":"thread_archived","error":"Open this archived chat again before starting work."})"},
      {"busy thread trigger", ProductError::from(engine("thread_archive_busy")), 409,
       R"({"code":"thread_archive_busy","error":"Available when work finishes."})"},
      {"an engine text only holding the trigger's", ProductError::from(engine("x thread_archived")), 500,
       R"x({"error":"database operation failed: x thread_archived (SQLite code 1811)"})x"},
      {"thread creation conflict", ProductError::from(StorageError::ThreadCreationConflict{"taken"}), 409,
       R"({"code":"thread_creation_conflict","error":"taken"})"},
      {"schema", ProductError::from(StorageError::incompatible_schema("table x")), 500,
       R"({"error":"product database schema is incompatible: table x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through the ProductError overload, also for rows that began as storage errors, because
    // ProductError::from has already wrapped them in the table.
    const ApiError answer = ApiError::from(c.error);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body_text(), c.body);
    // The run road names a carried product error with the texts the client reads.
    const runs::RunErrorAnswer named = runs::RunError::from(c.error).answer();
    // Compared with the ApiError's readers and not with literals in the table. The two conversions
    // are separate calls on the same error, so a text changed in one and not in the other fails
    // here.
    EXPECT_EQ(named.diagnostic, answer.internal_diagnostic());
    EXPECT_EQ(named.message, answer.message());
  }
}

}  // namespace error_test
}  // namespace vostrek::app_server::api
