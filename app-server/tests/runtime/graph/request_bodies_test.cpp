// The control bodies keep the bytes they were always sent with: members in
// name order at every depth, nulls written, a consumer-state flag only when
// asked for.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/runtime/graph/request_bodies.h"
#include "support/json/compact.h"
#include "support/json/record.h"

namespace vostrek::app_server::runtime {
namespace request_bodies_test {

// Serializes each kind of control body with json::write_text and compares the result byte for byte
// with a literal. Inputs are deliberately built out of name order, so the expected texts show the
// sorting, for example z before a becoming a before z. A second pass parses each text and writes
// it again through the generic JSON value, which catches a typed body whose members are written
// out of order even if the literal has the same mistake.
TEST(ControlRequestBodies, AreWrittenInNameOrderWithTheirNulls) {
  struct Case {
    std::string_view name;
    // Owns its text, because write_text produces it while the table is being built; the expected
    // side can be a view of a literal.
    std::string text;
    std::string_view expected;
  };
  // Only text and thread are set, so the plain creation case shows what every other member
  // defaults to: null, false or an empty array, each of them written out.
  InteractionCreation creation;
  creation.text = "hi";
  creation.thread_id = 7;
  // Starts from the plain creation, so the two expected texts differ only in the members filled in
  // below.
  InteractionCreation invoked = creation;
  invoked.contexts.push_back(nlohmann::json{{"b", 1}, {"a", 2}});
  invoked.input_identity = "id";
  invoked.invocation = nlohmann::json{{"sourceInteractionNodeId", 3}, {"sourceActionId", 4}};
  invoked.prepared_interaction_node = graph::NodeId::unchecked(9);
  invoked.project_id = 5;
  // Flags do not all behave alike: includeConsumerState and requireEditable disappear when false,
  // while mintCapability is written as false. Sorting applies to object members only, so the ids 3
  // and 1 stay in the order given.
  const std::vector<Case> cases = {
      {"token revocation", json::write_text(TokenRevocation{"t"}), R"({"graphToken":"t"})"},
      {"node revocation", json::write_text(NodeRevocation{graph::NodeId::unchecked(4)}), R"({"node":4})"},
      {"import removal", json::write_text(ImportRemoval{"import-1"}), R"({"importId":"import-1"})"},
      {"occurrence without consumer state",
       json::write_text(CanonicalOccurrenceRequest{std::nullopt, graph::ThreadId::unchecked(2), false,
                                                   nlohmann::json{{"z", 1}, {"a", {{"d", 1}, {"c", 2}}}}}),
       R"({"destinationProjectId":null,"destinationThreadId":2,"occurrence":{"a":{"c":2,"d":1},"z":1}})"},
      {"occurrence with consumer state",
       json::write_text(CanonicalOccurrenceRequest{graph::ProjectId::unchecked(1), graph::ThreadId::unchecked(2), true,
                                                   nlohmann::json::object()}),
       R"({"destinationProjectId":1,"destinationThreadId":2,"includeConsumerState":true,"occurrence":{}})"},
      {"occurrence that must be editable",
       json::write_text(CanonicalOccurrenceRequest{std::nullopt, graph::ThreadId::unchecked(2), false,
                                                   nlohmann::json::object(), true}),
       R"({"destinationProjectId":null,"destinationThreadId":2,"occurrence":{},"requireEditable":true})"},
      {"accepted closures", json::write_text(AcceptedClosuresRequest{{3, 1}}), R"({"interactionNodeIds":[3,1]})"},
      {"completion ids", json::write_text(CompletionIdsRequest{{2}}), R"({"completionIds":[2]})"},
      {"presentation version", json::write_text(PresentationVersionRequest{graph::NodeId::unchecked(6)}),
       R"({"versionInteractionNodeId":6})"},
      {"user invocation",
       json::write_text(UserInvocationPreparation{
           graph::ActionId::unchecked(1), "k", std::nullopt, graph::NodeId::unchecked(2), {}}),
       R"({"actionId":1,"invocationKey":"k","presentingLayerId":null,"sourceInteractionNodeId":2,"submittedInputs":[]})"},
      {"plain creation", json::write_text(creation),
       R"({"contexts":[],"inputDigest":null,"inputIdentity":null,"invocation":null,"mintCapability":false,)"
       R"("preparedInteractionNode":null,"projectId":null,"submittedInputs":[],"text":"hi","threadId":7})"},
      {"invoked creation", json::write_text(invoked),
       R"({"contexts":[{"a":2,"b":1}],"inputDigest":null,"inputIdentity":"id",)"
       R"("invocation":{"sourceActionId":4,"sourceInteractionNodeId":3},"mintCapability":false,)"
       R"("preparedInteractionNode":9,"projectId":5,"submittedInputs":[],"text":"hi","threadId":7})"},
  };
  // The checks are not fatal, so one wrong body does not hide the others, and the case name tells
  // which one failed.
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, c.expected) << c.name;
    // The same bytes as the body's generic value, whose members sort.
    EXPECT_EQ(c.text, json::write_value(nlohmann::json::parse(c.text))) << c.name;
  }
}

}  // namespace request_bodies_test
}  // namespace vostrek::app_server::runtime
