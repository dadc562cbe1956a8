// clang-format off
// The two awaits of crashed.cpp in the form the tree now holds: read by the
// coroutine check's test only, never compiled.

asio::awaitable<void> execution_settle_acceptance(const ExecutionSettling& s, product::CompletionAcceptance identity,
                                                  const nlohmann::json& receipt, const nlohmann::json& output,
                                                  bool lost_answer) {
  product::ProductResult<void> accepted;
  // The call is named first, so the temporaries made for its arguments end with this statement and
  // none lives in the co_await expression.
  auto accepting = product::accept_interaction_completion(s.service.product, s.interaction.id, std::move(identity),
                                                          receipt, output);
  accepted = co_await std::move(accepting);
  if (!accepted) {
    // An if statement replaces the conditional expression. For an error that displays as "disk
    // full", a lost answer passes on "disk full", otherwise "could not persist accepted
    // interaction: disk full".
    std::string failure = accepted.error().display();
    if (!lost_answer) failure = "could not persist accepted interaction: " + failure;
    co_await execution_settle_pending(s, std::move(failure));
    co_return;
  }
}

    if (!admitted) {
      const runtime::AttemptFailure failure = admitted.error().attempt_failure();
      // Braces stay allowed here because the aggregate is a named local, which is then moved into
      // the call.
      PreExecutionModelFailureDetails details{.failure_category = std::string(failure.failure_category),
                                              .model_selection = *interaction.model_selection,
                                              .execution_selection = plan_selection,
                                              .harness_policy = launch.policy};
      // The message may remain a temporary: a functional cast to std::string is the shape
      // shapes.cpp lists as safe in case 16.
      co_await execution_model_failure(service, thread, interaction, prepared,
                                       std::string(admitted.error().safe_failure_message()), std::move(details));
      co_return;
    }
