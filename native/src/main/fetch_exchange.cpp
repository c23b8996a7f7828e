#include "main/fetch_exchange.h"

#include <curl/curl.h>
#include <zlib.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "bridge/base64.h"
#include "util/ascii.h"
#include "util/text.h"

namespace kelvo_app::app {
namespace {

using util::ascii_lower;

// RFC 9110 token characters.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Tab, space and printable ASCII only.
bool is_plain_text(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// A value the request may carry as it stands: no line breaks or other control bytes.
bool is_sendable_value(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<ResponseReader*>(user)->header_line(std::string_view(data, size * count));
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t length = size * count;
  return static_cast<ResponseReader*>(user)->body(data, length) ? length : 0;  // 0 stops the transfer
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// What the callbacks gather while the exchange runs.
struct ResponseReader::State {
  explicit State(std::size_t limit) : cap(limit) {}
  std::size_t cap;
  // Raw first value per lower-case name of the final response's header block.
  std::map<std::string, std::string> first_values;
  bool in_header_block = false;

  bool coding_known = false;
  std::string body;
  bool capped = false;  // the cap was reached and the transfer stopped on purpose

  bool gzip = false;
  bool gzip_started = false;
  bool gzip_done = false;
  z_stream inflater{};
  std::string read_error;

  ~State() {
    if (gzip_started) inflateEnd(&inflater);
  }

  // Appends decoded bytes up to the cap; false once the cap is reached and more is left.
  bool keep(const char* data, std::size_t size) {
    const std::size_t room = cap - body.size();
    if (size > room) {
      body.append(data, room);
      capped = true;
      return false;
    }
    body.append(data, size);
    return true;
  }

  bool inflate_more(const char* data, std::size_t size) {
    if (gzip_done) return true;  // bytes after the end of the stream are not part of the body
    if (!gzip_started) {
      if (inflateInit2(&inflater, 16 + MAX_WBITS) != Z_OK) {
        read_error = "error decoding response body: gzip decoder could not start";
        return false;
      }
      gzip_started = true;
    }
    inflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    inflater.avail_in = static_cast<uInt>(size);
    char out[64 * 1024];
    while (inflater.avail_in > 0 && !gzip_done) {
      inflater.next_out = reinterpret_cast<Bytef*>(out);
      inflater.avail_out = sizeof out;
      const int rc = inflate(&inflater, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        read_error = std::string("error decoding response body: ") +
                     (inflater.msg ? inflater.msg : "invalid gzip data");
        return false;
      }
      if (!keep(out, sizeof out - inflater.avail_out)) return false;
      if (rc == Z_STREAM_END) gzip_done = true;
      if (rc == Z_BUF_ERROR && inflater.avail_out != 0) break;
    }
    return true;
  }

  // The coding is known once the header block has ended, at the first body byte at the latest.
  void learn_coding() {
    if (coding_known) return;
    coding_known = true;
    auto coding = first_values.find("content-encoding");
    if (coding == first_values.end()) return;
    const std::string value = ascii_lower(coding->second);
    gzip = value == "gzip" || value == "x-gzip";
  }
};

ResponseReader::ResponseReader(std::size_t cap) : state_(std::make_unique<State>(cap)) {}
ResponseReader::~ResponseReader() = default;

void ResponseReader::header_line(std::string_view line) {
  State& s = *state_;
  if (line.starts_with("HTTP/")) {
    // Each response of the exchange (an interim 1xx included) starts afresh.
    s.first_values.clear();
    s.in_header_block = true;
    return;
  }
  if (!s.in_header_block) return;  // trailers
  if (trim(line).empty()) {
    s.in_header_block = false;
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || is_blank(line.front())) return;
  const auto name = line.substr(0, colon);
  if (!is_token(name)) return;
  s.first_values.try_emplace(ascii_lower(name), std::string(trim(line.substr(colon + 1))));
}

bool ResponseReader::body(const char* data, std::size_t size) {
  state_->learn_coding();
  return state_->gzip ? state_->inflate_more(data, size) : state_->keep(data, size);
}

bool ResponseReader::capped() const { return state_->capped; }

const std::string& ResponseReader::read_error() const { return state_->read_error; }

std::variant<FetchReply, std::string> ResponseReader::reply(std::uint16_t status) {
  State& s = *state_;
  s.learn_coding();  // a response without body bytes
  if (s.gzip && s.gzip_started && !s.gzip_done && !s.capped)
    return std::string("error decoding response body: gzip stream ended early");
  FetchReply reply;
  reply.status = status;
  for (auto& [name, value] : s.first_values) {
    if (s.gzip && (name == "content-encoding" || name == "content-length")) continue;
    if (is_plain_text(value)) reply.headers.emplace(name, std::move(value));
  }
  reply.body = bridge::base64_encode(s.body);
  return reply;
}

std::string fetch_reply_json(const FetchReply& reply) {
  std::string json = "{\"status\":" + std::to_string(reply.status) + ",\"headers\":{";
  bool first = true;
  for (const auto& [name, value] : reply.headers) {
    if (!first) json.push_back(',');
    first = false;
    json += util::json_string(name) + ":" + util::json_string(value);
  }
  // Base64 needs no escaping; the body may be tens of megabytes.
  json.reserve(json.size() + reply.body.size() + 12);
  json += "},\"body\":\"";
  json += reply.body;
  json += "\"}";
  return json;
}

std::variant<FetchReply, std::string> fetch_exchange(
    const std::string& url, const std::string& method, const std::optional<std::string>& body,
    const std::optional<std::map<std::string, std::string>>& headers) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::string("failed to create the HTTP client");
  CURL* curl = handle.get();

  // The method goes into the request line as it stands: nothing but a token may.
  if (!is_token(method)) return "invalid HTTP method: " + method;

  bool own_content_type = false, own_expect = false;
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add_line = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    list.release();
    list.reset(grown);
    return true;
  };
  if (headers) {
    for (const auto& [name, value] : *headers) {
      const std::string key = ascii_lower(name);
      if (key == "host" || key == "content-length") continue;
      if (!is_token(name)) return "invalid HTTP header name: " + name;
      if (!is_sendable_value(value)) return "invalid HTTP header value for " + name;
      own_content_type = own_content_type || key == "content-type";
      own_expect = own_expect || key == "expect";
      // "Name;" is how an empty value is sent; "Name:" would remove the header.
      if (!add_line(value.empty() ? name + ";" : name + ": " + value))
        return std::string("out of memory");
    }
  }
  // Only what the caller named: no form content type and no 100-continue wait of the client's.
  if (body && !own_content_type && !add_line("Content-Type:")) return std::string("out of memory");
  if (body && !own_expect && !add_line("Expect:")) return std::string("out of memory");

  ResponseReader reader;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (method == "HEAD") {
    // A HEAD reply announces a body that never comes; the client must know not to wait.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    }
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reader);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reader);

  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && reader.capped())) {
    if (!reader.read_error().empty()) return reader.read_error();
    return error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return reader.reply(static_cast<std::uint16_t>(status));
}

}  // namespace kelvo_app::app
