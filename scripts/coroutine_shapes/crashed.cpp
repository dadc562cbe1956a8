// clang-format off
// The two awaits that ended the app server, as they stood: read by the
// coroutine check's test only (check_coroutines_test.sh), never compiled.

// The acceptance that could no longer be written: its failure text was
// built in a conditional inside the co_await and freed twice.
asio::awaitable<void> execution_settle_acceptance(const ExecutionSettling& s, product::CompletionAcceptance identity,
                                                  const nlohmann::json& receipt, const nlohmann::json& output,
                                                  bool lost_answer) {
  product::ProductResult<void> accepted;
  auto accepting = product::accept_interaction_completion(s.service.product, s.interaction.id, std::move(identity),
                                                          receipt, output);
  accepted = co_await std::move(accepting);
  if (!accepted) {
    co_await execution_settle_pending(s, lost_answer
                                             ? accepted.error().display()
                                             : "could not persist accepted interaction: " + accepted.error().display());
    co_return;
  }
}

// The admission the harness refused: the failure's details were built in
// braces inside the co_await.
    if (!admitted) {
      const runtime::AttemptFailure failure = admitted.error().attempt_failure();
      co_await execution_model_failure(service, thread, interaction, prepared,
                                       std::string(admitted.error().safe_failure_message()),
                                       {.failure_category = std::string(failure.failure_category),
                                        .model_selection = *interaction.model_selection,
                                        .execution_selection = plan_selection,
                                        .harness_policy = launch.policy});
      co_return;
    }
