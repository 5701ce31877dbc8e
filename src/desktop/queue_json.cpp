#include "desktop/queue_json.h"

#include <string>

namespace desktop::detail {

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
