// The build profile's words: the text rewriting from the default profile's
// words into this build's, the per-user folder layout, and the names that the
// programs, the updater and the release server agree on.
//
// Thread safety: pure functions and constants; any thread.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace brand {

// The product and the airline as the pilot reads them.
inline constexpr std::string_view kProductName = "TAVIKTracker";
inline constexpr std::string_view kAirlineName = "Marvessa VA";

// The airline's web site, which the presence buttons link to (its live map
// is this address followed by "/nvacars/live").
inline constexpr std::string_view kAirlineWebsiteURL = "https://marvessa.example";

// The version this build carries; every program reports it.
inline constexpr std::string_view kBuildVersion = "0.1.0-beta.4.4";

// The Discord application this build presents itself as: a decimal number
// that fits an unsigned 64-bit integer.
inline constexpr std::string_view kDiscordApplicationID = "1389716235104829440";

// The product a release manifest must name.
inline constexpr std::string_view kReleaseProductID = "tavik";

// Per-user folder words.
inline constexpr std::string_view kAirlineFolder = "MarvessaVA";
inline constexpr std::string_view kProductFolder = "TAVIKTracker";
inline constexpr std::string_view kBridgeFolder = "TAVIKTrackerBridge";
inline constexpr std::string_view kBridgeKeyFileName = "pairing.key";

// One phrase of the default profile and what this build shows instead.
struct TextPair {
  std::string_view phrase;
  std::string_view replacement;
};

// The rewriting table, in the order DisplayText tries it at each position.
inline constexpr TextPair kDisplayTextPairs[] = {
    {"Norvane Virtual", "Marvessa VA"},
    {"Norvane ACARS", "TAVIKTracker"},
    {"Norvane fleet", "Marvessa fleet"},
    {"Norvane schedule", "Marvessa schedule"},
    {"Norvane aircraft", "Marvessa aircraft"},
    {"NorvaneACARS.exe", "TAVIKTracker.exe"},
    {"NorvaneACARSBridge.exe", "TAVIKTrackerBridge.exe"},
};

// The text with every phrase of the default profile replaced by this build's
// words. One left-to-right pass: at each position the first phrase of the
// table that starts there wins, and replacements are never scanned again.
// Case-sensitive; text without a phrase comes back unchanged.
std::string DisplayText(std::string_view text);

namespace detail {
std::filesystem::path joinDataPath(const std::filesystem::path& base,
                                   std::initializer_list<std::string_view> parts);
}  // namespace detail

// base / "MarvessaVA" / "TAVIKTracker" / parts... Creates nothing. Empty parts
// are skipped, and a part never replaces the base even when it starts with a
// separator.
template <typename... Parts>
std::filesystem::path DataPath(const std::filesystem::path& base, const Parts&... parts) {
  return detail::joinDataPath(base, {std::string_view(parts)...});
}

// base / "MarvessaVA" / "TAVIKTrackerBridge" / "pairing.key". Creates nothing.
std::filesystem::path BridgeKeyPath(const std::filesystem::path& base);

}  // namespace brand
