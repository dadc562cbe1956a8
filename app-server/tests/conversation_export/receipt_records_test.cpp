/*
 * Pins the JSON form of the completion receipt and of the records nested in it: the admitted model
 * plan, its routes and the permission receipt. Each test hands expect_cases a table of inputs and
 * outcomes, with shared strings for a route and a permission receipt reused inside the larger
 * records. These records drop unknown members when written back, except in a route's roles, where
 * they are refused. The last test also reads its table from parsed documents and expects the same
 * outcomes as from text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_server/conversation_export/completion_receipt.h"
#include "conversation_export/conformance.h"

namespace receipt_records_test {

namespace json = vostrek::json;
using conformance::Case;
using conformance::expect_cases;
using namespace vostrek::app_server::conversation_export;

// Has no `roles` member, which is a different value from an empty role list. The plan uses it
// twice, as orchestrator and as the one roster entry.
const std::string route =
    R"({"providerId":"p","adapterId":"a","accessContract":"c","modelId":"m","adapterImplementationVersion":"1"})";
// `disclosure` is left out, as the writer does when it is unset, so this text comes back
// unchanged.
const std::string permission =
    R"({"schemaVersion":1,"permissionProfileId":"p","label":"L","authority":"bounded","reviewer":"user","bindingPresent":true,"unconfinedHostAccess":false})";
// One text serves each refused schemaVersion, whether the number is wrong or the type is.
const std::string version_message = "present model plan schemaVersion must be 2; historical v1 omits the field";

// `version` is either empty or a whole member with its trailing comma, such as
// `"schemaVersion":2,`. It goes in front because that is where the writer puts schemaVersion, so
// the result can be compared directly with the output.
std::string plan(const std::string& version) {
  return "{" + version + R"("familyId":1,"familyRevision":2,"orchestrator":)" + route + R"(,"roster":[)" + route +
         R"(],"harnessPolicyDigest":"h","digest":"d"})";
}

// Status and permissionProfileId are the members the short form cannot do without. Optional ones
// read from null are left out again, in contrast to the invocation record, which writes most of
// its unset members as null.
TEST(ExportCompletionReceipt, ReadsAndWritesTheReceiptForm) {
  // Also the expected output when the optional members are null, the order is changed and an
  // unknown `future` member is present.
  const std::string bare = R"({"status":"accepted","permissionProfileId":"p"})";
  const std::string full =
      R"({"status":"failed","attemptOutcome":"model_failed","harnessConfigurationName":"h","harnessConfigurationDigest":"hd","modelSelection":{"providerId":"p","modelId":"m","modelFamilyId":3},"permissionProfileId":"p","effectiveExecutionDigest":"e","effectivePermissionReceipt":)" +
      permission + R"(,"error":"boom","attemptAdmissionId":"adm","admittedModelPlan":)" +
      plan(R"("schemaVersion":2,)") + "}";
  // `cancelled` is refused as a status but accepted as an attemptOutcome, so the two must not
  // share one list of names. A null `error` followed by a real one is still a duplicate. Integers
  // are judged by how they are written: 3.0 is a floating point number and no i64, though its
  // value is whole.
  expect_cases<ExportCompletionReceipt>({
      {bare, "ok"},
      {full, "ok"},
      {R"({"permissionProfileId":"p","attemptOutcome":null,"error":null,"modelSelection":null,"admittedModelPlan":null,"status":"accepted","future":{"x":[1]}})",
       "ok: " + bare},
      {R"({"status":"cancelled","permissionProfileId":"p"})",
       "error: status: unknown variant `cancelled`, expected one of `not_started`, `running`, `submitted`, "
       "`waiting_for_approval`, `accepted`, `failed`, `stopped`"},
      {R"({"status":"stopped","attemptOutcome":"cancelled","permissionProfileId":"p"})", "ok"},
      {R"({"status":null,"permissionProfileId":"p"})", "error: status: invalid type: null, expected string or map"},
      {R"({"error":"x"})", "error: missing field `status`"},
      {R"({"status":"failed","error":null,"error":"x","permissionProfileId":"p"})", "error: duplicate field `error`"},
      {R"({"status":"accepted","permissionProfileId":"p","modelSelection":{"providerId":"p","modelId":"m","modelFamilyId":3.0}})",
       "error: modelSelection.modelFamilyId: invalid type: floating point `3.0`, expected i64"},
      {R"({"status":"accepted","permissionProfileId":"p","modelSelection":{"providerId":"p","modelId":"m"}})",
       "error: modelSelection: missing field `modelFamilyId`"},
      {R"({"status":"accepted","permissionProfileId":"p","effectivePermissionReceipt":{"schemaVersion":1}})",
       "error: effectivePermissionReceipt: missing field `permissionProfileId`"},
  });
}

// A plan without schemaVersion is the historical form and stays without it when written. A present
// one has to be the integer 2, and null counts as absent.
TEST(ExportAdmittedExecutionModelPlan, TellsTheVersionByThePresenceOfSchemaVersion) {
  // The third case puts schemaVersion last, so the version cannot be decided from the first
  // members; the output moves it to the front. A string "2" and 2.0 fail with the same text as 1
  // or 3. The roster may be empty but neither null nor missing, and familyId 0 with familyRevision
  // -1 passes because reading checks the type and not the range of meaning.
  expect_cases<ExportAdmittedExecutionModelPlan>({
      {plan(""), "ok"},
      {plan(R"("schemaVersion":2,)"), "ok"},
      {R"({"familyId":1,"familyRevision":2,"orchestrator":)" + route + R"(,"roster":[)" + route +
           R"(],"harnessPolicyDigest":"h","digest":"d","schemaVersion":2})",
       "ok: " + plan(R"("schemaVersion":2,)")},
      {plan(R"("schemaVersion":null,)"), "ok: " + plan("")},
      {plan(R"("schemaVersion":1,)"), "error: schemaVersion: " + version_message},
      {plan(R"("schemaVersion":3,)"), "error: schemaVersion: " + version_message},
      {plan(R"("schemaVersion":0,)"), "error: schemaVersion: " + version_message},
      {plan(R"("schemaVersion":"2",)"), "error: schemaVersion: " + version_message},
      {plan(R"("schemaVersion":2.0,)"), "error: schemaVersion: " + version_message},
      {plan(R"("future":[1],)"), "ok: " + plan("")},
      {R"({"familyId":1,"familyRevision":2,"orchestrator":)" + route +
           R"(,"roster":[],"harnessPolicyDigest":"h","digest":"d"})",
       "ok"},
      {R"({"familyId":1,"familyRevision":2,"orchestrator":)" + route + R"(,"harnessPolicyDigest":"h","digest":"d"})",
       "error: missing field `roster`"},
      {R"({"familyId":1,"familyRevision":2,"orchestrator":)" + route +
           R"(,"roster":null,"harnessPolicyDigest":"h","digest":"d"})",
       "error: roster: invalid type: null, expected a sequence"},
      {R"({"familyId":0,"familyRevision":-1,"orchestrator":)" + route +
           R"(,"roster":[],"harnessPolicyDigest":"h","digest":"d"})",
       "ok"},
      {R"({"familyId":1.0,"familyRevision":2,"orchestrator":)" + route +
           R"(,"roster":[],"harnessPolicyDigest":"h","digest":"d"})",
       "error: familyId: invalid type: floating point `1.0`, expected i64"},
  });
}

TEST(ExportAdmittedExecutionModelRoute, KeepsAnEmptyRoleListAndRefusesUnknownRoleKeys) {
  // A route without its opening brace, so that a case can put `roles` or an unknown member in
  // front.
  const std::string rest =
      R"("providerId":"p","adapterId":"a","accessContract":"c","modelId":"m","adapterImplementationVersion":"1"})";
  // Null roles mean no list and vanish from the output, while `[]` is kept. Inside a role a null
  // description is dropped in the same way. Strictness differs by level: `x` on the route is
  // ignored, `weight` on a role is an error.
  expect_cases<ExportAdmittedExecutionModelRoute>({
      {route, "ok"},
      {R"({"roles":[],)" + rest, "ok"},
      {R"({"roles":null,)" + rest, "ok: " + route},
      {R"({"roles":[{"name":"orchestrator","description":"Leads"},{"name":"critic","description":null}],)" + rest,
       R"(ok: {"roles":[{"name":"orchestrator","description":"Leads"},{"name":"critic"}],)" + rest},
      {R"({"roles":[{"name":"critic","weight":2}],)" + rest,
       "error: roles[0]: unknown field `weight`, expected `name` or `description`"},
      {R"({"roles":[{"description":"x"}],)" + rest, "error: roles[0]: missing field `name`"},
      {R"({"x":1,)" + rest, "ok: " + route},
      {R"({"providerId":"p"})", "error: missing field `adapterId`"},
  });
  // Returns a value, so it cannot use ASSERT_TRUE, which works only in functions returning void. A
  // failed read is recorded with its text and a default route takes its place, letting the test go
  // on.
  const auto read = [](const std::string& text) {
    auto value = json::read_text<ExportAdmittedExecutionModelRoute>(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(ExportAdmittedExecutionModelRoute{});
  };
  // Equality has to keep the same distinctions as the text: an empty list is not a missing one,
  // and an empty description is not an absent one.
  EXPECT_NE(read(R"({"roles":[],)" + rest), read(route));
  EXPECT_NE(read(R"({"roles":[{"name":"a","description":""}],)" + rest), read(R"({"roles":[{"name":"a"}],)" + rest));
  // Member order in the input is not part of the value.
  EXPECT_EQ(read(R"({"roles":[{"name":"a","description":""}],)" + rest),
            read(R"({"roles":[{"description":"","name":"a"}],)" + rest));
}

TEST(ExportPermissionReceipt, ReadsFromTextBufferedLinesAndStoredDocumentsAlike) {
  // The u32 limit is tested on both sides: 4294967295 passes and 4294967296 is refused. Authority
  // and reviewer take free text such as "a" and "r", and an empty disclosure is kept while a null
  // one is dropped. When label and reviewer are both missing, label is the one reported.
  const std::vector<Case> cases = {
      {permission, "ok"},
      {R"({"disclosure":null,"unconfinedHostAccess":false,"bindingPresent":true,"reviewer":"user","authority":"bounded","label":"L","permissionProfileId":"p","schemaVersion":1,"recordedAt":"2026-01-01T00:00:00Z"})",
       "ok: " + permission},
      {R"({"schemaVersion":1,"permissionProfileId":"p","label":"L","authority":"unrestricted","reviewer":"none","bindingPresent":true,"unconfinedHostAccess":true,"disclosure":""})",
       "ok"},
      {R"({"schemaVersion":4294967295,"permissionProfileId":"p","label":"L","authority":"a","reviewer":"r","bindingPresent":true,"unconfinedHostAccess":false})",
       "ok"},
      {R"({"schemaVersion":4294967296,"permissionProfileId":"p","label":"L","authority":"a","reviewer":"r","bindingPresent":true,"unconfinedHostAccess":false})",
       "error: schemaVersion: invalid value: integer `4294967296`, expected u32"},
      {R"({"schemaVersion":"1","permissionProfileId":"p","label":"L","authority":"a","reviewer":"r","bindingPresent":true,"unconfinedHostAccess":false})",
       "error: schemaVersion: invalid type: string \"1\", expected u32"},
      {R"({"schemaVersion":1,"permissionProfileId":"p","label":"L","authority":"a","reviewer":"r","bindingPresent":"true","unconfinedHostAccess":false})",
       "error: bindingPresent: invalid type: string \"true\", expected a boolean"},
      {R"({"schemaVersion":1,"permissionProfileId":"p","authority":"a","bindingPresent":true,"unconfinedHostAccess":false})",
       "error: missing field `label`"},
      {R"({"schemaVersion":1,"permissionProfileId":"p","label":"L","authority":"a","bindingPresent":true,"unconfinedHostAccess":false})",
       "error: missing field `reviewer`"},
      {R"({"schemaVersion":1,"permissionProfileId":"p","permissionProfileId":"p","label":"L"})",
       "error: duplicate field `permissionProfileId`"},
  };
  expect_cases<ExportPermissionReceipt>(cases);
  // The stored document, parsed once and read as a value, reads the same.
  for (const Case& c : cases) {
    if (c.outcome.find("duplicate") != std::string::npos) continue;  // a parsed document holds each name once
    // The parsed document sorts its members by name and no longer knows the order of the text, yet
    // the written order and the errors have to match those of the text reader.
    const auto read = json::read_value<ExportPermissionReceipt>(nlohmann::json::parse(c.input));
    // outcome_of gives the long form, so the table's short "ok" is spelled out as "ok: " plus the
    // unchanged input.
    const std::string expected = c.outcome == "ok" ? "ok: " + c.input : c.outcome;
    EXPECT_EQ(conformance::outcome_of(read), expected) << c.input;
  }
}

}  // namespace receipt_records_test
