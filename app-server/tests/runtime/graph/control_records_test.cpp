// The runtime client's own answer records as read from the graph server's
// and the harness service's answers: required and optional members, null
// where only "or null" members take it, skipped unknown members, and the
// positional form.
#include <gtest/gtest.h>

#include "app_server/runtime/graph/control_records.h"
#include "graph_records/conformance.h"

namespace vostrek::app_server {
namespace runtime_control_records_test {

using conformance::Case;
using runtime::GraphNodeResponse;
using runtime::RemintCapabilityResponse;
using runtime::RuntimeAction;
using runtime::RuntimeInputConsumerState;
using runtime::RuntimeInteractionMetadata;
using runtime::RuntimeInvokedCompletionStart;
using runtime::RuntimeLayerOwner;

// The text closes three objects at its end: the temporal features, the state and the invocation
// itself. Its child node id and the state's completion id are both 7, which is also the node id of
// the metadata that a test below wraps around it.
constexpr std::string_view durable_invocation =
    R"({"id":3,"invocationKey":"k","sourceCompletionId":2,"sourceActionId":5,"parentNodeId":6,)"
    R"("childInteractionNodeId":7,"actionSnapshot":{"kind":"invoke"},"state":{"completionId":7,"lifecycle":"active","headRevision":1,"temporalFeatures":)"
    R"({"configVersion":1,"schemaRead":false,"rootCurrentWrite":false,"projectionUi":false,"invokeResolution":false,)"
    R"("providerRecursion":false}}})";

// A row gives an input and either the text the record is written back as or the error it fails
// with. The written form spells out all six members in a fixed order, so {"nodeId":9} comes back
// with four nulls and a false flag. An absent contract flag means false, yet a null one is
// refused, because that member is a plain boolean. The positional form is stricter than the object
// form: four elements fail although the two left out could have been null.
constexpr Case metadata_forms[] = {
    {.name = "node id alone",
     .input = R"({"nodeId":9})",
     .writes = R"({"nodeId":9,"invocation":null,"durableInvocation":null,"hasCompletionContract":false,)"
               R"("inputIdentity":null,"inputDigest":null})"},
    {.name = "zero and negative ids read",
     .input = R"({"nodeId":0,"invocation":{"sourceInteractionNodeId":-4,"sourceActionId":0,"extra":1}})",
     .writes = R"({"nodeId":0,"invocation":{"sourceInteractionNodeId":-4,"sourceActionId":0},)"
               R"("durableInvocation":null,"hasCompletionContract":false,"inputIdentity":null,"inputDigest":null})"},
    {.name = "nulls are none",
     .input = R"({"nodeId":2,"invocation":null,"durableInvocation":null,"inputIdentity":null,"inputDigest":null,)"
              R"("future":[1]})",
     .writes = R"({"nodeId":2,"invocation":null,"durableInvocation":null,"hasCompletionContract":false,)"
               R"("inputIdentity":null,"inputDigest":null})"},
    {.name = "everything",
     .input = R"({"nodeId":2,"hasCompletionContract":true,"inputIdentity":"i","inputDigest":"sha256:d"})",
     .writes = R"({"nodeId":2,"invocation":null,"durableInvocation":null,"hasCompletionContract":true,)"
               R"("inputIdentity":"i","inputDigest":"sha256:d"})"},
    {.name = "positional",
     .input = R"([5,null,null,true,null,"d"])",
     .writes = R"({"nodeId":5,"invocation":null,"durableInvocation":null,"hasCompletionContract":true,)"
               R"("inputIdentity":null,"inputDigest":"d"})"},
    {.name = "positional keeps the places of none",
     .input = R"([5,null,null,true])",
     .fails = "invalid length 4, expected struct RuntimeInteractionMetadata with 6 elements"},
    {.name = "no node id", .input = R"({"hasCompletionContract":true})", .fails = "missing field `nodeId`"},
    {.name = "contract flag null",
     .input = R"({"nodeId":9,"hasCompletionContract":null})",
     .fails = "invalid type: null, expected a boolean"},
    {.name = "invocation without its action",
     .input = R"({"nodeId":9,"invocation":{"sourceInteractionNodeId":1}})",
     .fails = "missing field `sourceActionId`"},
    {.name = "invocation of the wrong type",
     .input = R"({"nodeId":9,"invocation":7})",
     .fails = "invalid type: integer `7`, expected struct PreparedInvocation"},
    {.name = "digest of the wrong type",
     .input = R"({"nodeId":9,"inputDigest":1})",
     .fails = "invalid type: integer `1`, expected a string"},
};

// These rows hold the durable invocation only as null or absent; its filled form is read by the
// next test.
TEST(RuntimeControlRecords, InteractionMetadata) {
  conformance::expect_table<RuntimeInteractionMetadata>(metadata_forms);
}

TEST(RuntimeControlRecords, InteractionMetadataCarriesTheDurableInvocation) {
  // The constant is a complete object, so one closing brace for the wrapper is all that follows
  // it. It is copied into a std::string first, since + does not join a std::string and a
  // std::string_view before C++26.
  const std::string input = std::string(R"({"nodeId":7,"durableInvocation":)") + std::string(durable_invocation) + "}";
  auto read = json::read_text<RuntimeInteractionMetadata>(input, json::Profile::app);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // Has to be an assertion: the lines below look inside the optional, and dereferencing an empty
  // one is undefined behaviour.
  ASSERT_TRUE(read->durable_invocation.has_value());
  EXPECT_EQ(read->durable_invocation->invocation_key, "k");
  EXPECT_EQ(read->durable_invocation->child_interaction_node_id.value(), 7);
}

// Absent members do not all fall back alike. Missing input ids become an empty list, while a
// missing relation, layer id, text or reusable flag becomes null, so reusable keeps three states:
// null, false and true. A null for the list itself is refused. The order of the input ids is kept,
// as [9,2] shows. Kind and state are read as plain text here, which is why a state of "a" can
// stand in rows that fail on another member.
constexpr Case action_forms[] = {
    {.name = "required members only",
     .input = R"({"sourceNodeId":3,"id":8,"kind":"invoke","state":"accepted","label":"skipped"})",
     .writes = R"({"sourceNodeId":3,"id":8,"sourceLayerId":null,"relation":null,"targetLayerId":null,)"
               R"("kind":"invoke","interactionText":null,"inputActionIds":[],"reusable":null,)"
               R"("resolvedInvokeInteractionId":null,"state":"accepted"})"},
    {.name = "every member",
     .input = R"({"sourceNodeId":3,"id":8,"sourceLayerId":4,"relation":"expand","targetLayerId":5,"kind":"navigate",)"
              R"("interactionText":"go","inputActionIds":[9,2],"reusable":false,"resolvedInvokeInteractionId":11,)"
              R"("state":"draft"})",
     .writes = R"({"sourceNodeId":3,"id":8,"sourceLayerId":4,"relation":"expand","targetLayerId":5,)"
               R"("kind":"navigate","interactionText":"go","inputActionIds":[9,2],"reusable":false,)"
               R"("resolvedInvokeInteractionId":11,"state":"draft"})"},
    {.name = "or-null members take null",
     .input = R"({"sourceNodeId":3,"id":8,"sourceLayerId":null,"reusable":null,"kind":"input","state":"accepted"})",
     .writes = R"({"sourceNodeId":3,"id":8,"sourceLayerId":null,"relation":null,"targetLayerId":null,)"
               R"("kind":"input","interactionText":null,"inputActionIds":[],"reusable":null,)"
               R"("resolvedInvokeInteractionId":null,"state":"accepted"})"},
    {.name = "no state", .input = R"({"sourceNodeId":3,"id":8,"kind":"invoke"})", .fails = "missing field `state`"},
    {.name = "input ids null",
     .input = R"({"sourceNodeId":3,"id":8,"kind":"invoke","state":"a","inputActionIds":null})",
     .fails = "invalid type: null, expected a sequence"},
    {.name = "kind null",
     .input = R"({"sourceNodeId":3,"id":8,"kind":null,"state":"a"})",
     .fails = "invalid type: null, expected a string"},
    {.name = "reusable as text",
     .input = R"({"sourceNodeId":3,"id":8,"kind":"invoke","state":"a","reusable":"yes"})",
     .fails = "invalid type: string \"yes\", expected a boolean"},
    {.name = "null answer", .input = "null", .fails = "invalid type: null, expected struct RuntimeAction"},
};

TEST(RuntimeControlRecords, Action) { conformance::expect_table<RuntimeAction>(action_forms); }

// The input order of members does not matter, and the written order is the record's own: the layer
// id comes first although the input gives it second. Ids are signed, so -2 reads, but the text "2"
// is not turned into a number.
constexpr Case small_answer_forms[] = {
    {.name = "owner",
     .input = R"({"ownerInteractionNodeId":4,"layerId":-2,"x":1})",
     .writes = R"({"layerId":-2,"ownerInteractionNodeId":4})"},
    {.name = "owner without its interaction",
     .input = R"({"layerId":2})",
     .fails = "missing field `ownerInteractionNodeId`"},
    {.name = "owner id as text",
     .input = R"({"layerId":"2","ownerInteractionNodeId":4})",
     .fails = "invalid type: string \"2\", expected i64"},
};

TEST(RuntimeControlRecords, LayerOwner) { conformance::expect_table<RuntimeLayerOwner>(small_answer_forms); }

// Neither flag has a default. A missing one and a null one are both errors, though with different
// messages, so a caller cannot mistake an incomplete answer for a false flag. The action object
// beside them is skipped.
constexpr Case consumer_state_forms[] = {
    {.name = "both flags",
     .input = R"({"action":{"id":3},"composerEligible":true,"editable":false})",
     .writes = R"({"composerEligible":true,"editable":false})"},
    {.name = "editable missing", .input = R"({"composerEligible":true})", .fails = "missing field `editable`"},
    {.name = "eligibility null",
     .input = R"({"composerEligible":null,"editable":true})",
     .fails = "invalid type: null, expected a boolean"},
};

TEST(RuntimeControlRecords, InputConsumerState) {
  conformance::expect_table<RuntimeInputConsumerState>(consumer_state_forms);
}

// Null and absent give the same record, and both are written as null. A given attachment is kept
// as free JSON: its keys come back sorted, b and a as a and b, while the null nested inside it
// survives. Anything else, such as a string, is refused as not being a map. In the last row the
// empty attachment is acceptable, so the missing completion id is what fails.
constexpr Case invoked_start_forms[] = {
    {.name = "null attachment",
     .input = R"({"completionId":4,"attachment":null})",
     .writes = R"({"completionId":4,"attachment":null})"},
    {.name = "absent attachment",
     .input = R"({"completionId":4})",
     .writes = R"({"completionId":4,"attachment":null})"},
    {.name = "attachment object kept",
     .input = R"({"completionId":4,"attachment":{"b":[1],"a":{"z":null}}})",
     .writes = R"({"completionId":4,"attachment":{"a":{"z":null},"b":[1]}})"},
    {.name = "attachment not an object",
     .input = R"({"completionId":4,"attachment":"x"})",
     .fails = "invalid type: string \"x\", expected a map"},
    {.name = "no completion", .input = R"({"attachment":{}})", .fails = "missing field `completionId`"},
};

TEST(RuntimeControlRecords, InvokedCompletionStart) {
  conformance::expect_table<RuntimeInvokedCompletionStart>(invoked_start_forms);
}

// An id of 0 counts as present. The rest of the node is dropped on reading, so writing the record
// back gives the id alone.
constexpr Case node_response_forms[] = {
    {.name = "other members skipped", .input = R"({"id":0,"kind":"interaction","title":"t"})", .writes = R"({"id":0})"},
    {.name = "no id", .input = R"({"kind":"interaction"})", .fails = "missing field `id`"},
};

TEST(RuntimeControlRecords, GraphNodeResponse) { conformance::expect_table<GraphNodeResponse>(node_response_forms); }

// The first epoch is 2^64 - 1, the greatest unsigned 64-bit number; it would not fit a signed
// integer and a double would round it. The negative row guards the same edge from the other side:
// -1 must be refused, because converting it to unsigned would wrap it to exactly that greatest
// value. A null epoch is accepted and stays null, while the token is required.
constexpr Case remint_forms[] = {
    {.name = "token and epoch",
     .input = R"({"graphToken":"t","authorityEpoch":18446744073709551615,"count":1})",
     .writes = R"({"graphToken":"t","authorityEpoch":18446744073709551615})"},
    {.name = "epoch null",
     .input = R"({"graphToken":"t","authorityEpoch":null})",
     .writes = R"({"graphToken":"t","authorityEpoch":null})"},
    {.name = "negative epoch",
     .input = R"({"graphToken":"t","authorityEpoch":-1})",
     .fails = "invalid value: integer `-1`, expected u64"},
    {.name = "no token", .input = R"({"authorityEpoch":2})", .fails = "missing field `graphToken`"},
};

TEST(RuntimeControlRecords, RemintCapabilityResponse) {
  conformance::expect_table<RemintCapabilityResponse>(remint_forms);
}

}  // namespace runtime_control_records_test
}  // namespace vostrek::app_server
