// The request records of interaction creation and invocation preparation as
// the reader takes them, and the intake's choice of creation mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_server/routes/interactions/interaction_creation_records.h"
#include "support/json/record.h"

namespace vostrek::graph_server {
namespace routes_interactions_interaction_creation_records_test {

// "ok" or the reader's message with its path.
template <class T>
std::string read_outcome(std::string_view text) {
  // The parsed value is dropped: only acceptance or the exact error wording matters to the
  // callers, so one string can stand for either outcome in a table.
  auto read = json::read_text<T>(text);
  if (read) return "ok";
  // An empty path means the error belongs to the record as a whole and gets no prefix. An error
  // inside a member reads like "actionId: ActionId must be a positive integer".
  std::string out = read.error().path.empty() ? "" : read.error().path + ": ";
  return out + read.error().message;
}

// This reader refuses unknown members, even null ones, whereas the creation request lets them
// pass. The two records must not be given the same leniency by accident.
TEST(InteractionRequests, PrepareUserInvocationReadsStrictly) {
  struct Case {
    const char* body;
    std::string outcome;
  };
  // The array form fills members by position. Four elements pass because the fifth,
  // submittedInputs, has a default; three fail because invocationKey is required, and the message
  // still counts all five. A null is accepted for presentingLayerId but not for submittedInputs,
  // which may be left out but must be a sequence when given.
  const Case cases[] = {
      {R"({"sourceInteractionNodeId":1,"actionId":2,"invocationKey":"k"})", "ok"},
      {R"({"presentingLayerId":null,"sourceInteractionNodeId":1,"actionId":2,"invocationKey":"k","submittedInputs":[]})",
       "ok"},
      {R"({"sourceInteractionNodeId":1,"actionId":2,"invocationKey":"k","extra":null})",
       "unknown field `extra`, expected one of `presentingLayerId`, `sourceInteractionNodeId`, `actionId`, "
       "`invocationKey`, `submittedInputs`"},
      {R"({"sourceInteractionNodeId":1,"actionId":0,"invocationKey":"k"})",
       "actionId: ActionId must be a positive integer"},
      {R"({"sourceInteractionNodeId":1,"actionId":2,"invocationKey":"k","submittedInputs":null})",
       "submittedInputs: invalid type: null, expected a sequence"},
      {R"([null,1,2,"k"])", "ok"},
      {R"([null,1,2])", "invalid length 3, expected struct PrepareUserInvocationRequest with 5 elements"},
      {R"("k")", "invalid type: string \"k\", expected struct PrepareUserInvocationRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_outcome<PrepareUserInvocationRequest>(c.body), c.outcome);
  }
}

TEST(InteractionRequests, AbsentMembersTakeTheirDefaultsAndNullMeansAbsentOnlyWhereAllowed) {
  // An empty text passes the reader; whether blank text is acceptable depends on the creation mode
  // and is decided later.
  const auto minimal = json::read_text<CreateInteractionRequest>(R"({"threadId":3,"text":""})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_FALSE(minimal->project_id);
  EXPECT_TRUE(minimal->mint_capability);
  EXPECT_FALSE(minimal->personal_presentation_profile);
  EXPECT_EQ(minimal->graph_capability_profile,
            (GraphCapabilityProfile{GraphSearchCapability::query_v1, GraphPreviewCapability::disabled}));
  // The search right is written here as an object with the variant's name as key and null as
  // value, which reads the same as the plain string "disabled".
  const auto nulls = json::read_text<CreateInteractionRequest>(
      R"({"projectId":null,"threadId":3,"text":"t","invocation":null,"preparedInteractionNode":null,)"
      R"("inputIdentity":null,"inputDigest":null,"graphCapabilityProfile":{"search":{"disabled":null}}})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().message;
  EXPECT_FALSE(nulls->invocation || nulls->prepared_interaction_node || nulls->input_identity || nulls->input_digest);
  EXPECT_EQ(nulls->graph_capability_profile.search, GraphSearchCapability::disabled);
  // All twelve members by position: project 7 and thread 3 come first, the identity and digest sit
  // at indexes 7 and 8, and the capability profile, itself an array of search and preview, is at
  // index 11.
  const auto positional = json::read_text<CreateInteractionRequest>(
      R"([7,3,"t",null,null,[],[],"id","digest",false,false,["disabled","enabled"]])");
  ASSERT_TRUE(positional.has_value()) << positional.error().message;
  EXPECT_EQ(positional->project_id, graph::ProjectId::unchecked(7));
  EXPECT_EQ(positional->input_digest, "digest");
  EXPECT_FALSE(positional->mint_capability);
  EXPECT_EQ(positional->graph_capability_profile.preview, GraphPreviewCapability::enabled);
  // The empty profile at index 11 fails before the surplus thirteenth element is reached, so the
  // error names [11] and not the length of the outer array.
  EXPECT_EQ(read_outcome<CreateInteractionRequest>(R"([null,3,"t",null,null,[],[],null,null,true,false,[],1])"),
            "[11]: invalid length 0, expected struct GraphCapabilityProfile with 2 elements");
}

TEST(InteractionRequests, TheModeFollowsTheIntakeOrder) {
  // The lambda returns a value, so a fatal assertion cannot be used in it. A body that fails to
  // parse is reported, and a default request lets the loop go on.
  const auto request = [](std::string_view body) {
    auto read = json::read_text<CreateInteractionRequest>(body);
    EXPECT_TRUE(read.has_value()) << body;
    return read ? *read : CreateInteractionRequest{};
  };
  struct Case {
    const char* body;
    std::optional<CreationMode> mode;  // none: refused
  };
  // Each body that fits several modes pins a precedence: an invocation with contexts stays plain,
  // a prepared node beats the profile flag, and the profile flag beats an identity with digest.
  // Empty identity strings count as supplied and still select identified_context, while an
  // identity without its digest selects nothing.
  const Case cases[] = {
      {R"({"threadId":1,"text":"t"})", CreationMode::plain},
      {R"({"threadId":1,"text":"t","invocation":{"sourceInteractionNodeId":1,"sourceActionId":2},"contexts":[)"
       R"({"target":{"nodeId":1,"sourceInteractionNodeId":1,"sourceLayerId":1}}]})",
       CreationMode::plain},
      {R"({"threadId":1,"text":"t","contexts":[{"target":{"nodeId":1,"sourceInteractionNodeId":1,"sourceLayerId":1}}]})",
       CreationMode::contexts},
      {R"({"threadId":1,"text":"t","inputIdentity":"","inputDigest":""})", CreationMode::identified_context},
      {R"({"threadId":1,"text":"t","preparedInteractionNode":5,"personalPresentationProfile":true})",
       CreationMode::prepared},
      {R"({"threadId":9223372036854775807,"text":"t","personalPresentationProfile":true,"inputIdentity":"x",)"
       R"("inputDigest":"y"})",
       CreationMode::profile},
      {R"({"threadId":1,"text":"t","inputIdentity":"i"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto mode = select_creation_mode(request(c.body));
    // The presence of a mode is asserted before the result is dereferenced, since reading the
    // wrong side of it would be invalid.
    if (c.mode) {
      ASSERT_TRUE(mode.has_value()) << mode.error().message;
      EXPECT_EQ(*mode, *c.mode);
    } else {
      ASSERT_FALSE(mode.has_value());
      EXPECT_EQ(mode.error().status, 422);
    }
  }
}

}  // namespace routes_interactions_interaction_creation_records_test
}  // namespace vostrek::graph_server
