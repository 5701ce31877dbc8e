void App::appendFailureLocked(std::string_view component, std::string_view code) {
  if (!appendSafeFailure(state.Diagnostics.RecentFailures, clock.Now().UTC(), component, code)) return;
  // Errors are not reported: the entry is in the state either way.
  (void)writeSafeJournal(errorJournalPath, state.Diagnostics.RecentFailures);
}
