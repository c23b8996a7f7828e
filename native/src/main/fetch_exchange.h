#pragma once
// One blocking HTTP exchange with a client of its own.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace kelvo_app::app {

inline constexpr std::size_t kFetchBodyCap = 67'108'864;

struct FetchReply {
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;  // lower-case name -> first value
  std::string body;                            // Base64
};

// The reply as compact JSON: status, headers, body in this order.
std::string fetch_reply_json(const FetchReply& reply);

// A reply of any status, or the client's description of the failure.
std::variant<FetchReply, std::string> fetch_exchange(
    const std::string& url, const std::string& method, const std::optional<std::string>& body,
    const std::optional<std::map<std::string, std::string>>& headers);

}  // namespace kelvo_app::app
