// The relay's response reader with a small cap: where the body is cut, and that decoded
// bytes count against it. The relay's own test keeps one check at the real cap.
#include "main/fetch_exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>

#include "bridge/base64.h"
#include "support/archives.h"

namespace {

using kelvo_app::app::FetchReply;
using kelvo_app::app::ResponseReader;

constexpr std::size_t kCap = 1000;

// Bytes that differ from a shifted copy of themselves, and compress well.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 37) % 26);
  return out;
}

struct Read {
  bool stopped = false;  // body() asked to stop the transfer
  bool capped = false;
  std::string error;
  std::string body;  // decoded from the reply; "" when there was none
  FetchReply reply;
};

// The response as the client hands it over: header lines, then the body in pieces.
Read read(const std::string& coding, const std::string& body, std::size_t piece) {
  ResponseReader reader(kCap);
  for (const std::string& line : {std::string("HTTP/1.1 200 OK\r\n"),
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n",
                                 coding.empty() ? std::string() : "Content-Encoding: " + coding + "\r\n",
                                 std::string("\r\n")})
    if (!line.empty()) reader.header_line(line);
  Read out;
  for (std::size_t at = 0; at < body.size() && !out.stopped; at += piece)
    out.stopped = !reader.body(body.data() + at, std::min(piece, body.size() - at));
  out.capped = reader.capped();
  auto reply = reader.reply(200);
  if (auto* error = std::get_if<std::string>(&reply)) {
    out.error = *error;
    return out;
  }
  out.reply = std::get<FetchReply>(reply);
  out.body = kelvo_app::bridge::base64_decode(out.reply.body).value_or("(not Base64)");
  return out;
}

TEST(ResponseReader, TheBodyIsCutAtTheCapWithoutSign) {
  for (std::size_t size : {kCap - 1, kCap, kCap + 1, 5 * kCap}) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, kCap, std::size_t{4096}}) {
      const Read r = read("", pattern(size), piece);
      const bool over = size > kCap;
      EXPECT_EQ(r.stopped, over) << size << "/" << piece;
      EXPECT_EQ(r.capped, over) << size << "/" << piece;
      EXPECT_EQ(r.error, "") << size << "/" << piece;
      EXPECT_EQ(r.body, pattern(std::min(size, kCap))) << size << "/" << piece;
      EXPECT_EQ(r.reply.headers.at("content-length"), std::to_string(size));
    }
  }
}

TEST(ResponseReader, TheCapCountsDecodedBytes) {
  for (std::size_t size : {kCap, kCap + 1, 100 * kCap}) {
    const std::string stream = kelvo_test::gzip(pattern(size));
    ASSERT_LT(stream.size(), kCap);  // the coded bytes alone would never reach the cap
    for (std::size_t piece : {std::size_t{1}, std::size_t{64}, stream.size()}) {
      const Read r = read("gzip", stream, piece);
      const bool over = size > kCap;
      EXPECT_EQ(r.capped, over) << size << "/" << piece;
      EXPECT_EQ(r.error, "") << "a stream cut at the cap is no broken stream: " << size << "/" << piece;
      EXPECT_EQ(r.body, pattern(kCap)) << size << "/" << piece;
      EXPECT_FALSE(r.reply.headers.contains("content-length"));
    }
  }
}

}  // namespace
