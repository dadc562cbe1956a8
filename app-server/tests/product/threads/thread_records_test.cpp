// The answer records of threads, interactions, invocations and thread
// details: byte-exact JSON (member order, null against left out), the
// conversions from product records, the context projection and the
// builders that complete a thread detail.
#include "app_server/product/threads/thread_records.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/records/approval/approval_json.h"
#include "app_server/product/threads/thread_detail.h"
#include "support/json/record.h"

namespace vostrek::app_server::product {
namespace thread_records_test {

namespace fixtures {

// Fixture text goes through nlohmann::json, which keeps object keys sorted. Values built here are
// therefore written in key order and not in the order typed: a checkout context given as root,
// branch comes out as branch, root. Malformed text throws.
json::SharedValue value(std::string_view text) { return json::SharedValue(nlohmann::json::parse(text)); }

// Each optional member that the thread record writes has a value here, so the expected text shows
// where each one stands. The ids differ from one another (7, 3, 11, 2), which makes a swapped
// member show up in the comparison.
product::Thread thread() {
  product::Thread t;
  t.id = 7;
  t.title = "Fix \"build\"";
  t.project_id = 3;
  t.created_at = "1700000000000";
  t.updated_at = "1700000000500";
  t.harness_configuration_name = "codex-default";
  t.permission_profile_id = "standard";
  t.root_interaction_id = product::InteractionId{11};
  t.imported = false;
  t.icon = "box";
  t.icon_selection_eligible = true;
  t.working_directory = "/w/p";
  t.grouped_project_id = 2;
  t.checkout_context = value(R"({"root":"/w/p","branch":"main"})");
  t.activity = "running";
  t.archived_at = "2026-01-02T03:04:05.678Z";
  t.archive_blocked = true;
  t.paused_runs = 2;
  return t;
}

// Every optional member absent.
product::Thread bare_thread() {
  product::Thread t;
  t.id = 8;
  t.title = "T";
  t.created_at = "1";
  t.updated_at = "2";
  t.harness_configuration_name = "h";
  t.permission_profile_id = "p";
  t.root_interaction_id = product::InteractionId{12};
  t.imported = true;
  return t;
}

// The braces are left out because three records use these members: the plain thread, the thread
// view, which appends active after them, and the thread nested in a detail. harnessId has no
// source of its own in the fixture and repeats the harness configuration name.
const std::string thread_members =
    R"("id":7,"title":"Fix \"build\"","icon":"box","projectId":3,"workingDirectory":"/w/p",)"
    R"("checkoutContext":{"branch":"main","root":"/w/p"},"groupedProjectId":2,"rootInteractionId":11,)"
    R"("harnessConfigurationName":"codex-default","harnessId":"codex-default","permissionProfileId":"standard",)"
    R"("createdAt":"1700000000000","updatedAt":"1700000000500","imported":false,)"
    R"("archivedAt":"2026-01-02T03:04:05.678Z","archiveBlocked":true,"activity":"running","pausedRuns":2)";

// Absent values are written as null, with one exception: activity is left out altogether.
// archiveBlocked and pausedRuns were not set by bare_thread() and show their defaults, false and
// 0.
const std::string bare_thread_members =
    R"("id":8,"title":"T","icon":null,"projectId":null,"workingDirectory":null,"checkoutContext":null,)"
    R"("groupedProjectId":null,"rootInteractionId":12,"harnessConfigurationName":"h","harnessId":"h",)"
    R"("permissionProfileId":"p","createdAt":"1","updatedAt":"2","imported":true,"archivedAt":null,)"
    R"("archiveBlocked":false,"pausedRuns":0)";

// The failure category is the one varying input, because the answer's failure message is derived
// from it. The other members stay fixed so that attempt_json() can spell them out once.
product::InteractionAttempt attempt(std::optional<std::string> failure_category) {
  product::InteractionAttempt a;
  a.id = 5;
  a.attempt_number = 2;
  a.started_at = "200";
  a.finished_at = "300";
  a.family_id = 4;
  a.family_revision = 3;
  a.harness_configuration_name = "h";
  a.harness_configuration_revision = 6;
  a.harness_configuration_digest = "hd";
  a.provider_id = "openai";
  a.adapter_id = "codex";
  a.adapter_implementation_version = 9;
  a.model_id = "gpt";
  a.access_contract = "api_key";
  a.outcome = "model_failed";
  a.failure_category = std::move(failure_category);
  a.effect_boundary = "none";
  a.attempt_admission_id = "adm-1";
  return a;
}

// Category and message are inserted as raw JSON, so a caller passes text with its quotes or the
// bare word null. The family, provider and model ids move into a nested modelSelection, while the
// family revision stays beside it at the top level.
std::string attempt_json(std::string_view category, std::string_view message) {
  return std::string(R"({"id":5,"attemptNumber":2,"startedAt":"200","finishedAt":"300",)"
                     R"("modelSelection":{"familyId":4,"providerId":"openai","modelId":"gpt"},"familyRevision":3,)"
                     R"("harnessConfigurationName":"h","harnessConfigurationRevision":6,)"
                     R"("harnessConfigurationDigest":"hd","adapterId":"codex","adapterImplementationVersion":9,)"
                     R"("accessContract":"api_key","outcome":"model_failed","failureCategory":)") +
         std::string(category) + R"(,"failureMessage":)" + std::string(message) +
         R"(,"effectBoundary":"none","attemptAdmissionId":"adm-1","admittedPlan":null})";
}

// The status is queued and capacity_wait is set, which together give the queue reason "capacity".
// This is the filled counterpart of bare_interaction(), with a model selection, a receipt and a
// latest attempt to be nested in the answer.
product::Interaction interaction() {
  product::Interaction i;
  i.id = product::InteractionId{11};
  i.thread_id = 7;
  i.sequence = 1;
  i.text = "hi";
  i.created_at = "100";
  i.graph_node_id = 40;
  i.completion_status = product::RunStatus::queued;
  i.capacity_wait = true;
  i.harness_configuration_name = "h";
  i.harness_configuration_digest = "sha256:abc";
  i.permission_profile_id = "standard";
  i.model_selection = product::InteractionModelSelection{.family_id = product::ModelFamilyId::unchecked(4),
                                                         .provider_id = product::ProviderId("openai"),
                                                         .model_id = "gpt"};
  i.effective_execution_digest = "d";
  // The keys are given as b, a and expected as a, b, since value() sorts them.
  i.effective_permission_receipt = value(R"({"b":1,"a":2})");
  // The member is present here but holds null. The answer writes it just like the absent output of
  // bare_interaction(), as a null completionOutput.
  i.completion_output = json::SharedValue();  // a stored JSON null
  i.completion_error = "oops";
  i.latest_attempt = attempt("provider_timeout");
  return i;
}

// The status has to be a word that parse_run_status accepts, since its result is taken without a
// check. Status and capacity_wait vary together because both decide the queue reason: queued
// without a capacity wait gives "node", while running gives none even when capacity_wait is true.
product::Interaction bare_interaction(std::string status, bool capacity_wait) {
  product::Interaction i;
  i.id = product::InteractionId{12};
  i.thread_id = 8;
  i.sequence = 2;
  i.text = "";
  i.created_at = "101";
  i.completion_status = product::parse_run_status(status).value();
  i.capacity_wait = capacity_wait;
  i.permission_profile_id = "p";
  return i;
}

// The queue reason is a raw fragment that brings its own leading comma, such as
// ,"queueReason":"node", or is empty. An interaction that isn't queued has no such member at all,
// so a null would not match here.
std::string bare_interaction_json(std::string_view status, std::string_view queue_reason) {
  return std::string(R"({"id":12,"threadId":8,"sequence":2,"text":"","createdAt":"101","graphNodeId":null,)") +
         R"("completionStatus":")" + std::string(status) + "\"" + std::string(queue_reason) +
         R"(,"stopRequested":false,"stopError":null,"harnessConfigurationName":null,)"
         R"("harnessConfigurationDigest":null,"permissionProfileId":"p","modelSelection":null,)"
         R"("effectiveExecutionDigest":null,"effectivePermissionReceipt":null,"completionOutput":null,)"
         R"("completionError":null,"latestAttempt":null,"projectionFresh":true,"contexts":[],"submittedInputs":[]})";
}

// The default result interaction 12 is the id that bare_interaction() and the execution fixtures
// use, so the records belong together. The durable flag decides more than its own member: a
// non-durable invocation also writes reusable as false, and a durable one leaves reusable out.
product::ActionInvocation invocation(bool durable, std::int64_t result_interaction_id = 12) {
  return product::ActionInvocation{.source_interaction_id = 11,
                                   .action_id = 30,
                                   .result_interaction_id = result_interaction_id,
                                   .created_at = "400",
                                   .result_completion_status = "accepted",
                                   .agent_invoked = true,
                                   .durable = durable,
                                   .invocation_key = "k1"};
}

// Attachment and settlement come as JSON text, and an absent one leaves its member unset. The
// tests need that difference: an attachment that is present but holds no usable schema version
// still counts as attached, with the version written as null.
storage::CompletionExecution execution(std::int64_t interaction_id, storage::CompletionExecutionPhase phase,
                                       std::optional<std::string_view> attachment,
                                       std::optional<std::string_view> settlement,
                                       std::optional<std::string> safe_reason) {
  storage::CompletionExecution e;
  e.interaction_id = interaction_id;
  e.graph_completion_id = 70;
  e.harness_configuration_name = "h";
  e.harness_configuration_digest = "hd";
  e.model_execution_digest = "md";
  // No member of evidence_json() carries this digest. As the comparison is exact, an answer that
  // wrote it out would fail.
  e.permission_origin_digest = "secret-origin";
  e.phase = phase;
  if (attachment) e.attachment = value(*attachment);
  if (settlement) e.settlement = value(*settlement);
  e.safe_reason = std::move(safe_reason);
  e.created_at = "500";
  e.updated_at = "501";
  return e;
}

// The two fragments come without outer commas, which are added here. They hold what the evidence
// derives from the stored JSON, while the members before them are copied from the execution. The
// interaction id is fixed at 12, so a case has to build its execution with that id.
std::string evidence_json(std::string_view phase, std::string_view attachment_members,
                          std::string_view settlement_members) {
  return std::string(R"({"interactionId":12,"graphCompletionId":70,"harnessConfigurationName":"h",)"
                     R"("harnessConfigurationDigest":"hd","modelExecutionDigest":"md","phase":")") +
         std::string(phase) + "\"," + std::string(attachment_members) + "," + std::string(settlement_members) + "}";
}

// This is the text for invocation(true) with its default result interaction. Presenting layer,
// running provider and execution are missing because the conversion alone leaves them unset, and
// an unset one is left out and not written as null.
const std::string invocation_json =
    R"({"preparationRecoverable":false,"preparationRejected":false,"durable":true,"invocationKey":"k1",)"
    R"("sourceInteractionId":11,"actionId":30,"resultInteractionId":12,"graphOnly":false,"occupancyOnly":false,)"
    R"("resultCompletionStatus":"accepted","createdAt":"400","agentInvoked":true})";

// Only the id varies, so two nodes differ exactly when their ids do. The context tests rely on
// this to tell a wrong target node from a right one.
graph::InteractionInputNode node(std::int64_t id) {
  return graph::InteractionInputNode{.id = graph::NodeId::unchecked(id),
                                     .kind = "concept",
                                     .icon = "box",
                                     .title = "Step",
                                     .detail = "A step.",
                                     .state = graph::RecordState::accepted};
}

// All three ids identify a target. The diverging cases change them one at a time, for example
// interaction node 40 to 41 or layer 21 to 22, and each change alone has to be noticed.
graph::InteractionContextTarget target(std::int64_t node_id, std::int64_t interaction_node_id, std::int64_t layer_id) {
  return graph::InteractionContextTarget{.node_id = graph::NodeId::unchecked(node_id),
                                         .source_interaction_node_id = graph::NodeId::unchecked(interaction_node_id),
                                         .source_layer_id = graph::LayerId::unchecked(layer_id)};
}

product::InteractionContextIntent intent(graph::InteractionContextTarget at, std::vector<std::string> annotations) {
  return product::InteractionContextIntent{.target = at, .annotations = std::move(annotations)};
}

// A graph context knows its target node and annotations but neither the source interaction nor the
// source layer. Those two can only be checked by comparing an intent with an action.
graph::InteractionContext context(std::int64_t node_id, std::vector<std::string> annotations) {
  return graph::InteractionContext{
      .type = "interaction.context", .target_node = node(node_id), .annotations = std::move(annotations)};
}

// The id given here is the one the answered context carries: action 61 becomes the context with id
// 61. The target and annotations have to match the intent at the same position.
graph::InteractionContextAction action(std::int64_t id, graph::InteractionContextTarget at,
                                       std::vector<std::string> annotations) {
  return graph::InteractionContextAction{.id = graph::ActionId::unchecked(id),
                                         .type = "interaction.context",
                                         .source_node_id = graph::NodeId::unchecked(40),
                                         .target = at,
                                         .annotations = std::move(annotations),
                                         .state = graph::RecordState::accepted};
}

// This is the written form of node(8), the target node of the first context below.
const std::string node_json =
    R"({"id":8,"kind":"concept","icon":"box","title":"Step","detail":"A step.","state":"accepted"})";

// The receipt only has to be filled in, since its expected text comes from the approval records'
// own writer. The correlation is set by position, so its values depend on the order in which that
// type declares its members.
approval::ApprovalReceipt approval_receipt() {
  approval::ApprovalReceipt receipt;
  receipt.request.request_id = "req-1";
  receipt.request.correlation = {7, 11, "call-1", "session-1"};
  receipt.request.title = "Run tests";
  receipt.request.reason = "The agent wants to run the suite";
  receipt.request.action.value = approval::ApprovalAction::Command{"make test", "/work"};
  receipt.request.scope_keys = {"command:make"};
  receipt.request.scope_description = "make commands";
  receipt.request.created_at = "2026-12-19T10:00:00Z";
  return receipt;
}

// As with the approval receipt, the expected text is taken from the writer of this type. The test
// checks where the input lands in the interaction, not how the input itself is written.
graph::SubmittedInput text_answer() {
  graph::InputAction question;
  question.control = graph::InputControl::text;
  question.prompt = "Name?";
  return graph::SubmittedInput{question, graph::SubmittedInputValue::text("Ada")};
}

// A passed-on invocation snapshot, read from the graph server's form.
graph::InvocationGraphSnapshot snapshot() {
  // The keys are deliberately kept out of alphabetical order by the form itself, for instance
  // invocation before sourceAction before parentNode. That lets the test tell a sorted answer from
  // one in the record's own order.
  const std::string text =
      R"({"invocation":{"id":3,"invocationKey":"call-1","sourceCompletionId":7,"sourceActionId":30,)"
      R"("parentNodeId":8,"childInteractionNodeId":20,"actionSnapshot":null,"state":{"completionId":20,)"
      R"("lifecycle":"active","headRevision":1,"currentLayerId":21,"finalLayerId":null,"safeReason":null,)"
      R"("temporalFeatures":{"configVersion":1,"schemaRead":true,"rootCurrentWrite":true,"projectionUi":false,)"
      R"("invokeResolution":false,"providerRecursion":false}}},"sourceAction":{"id":30,"sourceNodeId":8,)"
      R"("sourceLayerId":12,"kind":"invoke","relation":null,"label":"Run","variant":"pill","icon":null,)"
      R"("description":null,"targetLayerId":null,"interactionText":"Run it","state":"accepted"},)"
      R"("parentNode":{"id":8,"leasedActionId":null,"kind":"concept","icon":"box","title":"Step",)"
      R"("detail":"A step.","state":"accepted"},"submittedInputs":[],"current":null,"detailAssetRevisions":{}})";
  return json::read_text<graph::InvocationGraphSnapshot>(text, json::Profile::app).value();
}

// Answers like the running-child-provider registry: a provider runs in the
// listed threads.
struct Registry {
  // with_running_child_providers needs nothing but in_thread from its argument, so a plain set of
  // thread ids is enough to play the registry.
  std::set<product::ThreadId> running;
  bool in_thread(product::ThreadId thread) const { return running.contains(thread); }
};

}  // namespace fixtures

using namespace fixtures;

// Both texts of a case are built before the comparison loop starts, so the records prepared first
// must stay complete until the table is filled.
TEST(ResponseRecords, WriteExactJson) {
  struct Case {
    const char* name;
    std::string written;
    std::string expected;
  };

  // The conversion fills what the product record holds. The three members set below are added
  // afterwards, and the expected text shows their places: the layer ahead of durable, the running
  // provider and the execution at the end.
  auto completed_invocation = ActionInvocationResponse::from(invocation(true));
  completed_invocation.presenting_layer_id = 21;
  completed_invocation.provider_running = true;
  completed_invocation.execution = CompletionExecutionEvidenceResponse::from(
      execution(12, storage::CompletionExecutionPhase::attached, R"({"schemaVersion":1})", std::nullopt, std::nullopt));

  auto native = ActionInvocationResponse::from(invocation(true));
  native.native_invocation = snapshot();
  const std::string passed_on = graph::conversation_snapshot::write_passed_on(snapshot());
  // The native case below expects the passed-on text. Were both writers to give the same text,
  // that case could not show which of them the answer uses, so the difference is asserted first.
  ASSERT_NE(passed_on, json::write_text(snapshot()));  // sorted, not in table order

  // These members are filled after the conversion. The graph value is written first of all, ahead
  // of the id, and the run node directly after the status. Marking the projection as not fresh
  // overrides the true that a bare conversion writes.
  auto completed_interaction = InteractionResponse::from(bare_interaction("accepted", false));
  completed_interaction.interaction_graph = value(R"({"enabled":true,"complete":false})");
  completed_interaction.run_node_id = 45;
  completed_interaction.projection_fresh = false;
  completed_interaction.set_submitted_inputs({text_answer()});

  // The export records as a file holds them: written back in their own
  // key order, nulls kept, never sorted.
  const std::string receipt_json =
      R"({"status":"accepted","permissionProfileId":"bounded","error":"a/é","attemptAdmissionId":"adm"})";
  // The order here is the record's own: schemaVersion comes before id and activator, which sorting
  // would not give. The nulls are part of the expected text too, for example layerId and
  // resultTurnId.
  const std::string record_json =
      R"({"schemaVersion":1,"id":"inv-1","activator":"agent","source":{"interactionNodeId":"n-1",)"
      R"("actionId":"a-1","parentNodeId":"n-0","layerId":null,"instruction":"Go","label":"Go","description":null,)"
      R"("icon":null,"iconAsset":null,"variant":"pill","inputActionIds":[],"inputBindingsDefined":false,)"
      R"("parentTitle":"t","parentDetail":"d","state":"accepted"},"childInteractionNodeId":"n-2",)"
      R"("resultTurnId":null,"lifecycle":"active","safeReason":null,"headRevision":2,"currentLayerId":null,)"
      R"("returnedLayerId":null,"arguments":[],"current":null})";
  // Receipt and record are read from the same texts that the imported case expects back, so that
  // case checks a full round trip through reading and writing.
  const auto receipt = json::read_text<conversation_export::ExportCompletionReceipt>(receipt_json).value();
  const auto record = json::read_text<conversation_export::ExportInvocation>(record_json).value();

  // The sequence 4294967295 is the largest unsigned 32-bit number. Written through a signed 32-bit
  // type it would turn negative, so the expected text also pins its range.
  ImportedInvocationHistoryResponse imported{
      .inert = true,
      .thread_id = 8,
      .source_interaction_id = 12,
      .source_turn =
          ImportedInvocationSourceTurnResponse{
              .id = 3, .sequence = 4294967295U, .interaction_node_id = "n-1", .completion = receipt},
      .source_node_id = 40,
      .source_action_id = 30,
      .presenting_layer_id = 21,
      .result_interaction_id = 13,
      .record = record,
      .visual_asset_contents = {
          {.digest_sha256 = "ab", .media_type = "image/png", .byte_length = 3, .content_base64 = "AAAA"}}};
  // Only the thread id is set, so the expected text records the defaults. The nested record is
  // still written in full, with schemaVersion 0, empty texts and the variant "chip"; its activator
  // is left out, while the other absent values appear as null.
  const ImportedInvocationHistoryResponse bare_imported{.thread_id = 8};

  // A project is set on purpose: the converted answer has no member for it, and the exact
  // comparison would catch one. The compatibility comes out as null and the invocation inventory
  // as available, though neither is given here.
  product::ThreadDetail detail{.thread = thread(),
                               .project = product::Project{.id = 3, .name = "p", .path = "/w/p"},
                               .interactions = {bare_interaction("running", false)},
                               .action_invocations = {invocation(false)},
                               .approvals = {approval_receipt()}};
  // The text is taken before the detail is moved into its conversion, and from a receipt of its
  // own. The case thus checks that approvals pass through unchanged, not the format of an
  // approval.
  const std::string approval_json = json::write_text(approval_receipt());

  // The evidence cases trace how unusable stored values become null. Schema version 0 is kept, but
  // -1 and 1.5 are not, and a provider given as the number 5 is dropped. The node id
  // 9223372036854775808 is one above the signed 64-bit maximum and gives null, while -4 fits and
  // stays. A root layer id must be a number inside nested objects: the text "21" or an array in
  // its place gives null. In each of these cases the record is still answered.
  const std::vector<Case> cases = {
      {"thread with every member", write_json(ThreadResponse::from(thread())), "{" + thread_members + "}"},
      {"thread without values: null members written, activity left out",
       write_json(ThreadResponse::from(bare_thread())), "{" + bare_thread_members + "}"},
      {"thread view: the thread's members at the top level, then active",
       write_json(ThreadViewResponse::from(product::ThreadView{.thread = thread(), .active = true})),
       "{" + thread_members + R"(,"active":true})"},
      {"inactive bare thread view",
       write_json(ThreadViewResponse::from(product::ThreadView{.thread = bare_thread(), .active = false})),
       "{" + bare_thread_members + R"(,"active":false})"},
      {"queued interaction waiting for capacity, with every member",
       write_json(InteractionResponse::from(interaction())),
       R"({"id":11,"threadId":7,"sequence":1,"text":"hi","createdAt":"100","graphNodeId":40,)"
       R"("completionStatus":"queued","queueReason":"capacity","stopRequested":false,"stopError":null,)"
       R"("harnessConfigurationName":"h","harnessConfigurationDigest":"sha256:abc",)"
       R"("permissionProfileId":"standard","modelSelection":{"familyId":4,"providerId":"openai","modelId":"gpt"},)"
       R"("effectiveExecutionDigest":"d","effectivePermissionReceipt":{"a":2,"b":1},"completionOutput":null,)"
       R"("completionError":"oops","latestAttempt":)" +
           attempt_json(
               R"("provider_timeout")",
               R"("The selected provider could not complete this turn. Choose an available model and send again.")") +
           R"(,"projectionFresh":true,"contexts":[],"submittedInputs":[]})"},
      {"queued interaction in its node's queue",
       write_json(InteractionResponse::from(bare_interaction("queued", false))),
       bare_interaction_json("queued", R"(,"queueReason":"node")")},
      {"running interaction has no queue reason",
       write_json(InteractionResponse::from(bare_interaction("running", true))), bare_interaction_json("running", "")},
      {"interaction completed by the thread routes", write_json(completed_interaction),
       R"({"interactionGraph":{"complete":false,"enabled":true},"id":12,"threadId":8,"sequence":2,"text":"",)"
       R"("createdAt":"101","graphNodeId":null,"completionStatus":"accepted","runNodeId":45,"stopRequested":false,)"
       R"("stopError":null,"harnessConfigurationName":null,"harnessConfigurationDigest":null,)"
       R"("permissionProfileId":"p","modelSelection":null,"effectiveExecutionDigest":null,)"
       R"("effectivePermissionReceipt":null,"completionOutput":null,"completionError":null,"latestAttempt":null,)"
       R"("projectionFresh":false,"contexts":[],"submittedInputs":[)" +
           json::write_text(text_answer()) + "]}"},
      {"attempt without failure category", write_json(InteractionAttemptResponse::from(attempt(std::nullopt))),
       attempt_json("null", "null")},
      {"durable invocation leaves out reusable", write_json(ActionInvocationResponse::from(invocation(true))),
       invocation_json},
      {"non-durable invocation is not reusable", write_json(ActionInvocationResponse::from(invocation(false))),
       R"({"preparationRecoverable":false,"preparationRejected":false,"durable":false,"reusable":false,)"
       R"("invocationKey":"k1","sourceInteractionId":11,"actionId":30,"resultInteractionId":12,"graphOnly":false,)"
       R"("occupancyOnly":false,"resultCompletionStatus":"accepted","createdAt":"400","agentInvoked":true})"},
      {"invocation completed with layer, running provider and execution", write_json(completed_invocation),
       R"({"preparationRecoverable":false,"preparationRejected":false,"presentingLayerId":21,"durable":true,)"
       R"("invocationKey":"k1","sourceInteractionId":11,"actionId":30,"resultInteractionId":12,"graphOnly":false,)"
       R"("occupancyOnly":false,"resultCompletionStatus":"accepted","createdAt":"400","agentInvoked":true,)"
       R"("providerRunning":true,"execution":)" +
           evidence_json("attached", R"("attached":true,"attachmentSchemaVersion":1,"attachmentProvider":null)",
                         R"("settled":false,"settlementNodeId":null,"settlementRootLayerId":null,"safeReason":null)") +
           "}"},
      {"native invocation goes out as the graph server passed it", write_json(native),
       R"({"preparationRecoverable":false,"preparationRejected":false,"durable":true,"invocationKey":"k1",)"
       R"("sourceInteractionId":11,"actionId":30,"resultInteractionId":12,"graphOnly":false,"occupancyOnly":false,)"
       R"("nativeInvocation":)" +
           passed_on + R"(,"resultCompletionStatus":"accepted","createdAt":"400","agentInvoked":true})"},
      {"reserved execution",
       write_json(CompletionExecutionEvidenceResponse::from(
           execution(12, storage::CompletionExecutionPhase::reserved, std::nullopt, std::nullopt, std::nullopt))),
       evidence_json("reserved", R"("attached":false,"attachmentSchemaVersion":null,"attachmentProvider":null)",
                     R"("settled":false,"settlementNodeId":null,"settlementRootLayerId":null,"safeReason":null)")},
      {"attachment with schema version and provider",
       write_json(CompletionExecutionEvidenceResponse::from(execution(12, storage::CompletionExecutionPhase::attached,
                                                                      R"({"provider":"codex","schemaVersion":0})",
                                                                      std::nullopt, std::nullopt))),
       evidence_json("attached", R"("attached":true,"attachmentSchemaVersion":0,"attachmentProvider":"codex")",
                     R"("settled":false,"settlementNodeId":null,"settlementRootLayerId":null,"safeReason":null)")},
      {"negative schema version and a provider that is no text",
       write_json(CompletionExecutionEvidenceResponse::from(execution(12, storage::CompletionExecutionPhase::attached,
                                                                      R"({"schemaVersion":-1,"provider":5})",
                                                                      std::nullopt, std::nullopt))),
       evidence_json("attached", R"("attached":true,"attachmentSchemaVersion":null,"attachmentProvider":null)",
                     R"("settled":false,"settlementNodeId":null,"settlementRootLayerId":null,"safeReason":null)")},
      {"fractional schema version",
       write_json(CompletionExecutionEvidenceResponse::from(execution(
           12, storage::CompletionExecutionPhase::attached, R"({"schemaVersion":1.5})", std::nullopt, std::nullopt))),
       evidence_json("attached", R"("attached":true,"attachmentSchemaVersion":null,"attachmentProvider":null)",
                     R"("settled":false,"settlementNodeId":null,"settlementRootLayerId":null,"safeReason":null)")},
      {"settled with only a safe reason",
       write_json(CompletionExecutionEvidenceResponse::from(
           execution(12, storage::CompletionExecutionPhase::settled, std::nullopt, std::nullopt, "launch refused"))),
       evidence_json("settled", R"("attached":false,"attachmentSchemaVersion":null,"attachmentProvider":null)",
                     R"("settled":true,"settlementNodeId":null,"settlementRootLayerId":null,)"
                     R"("safeReason":"launch refused")")},
      {"settlement with node and root layer",
       write_json(CompletionExecutionEvidenceResponse::from(
           execution(12, storage::CompletionExecutionPhase::settled, R"({"schemaVersion":3})",
                     R"({"nodeId":41,"rootLayer":{"layer":{"id":21}}})", std::nullopt))),
       evidence_json("settled", R"("attached":true,"attachmentSchemaVersion":3,"attachmentProvider":null)",
                     R"("settled":true,"settlementNodeId":41,"settlementRootLayerId":21,"safeReason":null)")},
      {"settlement ids out of range or of another type",
       write_json(CompletionExecutionEvidenceResponse::from(
           execution(12, storage::CompletionExecutionPhase::settled, std::nullopt,
                     R"({"nodeId":9223372036854775808,"rootLayer":{"layer":{"id":"21"}}})", std::nullopt))),
       evidence_json("settled", R"("attached":false,"attachmentSchemaVersion":null,"attachmentProvider":null)",
                     R"("settled":true,"settlementNodeId":null,"settlementRootLayerId":null,"safeReason":null)")},
      {"settlement whose root layer is no object",
       write_json(CompletionExecutionEvidenceResponse::from(
           execution(12, storage::CompletionExecutionPhase::settled, std::nullopt,
                     R"({"nodeId":-4,"rootLayer":[{"layer":1}]})", std::nullopt))),
       evidence_json("settled", R"("attached":false,"attachmentSchemaVersion":null,"attachmentProvider":null)",
                     R"("settled":true,"settlementNodeId":-4,"settlementRootLayerId":null,"safeReason":null)")},
      {"imported invocation with every member", write_json(imported),
       R"({"inert":true,"threadId":8,"sourceInteractionId":12,"sourceTurn":{"id":3,"sequence":4294967295,)"
       R"("interactionNodeId":"n-1","completion":)" +
           receipt_json +
           R"(},"sourceNodeId":40,"sourceActionId":30,)"
           R"("presentingLayerId":21,"resultInteractionId":13,"record":)" +
           record_json +
           R"(,"visualAssetContents":[{"digestSha256":"ab","mediaType":"image/png","byteLength":3,)"
           R"("contentBase64":"AAAA"}]})"},
      {"imported invocation without values", write_json(bare_imported),
       R"({"inert":false,"threadId":8,"sourceInteractionId":null,"sourceTurn":null,"sourceNodeId":null,)"
       R"("sourceActionId":null,"presentingLayerId":null,"resultInteractionId":null,"record":{"schemaVersion":0,)"
       R"("id":"","source":{"interactionNodeId":"","actionId":"","parentNodeId":"","layerId":null,"instruction":"",)"
       R"("label":"","description":null,"icon":null,"iconAsset":null,"variant":"chip","inputActionIds":[],)"
       R"("inputBindingsDefined":false,"parentTitle":"","parentDetail":"","state":""},"childInteractionNodeId":"",)"
       R"("resultTurnId":null,"lifecycle":"","safeReason":null,"headRevision":0,"currentLayerId":null,)"
       R"("returnedLayerId":null,"arguments":[],"current":null},"visualAssetContents":[]})"},
      {"thread detail, converted: no compatibility, no project, inventory available",
       write_json(ThreadDetailResponse::from(std::move(detail))),
       R"({"conversationCompatibility":null,"thread":{)" + thread_members + R"(},"interactions":[)" +
           bare_interaction_json("running", "") +
           R"(],"actionInvocations":[{"preparationRecoverable":false,"preparationRejected":false,"durable":false,)"
           R"("reusable":false,"invocationKey":"k1","sourceInteractionId":11,"actionId":30,"resultInteractionId":12,)"
           R"("graphOnly":false,"occupancyOnly":false,"resultCompletionStatus":"accepted","createdAt":"400",)"
           R"("agentInvoked":true}],"importedInvocationHistory":[],"approvals":[)" +
           approval_json + R"(],"invocationInventoryAvailable":true})"},
  };
  // The checks don't stop the loop, so one run reports each differing case, and the trace names
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.expected);
  }
}

// The message depends on the category alone, so each case needs just one converted attempt.
// Several categories share a message, and a category outside the known ones still gets a general
// message.
TEST(ResponseRecords, FailureMessagesFollowTheExactCategory) {
  const std::string unavailable =
      "The selected provider could not complete this turn. Choose an available model "
      "and send again.";
  const std::string rate_limited = "The selected provider is rate limited. Choose another model or try again later.";
  const std::string disconnected = "The selected provider is not connected. Reconnect it or choose another model.";
  const std::string model_gone = "The selected model is no longer available. Choose another model and send again.";
  const std::string other = "This attempt failed. Review the attempt details before trying again.";
  // The last four entries pin exact matching. "Provider_timeout" differs from a known category
  // only in its capital and "provider_timeout " only in its trailing space, yet both get the
  // general message. An empty category counts as unknown, not as absent.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"transport", unavailable},
      {"provider_5xx", unavailable},
      {"provider_timeout", unavailable},
      {"provider_transport", unavailable},
      {"rate_limit", rate_limited},
      {"provider_rate_limit", rate_limited},
      {"authentication", disconnected},
      {"provider_disconnected", disconnected},
      {"provider_authentication", disconnected},
      {"model_denied", model_gone},
      {"model_not_found", model_gone},
      {"model_unavailable", model_gone},
      {"cancelled_by_user", other},
      {"Provider_timeout", other},
      {"provider_timeout ", other},
      {"", other},
  };
  for (const auto& [category, message] : cases) {
    SCOPED_TRACE(category);
    EXPECT_EQ(InteractionAttemptResponse::from(attempt(category)).failure_message, message);
  }
  // An absent category gives no message at all, unlike the empty text above. attempt_json() then
  // expects null for both members.
  EXPECT_EQ(InteractionAttemptResponse::from(attempt(std::nullopt)).failure_message, std::nullopt);
}

// The three lists are matched by position: the first intent belongs to the first graph context and
// the first action. Each answered context joins them, taking its id from the action and the full
// target node from the graph context.
TEST(InteractionContexts, AgreeingListsProjectOneContextEach) {
  auto response = InteractionResponse::from(bare_interaction("accepted", false));
  const auto first = target(8, 40, 21);
  const auto second = target(9, 41, 22);
  // One entry has annotations and the other has none, so an empty annotation list has to count as
  // agreement as well.
  const std::vector intents = {intent(first, {"look", "here"}), intent(second, {})};
  const std::vector contexts = {context(8, {"look", "here"}), context(9, {})};
  const std::vector actions = {action(61, first, {"look", "here"}), action(62, second, {})};
  ASSERT_TRUE(response.set_contexts(intents, contexts, actions));
  ASSERT_EQ(response.contexts.size(), 2U);
  EXPECT_EQ(write_json(response.contexts[0]),
            R"({"id":61,"type":"interaction.context","target":{"nodeId":8,"sourceInteractionNodeId":40,)"
            R"("sourceLayerId":21},"targetNode":)" +
                node_json + R"(,"annotations":["look","here"]})");
  // Each navigation context holds the layer first and then the node, in the order of the contexts:
  // target (8, 40, 21) gives layer 21 with node 8. The source interaction node 40 doesn't appear
  // in it.
  EXPECT_EQ(response.navigation_contexts(),
            (std::vector<NavigationContext>{{graph::LayerId::unchecked(21), graph::NodeId::unchecked(8)},
                                            {graph::LayerId::unchecked(22), graph::NodeId::unchecked(9)}}));

  // An imported interaction takes each context action as its own intent.
  auto imported = InteractionResponse::from(bare_interaction("accepted", false));
  // The same actions and graph contexts have to give the same answer as above, where the intents
  // were spelled out separately.
  ASSERT_TRUE(imported.set_imported_contexts(actions, contexts));
  EXPECT_EQ(imported.contexts, response.contexts);
}

// Agreement is all or nothing: a single mismatch rejects the whole set, and the contexts already
// in the answer must stay untouched.
TEST(InteractionContexts, DivergingListsLeaveTheContextsAsTheyWere) {
  const auto at = target(8, 40, 21);
  struct Case {
    const char* name;
    std::vector<product::InteractionContextIntent> intents;
    std::vector<graph::InteractionContext> contexts;
    std::vector<graph::InteractionContextAction> actions;
  };
  // Each case breaks one agreement and keeps the others, so a check that is dropped fails under
  // its own name. In the first case intents and actions still match and only the graph list is
  // short; in the second the surplus is an action equal to the first but for its id. The two
  // source cases can only be caught by comparing intent and action, as a graph context carries no
  // source ids.
  const std::vector<Case> cases = {
      {"two intents, one graph context",
       {intent(at, {}), intent(target(9, 40, 21), {})},
       {context(8, {})},
       {action(61, at, {}), action(62, target(9, 40, 21), {})}},
      {"one action too many", {intent(at, {})}, {context(8, {})}, {action(61, at, {}), action(62, at, {})}},
      {"annotations in another order",
       {intent(at, {"a", "b"})},
       {context(8, {"b", "a"})},
       {action(61, at, {"a", "b"})}},
      {"the action's annotations differ", {intent(at, {"a"})}, {context(8, {"a"})}, {action(61, at, {"a", "c"})}},
      {"another target node in the graph", {intent(at, {})}, {context(9, {})}, {action(61, at, {})}},
      {"the action points at another node", {intent(at, {})}, {context(8, {})}, {action(61, target(9, 40, 21), {})}},
      {"another source interaction", {intent(at, {})}, {context(8, {})}, {action(61, target(8, 41, 21), {})}},
      {"another source layer", {intent(at, {})}, {context(8, {})}, {action(61, target(8, 40, 22), {})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = InteractionResponse::from(bare_interaction("accepted", false));
    // Neither the id 1 nor the annotation "kept" occurs in the cases above. Contexts that were
    // cleared, replaced or partly written before the mismatch was found would therefore differ
    // from this list.
    const std::vector before = {InteractionContextResponse{.id = graph::ActionId::unchecked(1),
                                                           .type = "interaction.context",
                                                           .target = at,
                                                           .target_node = node(8),
                                                           .annotations = {"kept"}}};
    response.contexts = before;
    const auto set = response.set_contexts(c.intents, c.contexts, c.actions);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "product and graph interaction contexts diverged");
    EXPECT_EQ(response.contexts, before);
  }
  // The imported form checks the same agreement.
  auto imported = InteractionResponse::from(bare_interaction("accepted", false));
  // With the intents taken from the actions themselves, those two lists cannot disagree. What
  // remains to be checked is the action against the graph context, here "a" against "b".
  const std::vector actions = {action(61, at, {"a"})};
  const std::vector contexts = {context(8, {"b"})};
  EXPECT_FALSE(imported.set_imported_contexts(actions, contexts));
  // A freshly converted interaction starts without contexts, so the list still being empty shows
  // that the failed call wrote nothing.
  EXPECT_TRUE(imported.contexts.empty());
}

// The builders hand back the completed detail and are called on temporaries or moved values, so
// their result has to be assigned or chained. Some fill members inside existing entries, others
// replace a whole list.
TEST(ThreadDetailBuilders, CompleteTheConvertedDetail) {
  // Each call gives a fresh detail, so a part of the test that consumes one doesn't affect the
  // next. The thread has id 8, and the three invocations have the results 12, 13 and 14, which is
  // what the maps and the registry below refer to.
  const auto converted = [] {
    product::ThreadDetail detail{
        .thread = bare_thread(),
        .project = std::nullopt,
        .interactions = {},
        .action_invocations = {invocation(true, 12), invocation(false, 13), invocation(true, 14)},
        .approvals = {}};
    return ThreadDetailResponse::from(std::move(detail));
  };
  const auto settled = execution(12, storage::CompletionExecutionPhase::settled, std::nullopt, std::nullopt, "done");

  // Each invocation gets its own result's evidence; one without an entry
  // loses what it had.
  auto with_one = converted();
  // The second invocation, with result 13, gets evidence beforehand. The map on the next line has
  // no entry for 13, so the builder has to clear this value and not merely skip the invocation.
  with_one.action_invocations[1].execution = CompletionExecutionEvidenceResponse::from(settled);
  // The key 99 matches no invocation. It is ignored, and the list keeps its three entries.
  with_one = std::move(with_one).with_completion_executions({{12, settled}, {99, settled}});
  ASSERT_EQ(with_one.action_invocations.size(), 3U);
  EXPECT_EQ(with_one.action_invocations[0].execution, CompletionExecutionEvidenceResponse::from(settled));
  EXPECT_EQ(with_one.action_invocations[1].execution, std::nullopt);
  EXPECT_EQ(with_one.action_invocations[2].execution, std::nullopt);

  // An invocation without a result interaction gets none either.
  with_one.action_invocations[0].result_interaction_id.reset();
  with_one = std::move(with_one).with_completion_executions({{12, settled}});
  EXPECT_EQ(with_one.action_invocations[0].execution, std::nullopt);

  // An empty map removes every execution.
  auto emptied = converted().with_completion_executions({{12, settled}, {13, settled}, {14, settled}});
  emptied = std::move(emptied).with_completion_executions({});
  for (const auto& invocation : emptied.action_invocations) EXPECT_EQ(invocation.execution, std::nullopt);

  // A running child provider blocks the archive; a blocked one stays so.
  EXPECT_TRUE(converted().with_running_child_providers(Registry{{8}}).thread.archive_blocked);
  // Providers run in threads 7 and 9 but not in thread 8, so the flag stays down. A registry that
  // merely isn't empty is not enough to raise it.
  EXPECT_FALSE(converted().with_running_child_providers(Registry{{7, 9}}).thread.archive_blocked);
  auto blocked = converted();
  // The flag is raised by hand and the registry is empty. The builder may only raise the guard and
  // never lower it, as the thread can be blocked for a reason the registry doesn't know.
  blocked.thread.archive_blocked = true;
  EXPECT_TRUE(std::move(blocked).with_running_child_providers(Registry{}).thread.archive_blocked);

  // The compatibility is written where the conversion left null; the lists
  // are replaced.
  const conversation_export::ExportInvocation record{.schema_version = 1, .id = "invocation:8"};
  // The converted detail starts with three invocations, so the empty list in the expected text
  // proves that with_action_invocations replaces and doesn't append. The imported history goes the
  // other way, from empty to one entry.
  const auto compatible =
      converted()
          .with_conversation_compatibility(storage::sqlite::conversation_compatibility::ConversationCompatibility{
              .thread_id = 8,
              .status = storage::sqlite::conversation_compatibility::CompatibilityStatus::unrestricted,
              .harness_id = "h"})
          .with_interactions({})
          .with_action_invocations({})
          .with_imported_invocation_history({ImportedInvocationHistoryResponse{.thread_id = 8, .record = record}});
  // The compatibility stands ahead of the thread, in the place where the plain conversion writes
  // null. Its provider and message were not given and appear as null inside it, while the thread
  // keeps the members it was converted with.
  EXPECT_EQ(write_json(compatible),
            R"({"conversationCompatibility":{"threadId":8,"status":"unrestricted","harnessId":"h","providerId":null,)"
            R"("message":null},"thread":{)" +
                bare_thread_members +
                R"(},"interactions":[],"actionInvocations":[],"importedInvocationHistory":[{"inert":false,)"
                R"("threadId":8,"sourceInteractionId":null,"sourceTurn":null,"sourceNodeId":null,)"
                R"("sourceActionId":null,"presentingLayerId":null,"resultInteractionId":null,"record":)" +
                json::write_text(record) +
                R"(,"visualAssetContents":[]}],"approvals":[],"invocationInventoryAvailable":true})");
}

}  // namespace thread_records_test
}  // namespace vostrek::app_server::product
