// Where the Discord Social SDK library may be: the path the environment
// names, the program's own folder, the programs folder. Never the current
// working folder: whatever lies there would be loaded into the program.
#include <string>
#include <system_error>

#include "base/text.h"
#include "brand/brand.h"
#include "brand/names.h"
#include "discordrpc/transport.h"

namespace discordrpc::detail {
namespace {

// Works on the text alone: links are not followed and the path need not exist. For example
// /a/bin/./../bin/x.so becomes /a/bin/x.so, and /a/bin/ becomes /a/bin. The size check keeps a
// lone / intact.
std::filesystem::path cleanPath(const std::filesystem::path& p) {
  std::filesystem::path out = p.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty last element.
  std::string text = out.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Strips every quote at either end, paired or not, and trims white space only afterwards. A space
// outside the quotes therefore shields them, and they stay in the path. A value of quotes alone
// ends as an empty string, since the second loop stops at begin.
std::string trimQuotesThenSpace(std::string_view value) {
  size_t begin = 0, end = value.size();
  while (begin < end && value[begin] == '"') ++begin;
  while (end > begin && value[end - 1] == '"') --end;
  return std::string(base::TrimSpace(value.substr(begin, end - begin)));
}

}  // namespace

SDKSearch searchFromOptions(const ClientOptions& options) {
  SDKSearch search;
  if (options.platform.environment) {
    search.environmentPath = options.platform.environment("NVACARS_DISCORD_SDK_PATH");
  }
  search.executableFolder = options.platform.executableFolder;
  search.programsFolder = options.platform.programsFolder;
  return search;
}

std::vector<std::filesystem::path> partnerSDKCandidates(const SDKSearch& search) {
  const std::string library(brand::Names().presenceLibrary);
  std::vector<std::string> raw;
  if (search.environmentPath) raw.push_back(*search.environmentPath);
  // An empty folder must be skipped: joined with the library name it would give a relative path,
  // which absolute() below would place in the working folder.
  if (!search.executableFolder.empty()) raw.push_back((search.executableFolder / library).string());
  if (!search.programsFolder.empty()) {
    raw.push_back((search.programsFolder / brand::kProductName / library).string());
  }

  std::vector<std::filesystem::path> listed;
  std::vector<std::string> keys;
  for (const std::string& value : raw) {
    std::string candidate = trimQuotesThenSpace(value);
    if (candidate.empty()) continue;
    std::filesystem::path path(candidate);
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (!ec) path = absolute;
    path = cleanPath(path);
    // The key serves only the comparison. The listed path keeps its own spelling, and of two equal
    // keys the earlier, higher-ranked one wins.
    std::string key = search.caseInsensitiveNames ? base::ToLowerASCII(path.string()) : path.string();
    bool seen = false;
    for (const auto& k : keys) seen = seen || k == key;
    if (seen) continue;
    keys.push_back(std::move(key));
    listed.push_back(std::move(path));
  }
  return listed;
}

base::Result<std::filesystem::path> findPartnerSDK(const SDKSearch& search) {
  std::vector<std::filesystem::path> candidates = partnerSDKCandidates(search);
  std::string checked;
  for (const auto& path : candidates) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    // status() follows links, so a link to a library file counts. A path that is missing or cannot
    // be examined does not throw; it joins the checked list and the next candidate is tried.
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) return path;
    if (!checked.empty()) checked += "; ";
    checked += path.string();
  }
  return base::Failf("{} was not found; checked: {}", brand::Names().presenceLibrary, checked);
}

}  // namespace discordrpc::detail
