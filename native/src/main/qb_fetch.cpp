/*
 * Relays one HTTP exchange for a page. The invocation's JSON arguments are checked into a request,
 * and the URL must begin byte for byte with the accepted origin. The exchange then runs on a
 * detached thread, which resolves the responder with the reply as JSON text or rejects it with the
 * failure text. Argument and origin failures reject at once on the calling thread.
 */
#include "main/qb_fetch.h"

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "config/site.h"
#include "main/fetch_exchange.h"
#include "platform/thread.h"

namespace kelvo_app::app {
namespace {

constexpr const char* kCommand = "qb_fetch";

struct FetchRequest {
  std::string url;
  std::string method;
  std::optional<std::string> body;
  std::optional<std::map<std::string, std::string>> headers;
};

// Reads the arguments in the order url, method, body, headers; the first failing one
// gives the rejection text.
std::variant<FetchRequest, std::string> read_request(const std::optional<nlohmann::json>& args) {
  // Absent arguments or a non-object are reported as a missing url, the first key read.
  if (!args || !args->is_object()) return shell::missing_argument_error(kCommand, "url");
  FetchRequest request;
  auto wrong_type = [](const char* key, const nlohmann::json& found, const char* expected) {
    return shell::argument_type_error(kCommand, key, shell::json_type_name(found), expected);
  };
  for (auto [key, target] : {std::pair{"url", &request.url}, std::pair{"method", &request.method}}) {
    auto it = args->find(key);
    if (it == args->end()) return shell::missing_argument_error(kCommand, key);
    if (!it->is_string()) return wrong_type(key, *it, "a string");
    *target = it->get<std::string>();
  }
  // A null body or null headers count as absent, so {body: null} sends no body.
  if (auto it = args->find("body"); it != args->end() && !it->is_null()) {
    if (!it->is_string()) return wrong_type("body", *it, "a string");
    request.body = it->get<std::string>();
  }
  if (auto it = args->find("headers"); it != args->end() && !it->is_null()) {
    if (!it->is_object()) return wrong_type("headers", *it, "a map");
    // An empty headers object still yields an engaged, empty map.
    request.headers.emplace();
    for (const auto& [name, value] : it->items()) {
      // One non-string header value rejects the whole call, and the error names "headers" rather
      // than that header.
      if (!value.is_string()) return wrong_type("headers", value, "a string");
      request.headers->emplace(name, value.get<std::string>());
    }
  }
  return request;
}

}  // namespace

void qb_fetch(shell::Invocation& call) { qb_fetch_with_origin(call, config::kSiteOrigin); }

void qb_fetch_with_origin(shell::Invocation& call, std::string_view origin) {
  auto read = read_request(call.args);
  if (auto* error = std::get_if<std::string>(&read)) {
    call.responder.reject(std::move(*error));
    return;
  }
  auto request = std::get<FetchRequest>(std::move(read));
  // Byte for byte: no parsing, so no other host, scheme or letter case slips through.
  if (request.url.size() < origin.size() || request.url.compare(0, origin.size(), origin) != 0) {
    call.responder.reject("nicht erlaubt");
    return;
  }
  // The responder is copied and the request moved into the thread, so both outlive this call's
  // return.
  platform::spawn_detached([responder = call.responder, request = std::move(request)] {
    auto outcome = fetch_exchange(request.url, request.method, request.body, request.headers);
    if (auto* reply = std::get_if<FetchReply>(&outcome))
      responder.resolve_json_text(fetch_reply_json(*reply));
    else
      responder.reject(std::get<std::string>(std::move(outcome)));
  });
}

}  // namespace kelvo_app::app
