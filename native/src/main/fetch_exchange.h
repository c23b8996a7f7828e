#pragma once
// One blocking HTTP exchange with a client of its own.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelvo_app::app {

inline constexpr std::size_t kFetchBodyCap = 67'108'864;

struct FetchReply {
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;  // lower-case name -> first value
  std::string body;                            // Base64
};

// The final response of one exchange as the client hands it over: header lines of each
// response (the last block counts), then body bytes, gzip-decoded when the response says
// so, kept up to cap bytes.
class ResponseReader {
 public:
  explicit ResponseReader(std::size_t cap = kFetchBodyCap);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // One header line as received, line break included.
  void header_line(std::string_view line);
  // False stops the transfer: the cap was reached, or the gzip data is damaged.
  bool body(const char* data, std::size_t size);
  // The body stopped at the cap on purpose.
  bool capped() const;
  // Why the body could not be read; "" when it could.
  const std::string& read_error() const;
  // After a transfer that ended well (or at the cap): the reply, or why the body is broken.
  std::variant<FetchReply, std::string> reply(std::uint16_t status);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The reply as compact JSON: status, headers, body in this order.
std::string fetch_reply_json(const FetchReply& reply);

// A reply of any status, or the client's description of the failure.
std::variant<FetchReply, std::string> fetch_exchange(
    const std::string& url, const std::string& method, const std::optional<std::string>& body,
    const std::optional<std::map<std::string, std::string>>& headers);

}  // namespace kelvo_app::app
