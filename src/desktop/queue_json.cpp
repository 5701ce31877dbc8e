#include "desktop/queue_json.h"

#include <string>
#include <vector>

namespace desktop::detail {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipBlanks(std::string_view text, size_t at) {
  while (at < text.size() && isBlank(text[at])) ++at;
  return at;
}

// The file's items start on lines of their own, indented by two blanks; a
// JSON string holds no line feed, so this never matches inside one.
constexpr std::string_view kItemStart = "\n  {";

// Where the JSON value starting at `at` ends, by its brackets and strings
// alone (the parser checks the rest); npos when the text ends first, a
// bracket closes what it did not open, or the next item of the layout
// starts inside it (so one broken item never costs a scan of the rest).
size_t valueEnd(std::string_view text, size_t at) {
  std::vector<char> open;
  bool inString = false;
  for (size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' && text.substr(i, kItemStart.size()) == kItemStart) return std::string_view::npos;
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        if (open.empty()) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '{':
      case '[':
        open.push_back(c == '{' ? '}' : ']');
        break;
      case '}':
      case ']':
        if (open.empty()) return i;  // the list's own bracket after a plain value
        if (open.back() != c) return std::string_view::npos;
        open.pop_back();
        if (open.empty()) return i + 1;
        break;
      case ',':
        if (open.empty()) return i;
        break;
      default:
        break;
    }
  }
  return open.empty() && !inString ? text.size() : std::string_view::npos;
}

// The next item start after `after`, at its "{"; npos when there is none.
size_t nextItemStart(std::string_view text, size_t after) {
  const size_t at = text.find(kItemStart, after);
  return at == std::string_view::npos ? at : at + kItemStart.size() - 1;
}

}  // namespace

void appendQueueItem(std::string& out, const base::json::Value& item) {
  if (!out.empty()) out += ",\n";
  // A JSON text holds no line feed inside a string, so indenting every line
  // gives what the whole list's indented dump has for this item.
  const std::string text = base::json::DumpIndented(item, 2);
  out.reserve(out.size() + text.size() + text.size() / 8 + 2);
  out += "  ";
  for (const char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
}

size_t salvageQueueElements(std::string_view text, const std::function<bool(const base::json::Value&)>& each) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t at = skipBlanks(text, 0);
  if (at == text.size()) return 0;
  if (text[at] != '[') {
    auto whole = base::json::Parse(text);
    return whole && whole->is_null() ? 0 : 1;
  }
  size_t lost = 0;
  at = skipBlanks(text, at + 1);
  if (at < text.size() && text[at] == ']') {
    return skipBlanks(text, at + 1) == text.size() ? 0 : 1;
  }
  while (at < text.size()) {
    const size_t start = at;
    const size_t end = valueEnd(text, start);
    bool whole = false;
    if (end != std::string_view::npos && end > start) {
      auto value = base::json::Parse(text.substr(start, end - start));
      if (value) {
        whole = true;
        if (!each(*value)) ++lost;
      }
    }
    if (whole) {
      at = skipBlanks(text, end);
      if (at < text.size() && text[at] == ',') {
        at = skipBlanks(text, at + 1);
        continue;
      }
      if (at < text.size() && text[at] == ']') {
        if (skipBlanks(text, at + 1) != text.size()) ++lost;
        return lost;
      }
    }
    // Broken here: the piece, or what follows it, is lost; read on at the
    // next item.
    ++lost;
    at = nextItemStart(text, start);
    if (at == std::string_view::npos) return lost;
  }
  return lost + 1;  // the list never ends
}

// path is a ReadError path: keys joined by "."; the queue records hold no
// lists, so a path through one ("[n]") is not followed.
bool eraseAtPath(base::json::Value& value, std::string_view path) {
  if (path.find('[') != std::string_view::npos) return false;
  base::json::Value* at = &value;
  for (;;) {
    const size_t dot = path.find('.');
    const std::string key(path.substr(0, dot));
    if (!at->is_object()) return false;
    if (dot == std::string_view::npos) return at->erase(key) > 0;
    auto it = at->find(key);
    if (it == at->end()) return false;
    at = &*it;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace desktop::detail
