/*
 * Chooses a content type for a served file, either from signature bytes at fixed offsets in its
 * body or from its name's extension. sniff_content_type walks the ordered kSignatures table, and
 * the first hit wins. Most entries match through a predicate; the self-describing ZIP packages
 * instead read their type out of the body. The helpers at, starts, riff and ftyp_brand do
 * bounds-checked comparisons at fixed offsets. asset_content_type prefers the signature, except
 * for names ending in ".svg", and falls back to the extension.
 */
#include "config/content_type.h"

#include <array>
#include <span>
#include <utility>

namespace kelvo_app::config {

namespace {

using namespace std::literals;

bool at(std::string_view body, std::size_t offset, std::string_view signature) {
  // The size check comes first, so substr never gets an offset past the end and a short body
  // simply does not match.
  return body.size() >= offset + signature.size() && body.substr(offset, signature.size()) == signature;
}

bool starts(std::string_view body, std::string_view signature) { return at(body, 0, signature); }

bool starts_any(std::string_view body, std::initializer_list<std::string_view> signatures) {
  for (auto signature : signatures)
    if (starts(body, signature)) return true;
  return false;
}

// RIFF and IFF containers name their form at byte 8.
bool riff(std::string_view body, std::string_view form) { return starts(body, "RIFF") && at(body, 8, form); }

// ISO media files: an "ftyp" box first, its major brand at byte 8.
std::optional<std::string_view> ftyp_brand(std::string_view body) {
  // The "ftyp" test already needs 8 bytes, and reading the brand needs 12.
  if (!at(body, 4, "ftyp") || body.size() < 12) return std::nullopt;
  return body.substr(8, 4);
}

bool brand_in(std::string_view body, std::span<const std::string_view> brands) {
  auto brand = ftyp_brand(body);
  if (!brand) return false;
  for (auto b : brands)
    if (*brand == b) return true;
  return false;
}

constexpr std::array<std::string_view, 2> kAvifBrands = {"avif", "avis"};
constexpr std::array<std::string_view, 8> kHeifBrands = {"heic", "heix", "heim", "heis",
                                                         "hevc", "hevx", "mif1", "msf1"};
constexpr std::array<std::string_view, 5> kAudioBrands = {"M4A ", "M4B ", "M4P ", "F4A ", "F4B "};
constexpr std::array<std::string_view, 7> k3gpBrands = {"3gp4", "3gp5", "3gp6", "3gp7", "3gs7", "3ge6", "3gg6"};

bool is_zip(std::string_view body) { return starts_any(body, {"PK\x03\x04"sv, "PK\x05\x06"sv, "PK\x07\x08"sv}); }

// Packages that store their own type uncompressed as the first ZIP entry "mimetype".
std::optional<std::string> zip_mimetype(std::string_view body) {
  // Reading from byte 38 skips the 30-byte fixed header and the 8-letter name, so this presumes an
  // empty extra field.
  if (!starts(body, "PK\x03\x04"sv) || !at(body, 30, "mimetype")) return std::nullopt;
  std::string type;
  // Takes at most 80 bytes from the allowed set and stops at the first other byte, so the type
  // ends where the following data begins.
  for (std::size_t i = 38; i < body.size() && i < 38 + 80; ++i) {
    char c = body[i];
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == '/';
    if (!allowed) break;
    type.push_back(c);
  }
  // Without a "/" the text is no type, and the body falls through to later signatures.
  if (type.find('/') == std::string::npos) return std::nullopt;
  return type;
}

// Office Open XML files: a ZIP whose first entries name their part folders.
std::optional<std::string> office_open_xml(std::string_view body) {
  if (!starts(body, "PK\x03\x04"sv)) return std::nullopt;
  // Only the first 8192 bytes are searched, or all of a shorter body.
  std::string_view head = body.substr(0, 8192);
  if (head.find("[Content_Types].xml") == std::string_view::npos && head.find("_rels/.rels") == std::string_view::npos)
    return std::nullopt;
  // The folder markers are tested in this order, so a head naming both "word/" and "xl/" counts as
  // a word-processing document.
  if (head.find("word/") != std::string_view::npos)
    return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (head.find("xl/") != std::string_view::npos)
    return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (head.find("ppt/") != std::string_view::npos)
    return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  return std::nullopt;
}

// Handles ASCII letters only and passes other bytes unchanged, so the comparison with the
// upper-case tags ignores case just for a to z.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// An HTML document: after leading white space, one of the usual opening tags in
// any letter case, followed by a blank or ">".
bool is_html(std::string_view body) {
  static constexpr std::array<std::string_view, 17> kTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",  "<BR",  "<P",   "<!--"};
  std::size_t start = body.find_first_not_of(" \t\n\f\r");
  if (start == std::string_view::npos) return false;
  body.remove_prefix(start);
  for (auto tag : kTags) {
    // A tag needs at least one byte after it for the next-character test, hence <= rather than <.
    if (body.size() <= tag.size()) continue;
    bool same = true;
    // Example: "<p>" gives "<P" followed by ">" and matches. "<pre>" matches "<P" but is followed
    // by "r". "<body>" fails "<B" but then matches "<BODY".
    for (std::size_t i = 0; i < tag.size() && same; ++i) same = upper(body[i]) == tag[i];
    char next = body[tag.size()];
    if (same && (next == ' ' || next == '>')) return true;
  }
  return false;
}

// An entry uses either matches with its fixed type or named, which supplies the type itself.
// sniff_content_type calls only named when it is set, so those entries leave matches null.
struct Signature {
  std::string_view type;
  bool (*matches)(std::string_view body);
  // For containers that name their own type: the type, or nothing to go on.
  std::optional<std::string> (*named)(std::string_view body) = nullptr;
};

// Order matters: the first match wins, so more specific forms of a container
// come before the container itself.
constexpr Signature kSignatures[] = {
    // executables
    {"application/wasm", [](std::string_view b) { return starts(b, "\0asm"sv); }},
    {"application/x-executable", [](std::string_view b) { return starts(b, "\x7F" "ELF"sv); }},
    {"application/vnd.microsoft.portable-executable", [](std::string_view b) { return starts(b, "MZ"); }},
    {"application/x-mach-binary",
     [](std::string_view b) {
       return starts_any(b, {"\xFE\xED\xFA\xCE"sv, "\xFE\xED\xFA\xCF"sv, "\xCE\xFA\xED\xFE"sv, "\xCF\xFA\xED\xFE"sv});
     }},
    {"application/vnd.android.dex", [](std::string_view b) { return starts(b, "dex\n"); }},
    // images
    {"image/jpeg", [](std::string_view b) { return starts(b, "\xFF\xD8\xFF"sv); }},
    {"image/png", [](std::string_view b) { return starts(b, "\x89PNG\r\n\x1A\n"sv); }},
    {"image/gif", [](std::string_view b) { return starts_any(b, {"GIF87a", "GIF89a"}); }},
    {"image/webp", [](std::string_view b) { return riff(b, "WEBP"); }},
    {"image/x-canon-cr2", [](std::string_view b) { return starts(b, "II*\0"sv) && at(b, 8, "CR"); }},
    {"image/tiff", [](std::string_view b) { return starts_any(b, {"II*\0"sv, "MM\0*"sv}); }},
    {"image/bmp", [](std::string_view b) { return starts(b, "BM") && at(b, 6, "\0\0\0\0"sv); }},
    {"image/vnd.ms-photo", [](std::string_view b) { return starts(b, "II\xBC"sv); }},
    {"image/vnd.adobe.photoshop", [](std::string_view b) { return starts(b, "8BPS"); }},
    {"image/vnd.microsoft.icon", [](std::string_view b) { return starts(b, "\0\0\x01\0"sv); }},
    {"image/avif", [](std::string_view b) { return brand_in(b, kAvifBrands); }},
    {"image/heif", [](std::string_view b) { return brand_in(b, kHeifBrands); }},
    {"image/jxl",
     [](std::string_view b) { return starts_any(b, {"\xFF\x0A"sv, "\0\0\0\x0CJXL \r\n\x87\n"sv}); }},
    {"image/jp2", [](std::string_view b) { return starts(b, "\0\0\0\x0CjP  \r\n\x87\n"sv); }},
    // video
    {"video/3gpp", [](std::string_view b) { return brand_in(b, k3gpBrands); }},
    {"video/x-m4v", [](std::string_view b) { return ftyp_brand(b) == "M4V "sv; }},
    {"video/quicktime", [](std::string_view b) { return ftyp_brand(b) == "qt  "sv || at(b, 4, "moov"); }},
    {"video/mp4",
     [](std::string_view b) {
       // Any ftyp brand not in the audio, AVIF or HEIF lists counts as MP4. The 3GPP, M4V and
       // QuickTime entries above must therefore stay before this catch-all.
       return ftyp_brand(b) && !brand_in(b, kAudioBrands) && !brand_in(b, kAvifBrands) && !brand_in(b, kHeifBrands);
     }},
    {"video/webm",
     [](std::string_view b) {
       // Matroska files that name "webm" within their first 64 bytes are WebM. The plain Matroska
       // entry after this one takes the rest, so the two must keep their order.
       return starts(b, "\x1A\x45\xDF\xA3"sv) && b.substr(0, 64).find("webm") != std::string_view::npos;
     }},
    {"video/x-matroska", [](std::string_view b) { return starts(b, "\x1A\x45\xDF\xA3"sv); }},
    {"video/x-msvideo", [](std::string_view b) { return riff(b, "AVI "); }},
    {"video/x-ms-wmv", [](std::string_view b) { return starts(b, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"sv); }},
    {"video/mpeg", [](std::string_view b) { return starts_any(b, {"\0\0\x01\xBA"sv, "\0\0\x01\xB3"sv}); }},
    {"video/x-flv", [](std::string_view b) { return starts(b, "FLV\x01"sv); }},
    // audio
    {"audio/midi", [](std::string_view b) { return starts(b, "MThd"); }},
    {"audio/mpeg", [](std::string_view b) { return starts_any(b, {"ID3"sv, "\xFF\xFB"sv, "\xFF\xF3"sv, "\xFF\xF2"sv}); }},
    {"audio/mp4", [](std::string_view b) { return brand_in(b, kAudioBrands); }},
    {"audio/opus", [](std::string_view b) { return starts(b, "OggS") && at(b, 28, "OpusHead"); }},
    {"audio/ogg", [](std::string_view b) { return starts(b, "OggS"); }},
    {"audio/x-flac", [](std::string_view b) { return starts(b, "fLaC"); }},
    {"audio/x-wav", [](std::string_view b) { return riff(b, "WAVE"); }},
    {"audio/amr", [](std::string_view b) { return starts(b, "#!AMR\n"); }},
    {"audio/aac", [](std::string_view b) { return starts_any(b, {"\xFF\xF1"sv, "\xFF\xF9"sv}); }},
    {"audio/x-aiff", [](std::string_view b) { return starts(b, "FORM") && at(b, 8, "AIFF"); }},
    // fonts
    {"application/font-woff", [](std::string_view b) { return starts(b, "wOFF"); }},
    {"application/font-woff2", [](std::string_view b) { return starts(b, "wOF2"); }},
    {"application/font-sfnt", [](std::string_view b) { return starts_any(b, {"\0\x01\0\0\0"sv, "OTTO"sv}); }},
    // office documents
    {{}, nullptr, office_open_xml},
    {{}, nullptr, zip_mimetype},
    {"application/x-ole-storage", [](std::string_view b) { return starts(b, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv); }},
    {"application/rtf", [](std::string_view b) { return starts(b, "{\\rtf"); }},
    {"application/pdf", [](std::string_view b) { return starts(b, "%PDF-"); }},
    // archives
    {"application/zip", [](std::string_view b) { return is_zip(b); }},
    {"application/x-tar", [](std::string_view b) { return at(b, 257, "ustar"); }},
    {"application/vnd.rar", [](std::string_view b) { return starts(b, "Rar!\x1A\x07"sv); }},
    {"application/gzip", [](std::string_view b) { return starts(b, "\x1F\x8B\x08"sv); }},
    {"application/x-bzip2", [](std::string_view b) { return starts(b, "BZh"); }},
    {"application/x-7z-compressed", [](std::string_view b) { return starts(b, "7z\xBC\xAF\x27\x1C"sv); }},
    {"application/x-xz", [](std::string_view b) { return starts(b, "\xFD" "7zXZ\0"sv); }},
    {"application/zstd", [](std::string_view b) { return starts(b, "\x28\xB5\x2F\xFD"sv); }},
    {"application/x-lzip", [](std::string_view b) { return starts(b, "LZIP"); }},
    {"application/x-lz4", [](std::string_view b) { return starts(b, "\x04\x22\x4D\x18"sv); }},
    {"application/x-compress", [](std::string_view b) { return starts_any(b, {"\x1F\x9D"sv, "\x1F\xA0"sv}); }},
    {"application/vnd.ms-cab-compressed", [](std::string_view b) { return starts(b, "MSCF\0\0\0\0"sv); }},
    {"application/vnd.debian.binary-package", [](std::string_view b) { return starts(b, "!<arch>\ndebian-binary"); }},
    {"application/x-unix-archive", [](std::string_view b) { return starts(b, "!<arch>\n"); }},
    {"application/x-rpm", [](std::string_view b) { return starts(b, "\xED\xAB\xEE\xDB"sv); }},
    {"application/vnd.sqlite3", [](std::string_view b) { return starts(b, "SQLite format 3\0"sv); }},
    {"application/x-shockwave-flash", [](std::string_view b) { return starts_any(b, {"FWS", "CWS", "ZWS"}); }},
    {"application/x-google-chrome-extension", [](std::string_view b) { return starts(b, "Cr24"); }},
    // text
    {"text/html", [](std::string_view b) { return is_html(b); }},
    {"text/xml", [](std::string_view b) { return starts(b, "<?xml"); }},
    {"text/x-shellscript", [](std::string_view b) { return starts(b, "#!"); }},
};

// Used only when sniffing finds nothing or the name ends in ".svg". Extensions are compared
// exactly and with case, so "PNG" or "Css" are unknown.
constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
    {"bin", "application/octet-stream"},
    {"css", "text/css"},
    {"less", "text/css"},
    {"sass", "text/css"},
    {"styl", "text/css"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"mp4", "video/mp4"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
};

}  // namespace

std::optional<std::string> sniff_content_type(std::string_view body) {
  // An entry with named is tried through it and skipped when it returns nothing; any other entry
  // returns its fixed type on a match. Order decides ties: Opus comes before Ogg, the Debian
  // package before the generic archive, and Office and mimetype packages before plain ZIP. HTML,
  // XML and shell scripts are tested last.
  for (const auto& signature : kSignatures) {
    if (signature.named) {
      if (auto type = signature.named(body)) return type;
    } else if (signature.matches(body)) {
      return std::string(signature.type);
    }
  }
  // Nothing for an empty body or one with no known signature.
  return std::nullopt;
}

std::string_view extension_content_type(std::string_view name) {
  auto dot = name.rfind('.');
  // Without a "." the whole name is the extension: "json" gives "application/json", while "README"
  // gets the default.
  std::string_view extension = dot == std::string_view::npos ? name : name.substr(dot + 1);
  for (const auto& [known, type] : kExtensions)
    if (extension == known) return type;
  // Unknown extensions such as "PNG" in "app.PNG" or "gz" in "data.gz" default to "text/html".
  return "text/html";
}

std::string asset_content_type(std::string_view name, std::string_view body) {
  constexpr std::string_view kSvg = ".svg";
  // The ".svg" test is case-sensitive. SVG bodies are text and could otherwise sniff as "text/xml"
  // when they begin with an XML declaration.
  bool svg = name.size() >= kSvg.size() && name.substr(name.size() - kSvg.size()) == kSvg;
  if (!svg) {
    // A sniffed type is used unless it is "text/plain"; with no match, the extension decides.
    if (auto type = sniff_content_type(body); type && *type != "text/plain") return *type;
  }
  return std::string(extension_content_type(name));
}

}  // namespace kelvo_app::config
