// The failure journal: a short, persistent list of recent failures that
// names only what failed and how (component and code), never a message
// text, kept in "recent-errors.json". The App owns one FailureJournal: it
// loads it at start and appends every failure it journals.
//
// Thread safety: pure functions; FailureJournal's entries have no lock of
// their own (the App holds its write lock around appending), and its file
// is written on a writer thread of its own, off that lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/latest_writer.h"
#include "base/time.h"
#include "desktop/state.h"

namespace desktop {

inline constexpr std::string_view kErrorJournalFileName = "recent-errors.json";
inline constexpr size_t kMaxSafeFailures = 40;
inline constexpr size_t kMaxSafeJournalBytes = 65536;
// The same failure again within this window is not journaled twice.
inline constexpr std::chrono::seconds kSafeFailureRepeatWindow{30};

// The journal code of a failed web service call: "canceled", "timeout",
// "connection-or-transport" (no answer), "http-<status>" for the statuses
// the journal names, else "http-error".
std::string ClassifySafeFailure(const base::Error& err);

// The journal code of a step of the wall clock against the monotonic one:
// "clock-stepped-back-<s>s" or "clock-stepped-ahead-<s>s", with the size of
// the step in whole seconds (rounded; at least 1). Journaled under the
// component "simulator": the step is seen on the flight's samples, and the
// journal's components are fixed (a journal with any other component reads
// as empty).
std::string ClockStepCode(base::Duration step);

// A time that is set, a known component ("api", "updates", "recovery",
// "simulator") and a code of 1 to 32 characters from a-z, 0-9 and "-".
bool ValidSafeFailure(const base::Time& at, std::string_view component, std::string_view code);

// The journal in path: empty for an empty path, a missing, unreadable or
// too large file, anything but a list of entries, or when one of the last
// kMaxSafeFailures entries (the only ones kept) is invalid.
std::vector<SafeFailure> LoadSafeJournal(const std::filesystem::path& path);
// The same rules over the file's text.
std::vector<SafeFailure> DecodeSafeJournal(std::string_view text);

// Appends an entry at at.Wall unless it is invalid or repeats the newest
// entry (same component and code, less than kSafeFailureRepeatWindow older);
// keeps the newest kMaxSafeFailures. True when the journal changed. The
// window is measured on the monotonic readings when both at and the newest
// entry (newestSteady, the reading taken when it was appended in this run)
// have one, else on the entries' wall-clock times.
bool AppendSafeFailure(std::vector<SafeFailure>& journal, const base::Moment& at, std::string_view component,
                       std::string_view code, std::optional<base::SteadyTime> newestSteady);
// The same for a time known by its wall-clock reading alone.
inline bool AppendSafeFailure(std::vector<SafeFailure>& journal, const base::Time& at, std::string_view component,
                              std::string_view code) {
  return AppendSafeFailure(journal, base::Moment(at), component, code, std::nullopt);
}

// Writes the journal as compact JSON through path + ".tmp" (removed when the
// rename fails). An empty path writes nothing.
base::Status WriteSafeJournal(const std::filesystem::path& path, const std::vector<SafeFailure>& journal);

// The journal file of the App: the view state's "recent_failures" hold its
// entries, and each change is written through, by a base::LatestWriter:
// the newest entries win, a slow or failing disk never holds up the caller,
// and the destructor writes what is still owed.
class FailureJournal {
 public:
  // How the entries are written (WriteSafeJournal unless a test says).
  using WriteFunction = std::function<base::Status(const std::filesystem::path&, const std::vector<SafeFailure>&)>;

  // A journal in path; "" keeps it in memory only.
  explicit FailureJournal(std::filesystem::path path, WriteFunction write = WriteSafeJournal);
  FailureJournal(const FailureJournal&) = delete;
  FailureJournal& operator=(const FailureJournal&) = delete;

  // The entries on disk (LoadSafeJournal).
  std::vector<SafeFailure> Load() const;
  // Appends an entry at at.Wall to entries (AppendSafeFailure) and hands
  // them to the writer when they changed; a failed write is not reported
  // (the entry is in the list either way). The repeat window runs on the
  // monotonic clock while the newest entry is the one this journal appended
  // last, so that a step of the wall clock neither hides a repeat nor
  // doubles one.
  void AppendLocked(std::vector<SafeFailure>& entries, const base::Moment& at, std::string_view component,
                    std::string_view code);
  // Waits until every change handed over so far is written (or its write
  // failed).
  void WaitWrittenForTesting();

 private:
  bool write();

  const std::filesystem::path path_;
  const WriteFunction writeFile_;
  // The entry appended last and its monotonic reading.
  std::optional<SafeFailure> appended_;
  std::optional<base::SteadyTime> appendedSteady_;
  std::mutex toWriteMu_;  // guards toWrite_
  std::vector<SafeFailure> toWrite_;  // guarded by toWriteMu_: the newest entries handed over
  // Last: started after, and ended before, the fields above go; none when
  // the journal is kept in memory only.
  std::unique_ptr<base::LatestWriter> writer_;
};

}  // namespace desktop
