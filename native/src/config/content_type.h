#pragma once
// Content types of the files the local asset origin serves.
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_app::config {

// The type that the body's leading bytes announce, tested in a fixed order over
// executables, images, video, audio, fonts, office documents, archives and text;
// nothing when no signature matches.
std::optional<std::string> sniff_content_type(std::string_view body);

// The type by the text after the name's last "." (the whole name without one);
// "text/html" for anything the table does not know.
std::string_view extension_content_type(std::string_view name);

// The signature first (not for ".svg" names), else the extension.
std::string asset_content_type(std::string_view name, std::string_view body);

}  // namespace kelvo_app::config
