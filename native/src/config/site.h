#pragma once
// Built-in addresses of the maker's site and of the sign-in pages allowed in the window.
#include <array>
#include <string_view>

namespace kelvo_app::config {

// The maker's site origin: site functions are relayed only here, and sign-in
// returns come back below "<origin>kelvo-parcel/".
inline constexpr std::string_view kSiteOrigin = "https://orvandas.example/";
// The maker's home page, opened by the logo in the window.
inline constexpr std::string_view kMakerHomePage = "https://orvandas.example/";
// The cloud-storage service whose sign-in pages (path below "/oauth2/") may load in the window.
inline constexpr std::array<std::string_view, 2> kCloudSignInHosts = {"dropbox.com", "www.dropbox.com"};

// Placeholders in the injected add-on script, filled in when the window is created.
inline constexpr std::string_view kScriptSiteOriginToken = "__KELVO_QB__";     // kSiteOrigin without its final "/"
inline constexpr std::string_view kScriptHomePageToken = "__KELVO_HOME__";     // kMakerHomePage

}  // namespace kelvo_app::config
