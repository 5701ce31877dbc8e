/*
 * Turns failures into short codes and keeps them in a bounded list that is saved as JSON. One
 * validity check guards both ends: an append that fails it changes nothing, and a stored list with
 * a bad entry loads as empty. AppendLocked changes the caller's list, then hands a copy to a
 * writer thread, which calls write() to save the latest copy. The caller's list and the remembered
 * last append rely on the caller's lock; only the handed-over copy has a mutex here.
 */
#include "desktop/error_journal.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "base/files.h"

namespace desktop {

std::string ClassifySafeFailure(const base::Error& err) {
  // Both checks come before the status, because an error without one would end as
  // "connection-or-transport".
  if (base::Is(err, base::kCanceled)) return "canceled";
  if (base::Is(err, base::kDeadlineExceeded)) return "timeout";
  const int status = api::HTTPStatusCode(err);
  if (status == 0) return "connection-or-transport";
  static constexpr std::array kNamed = {400, 401, 403, 404, 409, 422, 429, 500, 502, 503, 504};
  if (std::ranges::find(kNamed, status) != kNamed.end()) return "http-" + std::to_string(status);
  return "http-error";
}

std::string ClockStepCode(base::Duration step) {
  const bool back = step < base::Duration::zero();
  // Negated with care: the shortest duration has no positive twin.
  const base::Duration magnitude = !back ? step : step == base::Duration::min() ? base::Duration::max() : -step;
  // Rounded by hand: std::chrono::round would step past the longest
  // duration, whose next whole second has no nanosecond count.
  const auto whole = std::chrono::floor<std::chrono::seconds>(magnitude);
  // A step of 1500 ms floors to 1 with 500 ms left, which gives 2; 400 ms gives 0, which the max
  // below lifts to 1. The longest duration gives 9223372037, so even the "ahead" code has 31
  // characters and passes the limit of 32 in ValidSafeFailure.
  const int64_t size = whole.count() + (magnitude - whole >= std::chrono::milliseconds(500) ? 1 : 0);
  return fmt::format("clock-stepped-{}-{}s", back ? "back" : "ahead", std::max<int64_t>(1, size));
}

bool ValidSafeFailure(const base::Time& at, std::string_view component, std::string_view code) {
  if (at.IsZero()) return false;
  // A component missing from this list is dropped on append without an error.
  if (component != "api" && component != "updates" && component != "recovery" && component != "simulator") {
    return false;
  }
  if (code.empty() || code.size() > 32) return false;
  return std::ranges::all_of(code, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::vector<SafeFailure> LoadSafeJournal(const std::filesystem::path& path) {
  if (path.empty()) return {};
  return DecodeSafeJournal(base::ReadFileCapped(path, kMaxSafeJournalBytes));
}

std::vector<SafeFailure> DecodeSafeJournal(std::string_view text) {
  if (text.size() > kMaxSafeJournalBytes) return {};
  auto entries = base::json::Decode<std::vector<SafeFailure>>(text);
  if (!entries) return {};
  std::vector<SafeFailure> journal = std::move(*entries);
  // Trimmed before the check below, so a bad entry among the oldest, dropped ones does not empty
  // the journal.
  if (journal.size() > kMaxSafeFailures) {
    journal.erase(journal.begin(), journal.end() - static_cast<std::ptrdiff_t>(kMaxSafeFailures));
  }
  for (const SafeFailure& f : journal) {
    if (!ValidSafeFailure(f.At, f.Component, f.Code)) return {};
  }
  return journal;
}

bool AppendSafeFailure(std::vector<SafeFailure>& journal, const base::Moment& at, std::string_view component,
                       std::string_view code, std::optional<base::SteadyTime> newestSteady) {
  if (!ValidSafeFailure(at.Wall, component, code)) return false;
  if (!journal.empty()) {
    const SafeFailure& newest = journal.back();
    // Only the newest entry is compared, so two alternating failures are all kept. A dropped
    // repeat does not restart the window: the same failure every 20 s is journaled at 0, 40 and 80
    // s.
    if (newest.Component == component && newest.Code == code &&
        base::Between(base::Moment(newest.At, newestSteady), at) < kSafeFailureRepeatWindow) {
      return false;
    }
  }
  journal.push_back(SafeFailure{at.Wall, std::string(component), std::string(code)});
  if (journal.size() > kMaxSafeFailures) {
    journal.erase(journal.begin(), journal.end() - static_cast<std::ptrdiff_t>(kMaxSafeFailures));
  }
  return true;
}

base::Status WriteSafeJournal(const std::filesystem::path& path, const std::vector<SafeFailure>& journal) {
  if (path.empty()) return base::Ok();
  base::json::Value list = base::json::Value::array();
  for (const SafeFailure& f : journal) list.push_back(f);
  return base::WriteFileAtomic(path, base::json::Dump(list), {.removeTempOnFailure = true});
}

FailureJournal::FailureJournal(std::filesystem::path path, WriteFunction write)
    : path_(std::move(path)), writeFile_(std::move(write)) {
  if (!path_.empty()) writer_ = std::make_unique<base::LatestWriter>([this] { return this->write(); });
}

std::vector<SafeFailure> FailureJournal::Load() const { return LoadSafeJournal(path_); }

void FailureJournal::AppendLocked(std::vector<SafeFailure>& entries, const base::Moment& at,
                                  std::string_view component, std::string_view code) {
  // An entry read from the file, or one that replaced ours, has no
  // monotonic reading of this run.
  const bool ours = appended_ && !entries.empty() && entries.back() == *appended_;
  // A rejected entry leaves the remembered one and its reading alone, so the window still runs
  // from the entry in the list.
  if (!AppendSafeFailure(entries, at, component, code, ours ? appendedSteady_ : std::nullopt)) return;
  appended_ = entries.back();
  appendedSteady_ = at.Steady;
  if (!writer_) return;
  {
    // The writer thread reads this copy without the caller's lock, so it needs its own.
    std::lock_guard lock(toWriteMu_);
    toWrite_ = entries;
  }
  writer_->Changed();
}

void FailureJournal::WaitWrittenForTesting() {
  if (writer_) writer_->WaitWritten();
}

bool FailureJournal::write() {
  std::vector<SafeFailure> entries;
  {
    // Held only for the copy, so that a slow disk does not block AppendLocked. Appends made since
    // the last write go out together.
    std::lock_guard lock(toWriteMu_);
    entries = toWrite_;
  }
  // Errors are not reported: the entries are in the state either way.
  return static_cast<bool>(writeFile_(path_, entries));
}

}  // namespace desktop
