// The answers and request readers the endpoint files share.
#include "fake-airline/service_http.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/text.h"

namespace fakeairline {

namespace {

// Requests are checked here before an endpoint acts on them, and JSON answers are built here. The
// readers return either the checked value or a finished refusal that the handler passes straight
// back. Field and query problems go through invalid(), so they share one 422 form, while
// jsonAnswer() does the final serializing for the messages and errors too. The functions hold no
// state and take no lock, so a handler can call them before it locks the service.
bool mediaTypeIs(std::string_view header, std::string_view want) {
  const std::string_view type = base::TrimSpace(header.substr(0, header.find(';')));
  return base::EqualFoldASCII(type, want);
}

}  // namespace

HttpResponse jsonAnswer(int status, const Value& body) {
  HttpResponse r;
  r.status = status;
  r.body = base::json::Dump(body);
  r.contentType = "application/json";
  return r;
}

HttpResponse messageAnswer(int status, std::string_view message) {
  Value v = Value::object();
  v["message"] = message;
  return jsonAnswer(status, v);
}

// Needs at least one problem, since the sentence is built from problems.front(). With three
// problems it ends in "(and 2 more errors)", with two in "(and 1 more error)".
HttpResponse invalid(const std::vector<input::Problem>& problems) {
  Value errors = Value::object();
  // Indexing a new path creates a null that push_back turns into an array, so several problems of
  // one field gather in one list.
  for (const auto& p : problems) errors[p.path].push_back(p.text);
  Value v = Value::object();
  std::string message = problems.front().path + " " + problems.front().text;
  if (problems.size() > 1) {
    message += fmt::format(" (and {} more error{})", problems.size() - 1, problems.size() > 2 ? "s" : "");
  }
  v["message"] = message;
  v["errors"] = std::move(errors);
  return jsonAnswer(422, v);
}

HttpResponse invalid(std::string path, std::string text) {
  return invalid({{std::move(path), std::move(text)}});
}

bool accepts(const HttpRequest& r, std::string_view type) {
  const auto values = r.headers.Values("Accept");
  if (values.empty()) return true;
  const std::string family = std::string(type.substr(0, type.find('/'))) + "/*";
  for (std::string_view header : values) {
    for (const std::string& range : base::Split(header, ",")) {
      const std::string_view t = base::TrimSpace(std::string_view(range).substr(0, range.find(';')));
      if (t == "*/*" || base::EqualFoldASCII(t, type) || base::EqualFoldASCII(t, family)) return true;
    }
  }
  return false;
}

// The steps run from cheap to specific: an empty body is 400 even when its content type is wrong
// too, then 415, then 400 for broken JSON, then 422 for the wrong fields. Handlers read members
// with typed getters right after this call, so their record has to cover each member they read.
std::expected<Value, HttpResponse> readBody(const HttpRequest& r, const input::Record& record) {
  const std::string contentType = r.headers.Value("Content-Type");
  if (r.body.empty()) return std::unexpected(messageAnswer(400, "A JSON request body is required."));
  if (!mediaTypeIs(contentType, "application/json")) {
    return std::unexpected(messageAnswer(415, "The request body must be sent as application/json."));
  }
  auto parsed = base::json::Parse(r.body);
  if (!parsed) return std::unexpected(messageAnswer(400, "Malformed JSON body: " + parsed.error().Text()));
  auto problems = input::Check(*parsed, record);
  if (!problems.empty()) return std::unexpected(invalid(problems));
  return std::move(*parsed);
}

std::expected<std::map<std::string, std::string, std::less<>>, HttpResponse> readQuery(
    const HttpRequest& r, const QueryRules& rules) {
  std::map<std::string, std::string, std::less<>> out;
  // Looked for in the raw text because the decoded pairs no longer tell %20 from "+".
  if (r.rawQuery.find("%20") != std::string::npos) {
    return std::unexpected(invalid("query", "writes a blank as %20; query values write blanks as +"));
  }
  std::string previous;
  for (const auto& p : r.query) {
    if (std::find(rules.allowed.begin(), rules.allowed.end(), p.key) == rules.allowed.end()) {
      return std::unexpected(invalid(p.key, "is not a parameter of this endpoint"));
    }
    // Comes before the order check, so a repeated key is reported as a repetition even when it is
    // also out of order.
    if (out.contains(p.key)) return std::unexpected(invalid(p.key, "is given more than once"));
    if (!previous.empty() && p.key < previous) {
      return std::unexpected(
          invalid(p.key, fmt::format("is sent after \"{}\"; query keys go in alphabetical order", previous)));
    }
    if (p.value.empty()) return std::unexpected(invalid(p.key, "is empty; empty filters are left out"));
    if (base::TrimSpace(p.value) != p.value)
      return std::unexpected(invalid(p.key, "has blanks around its value"));
    const bool capitals =
        std::find(rules.capitals.begin(), rules.capitals.end(), p.key) != rules.capitals.end();
    if (capitals && base::ToUpperASCII(p.value) != p.value) {
      return std::unexpected(invalid(p.key, "must be written in capitals"));
    }
    previous = p.key;
    out.emplace(p.key, p.value);
  }
  return out;
}

// At most nine digits are taken, so v stays at or below 999999999 and neither the arithmetic nor a
// later cast to a 32-bit int overflows. "0" passes, while "01", "-1" and an empty text give
// nullopt.
std::optional<int64_t> readCount(std::string_view text, int64_t min, int64_t max) {
  if (text.empty() || text.size() > 9 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return std::nullopt;
  return v;
}

// Unlike readCount, this lets leading zeros through: it checks the form of the text and not a
// value.
bool allDigits(std::string_view text, size_t maxLength) {
  return !text.empty() && text.size() <= maxLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An empty needle is found in any haystack, so callers test for an empty filter themselves.
bool containsFold(std::string_view haystack, std::string_view needle) {
  return base::ToLowerASCII(haystack).find(base::ToLowerASCII(needle)) != std::string::npos;
}

std::string randomText(size_t n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  auto bytes = base::RandomBytes(n);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char b =
        bytes ? static_cast<unsigned char>((*bytes)[i]) : static_cast<unsigned char>(i * 37);
    out += kAlphabet[b % kAlphabet.size()];
  }
  return out;
}

}  // namespace fakeairline
