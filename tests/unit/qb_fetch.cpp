/*
 * Tests the qb_fetch command: it reads url, method, body and headers from JSON arguments, refuses
 * any URL outside one origin, sends the request and resolves with compact JSON of status, headers
 * and a Base64 body, or rejects with text. One local server, started once for the suite, serves
 * fixed routes; the echo route returns the request it received so tests can see what went out.
 * start wires the call's Responder to a promise and wait gives each future up to 120 seconds.
 * reply and body_text parse a resolved payload, lifting the body out by hand because it can be
 * tens of megabytes.
 */
#include "main/qb_fetch.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/base64.h"
#include "bridge/state.h"
#include "config/site.h"
#include "support/archives.h"
#include "support/local_server.h"
#include "support/recording_window.h"

namespace {

using nlohmann::json;
namespace shell = kelvo_app::shell;
// The most body bytes a reply keeps; /big serves one byte more.
constexpr std::size_t kCap = 67'108'864;

struct Outcome {
  bool ok = false;
  std::string payload;  // JSON text, or the rejection text
};

// Each call gets its own App whose state map holds only a fresh bridge State, keyed by that type's
// index.
shell::App test_app() {
  shell::App::StateMap states;
  states[std::type_index(typeid(kelvo_app::bridge::State))] = std::make_shared<kelvo_app::bridge::State>();
  return shell::App::create({}, std::move(states), nullptr);
}

// Starts the call; the future settles when the responder does.
std::future<Outcome> start(std::optional<json> args, const std::string& origin) {
  // The Responder may fire after start has returned, so the promise lives in a shared_ptr the
  // lambda holds and the future stays usable.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  shell::Invocation call{test_app(), "qb_fetch", std::make_shared<kelvo_test::RecordingWindow>(),
                         std::move(args), shell::Responder([promise](bool ok, std::string payload) {
                           promise->set_value({ok, std::move(payload)});
                         })};
  // An empty origin calls the plain entry, which the site-origin test checks against the
  // configured site origin; any other origin, such as the local server's, is handed in.
  if (origin.empty())
    kelvo_app::app::qb_fetch(call);
  else
    kelvo_app::app::qb_fetch_with_origin(call, origin);
  return future;
}

Outcome wait(std::future<Outcome> future) {
  if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
    return {false, "(call never settled)"};
  return future.get();
}

std::string gzip(std::string_view bytes) { return kelvo_test::gzip(std::string(bytes)); }

// Bytes that differ from a shifted copy of themselves, so a cut in the wrong place shows.
std::string_view pattern(std::size_t size) {
  static const std::string bytes = [] {
    // The bytes repeat after 251 * 256: one period, then copies (a debug build is slow per byte).
    constexpr std::size_t kPeriod = 251 * 256;
    // kCap + 1 bytes, enough for the /big route to exceed the cap by one.
    std::string out(kCap + 1, '\0');
    // Byte i is (7 * i + i / 251) mod 256: i = 1 gives 7, i = 251 gives 1758 mod 256 = 222. Adding
    // 251 * 256 to i adds a multiple of 256 to both terms, which is why the period holds; min
    // shortens the last copy below to what is left.
    for (std::size_t i = 0; i < kPeriod; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    for (std::size_t at = kPeriod; at < out.size(); at += kPeriod)
      std::memcpy(out.data() + at, out.data(), std::min(kPeriod, out.size() - at));
    return out;
  }();
  // Every size is a prefix of one static string, so pattern(n) equals the first n bytes of
  // pattern(m) for any m above n; sizes up to kCap + 1 are valid.
  return std::string_view(bytes).substr(0, size);
}

class QbFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new kelvo_test::LocalServer;
    auto& s = server_->routes();
    // What arrived, as JSON: method, body, whether a length came, the headers in order.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      json headers = json::array();
      // Entries named REMOTE_ or LOCAL_ describe the connection rather than headers the client
      // sent, so they are left out.
      for (const auto& [name, value] : req.headers)
        if (!name.starts_with("REMOTE_") && !name.starts_with("LOCAL_")) headers.push_back({name, value});
      json out = {{"method", req.method}, {"path", req.path}, {"body", req.body}, {"headers", headers}};
      res.set_content(out.dump(), "application/octet-stream");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Delete("/echo", echo);
    s.Patch("/echo", echo);
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("root", "application/octet-stream");
    });
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The captured digits become the status, so /status/404 answers 404 with the body status
      // body 404.
      res.status = std::stoi(req.matches[1]);
      res.set_header("X-Reason", "test");
      res.set_content("status body " + std::string(req.matches[1]), "application/octet-stream");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "application/octet-stream");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Size", "big");
      // One byte past the cap, so a correct cut drops exactly the last byte.
      res.set_content(std::string(pattern(kCap + 1)), "application/octet-stream");
    });
    s.Get("/headers", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Repeated", "first");
      res.set_header("X-Repeated", "second");
      // X-Umlaut carries non-ASCII bytes; X-Mixed has the same bytes first and a plain second
      // value, to show which value decides.
      res.set_header("X-Umlaut", "caf\xc3\xa9");
      res.set_header("X-Mixed", "caf\xc3\xa9");
      res.set_header("X-Mixed", "plain");
      res.set_header("X-Padded", "  inner value\t ");
      res.set_header("X-Tab", "a\tb");
      res.set_header("X-CamelCase", "kept");
      res.set_content("ok", "application/octet-stream");
    });
    s.Get(R"(/gzip/(.+))", [](const httplib::Request& req, httplib::Response& res) {
      // The coding is taken from the path, so one gzip body is labelled gzip, x-gzip or GZIP in
      // turn.
      res.set_header("Content-Encoding", req.matches[1]);
      res.set_content(gzip("hello, decoded world"), "application/octet-stream");
    });
    s.Get("/gzip-broken", [](const httplib::Request&, httplib::Response& res) {
      std::string stream = gzip(pattern(100'000));
      // Half of a valid stream: decoding starts fine and then runs out of input.
      stream.resize(stream.size() / 2);
      res.set_header("Content-Encoding", "gzip");
      res.set_content(stream, "application/octet-stream");
    });
    s.Get("/deflate", [](const httplib::Request&, httplib::Response& res) {
      // The label is br but the body is plain text, so a pass-through returns it exactly as sent.
      res.set_header("Content-Encoding", "br");
      res.set_content("not decoded", "application/octet-stream");
    });
    s.Get("/together", [](const httplib::Request& req, httplib::Response& res) {
      // Answers only once all callers are in flight at the same time.
      std::unique_lock lock(together_mutex_);
      ++together_arrived_;
      together_changed_.notify_all();
      // Waits for kTogether arrivals or 60 seconds; >= keeps any later arrival passing too. A
      // server answering one request at a time would leave the first caller waiting the full 60
      // seconds and answering alone.
      const bool all = together_changed_.wait_for(lock, std::chrono::seconds(60),
                                                  [] { return together_arrived_ >= kTogether; });
      res.set_content(std::string(all ? "together " : "alone ") + req.get_param_value("n"),
                      "application/octet-stream");
    });
    server_->start();
  }
  static void TearDownTestSuite() { delete server_; }

  static int port() { return server_->port(); }
  static std::string origin() { return server_->origin() + "/"; }
  static std::string url(const std::string& path) { return origin() + path; }

  static Outcome fetch(json args) { return wait(start(std::move(args), origin())); }

  // A settled, resolved reply, parsed; the body decoded unless decode is false. The body,
  // last and free of escapes, is cut out by hand: parsing tens of megabytes as JSON is slow.
  static json reply(const Outcome& outcome, bool decode = true) {
    EXPECT_TRUE(outcome.ok) << outcome.payload.substr(0, 300);
    if (!outcome.ok) return json::object();
    const auto text = body_text(outcome);
    EXPECT_NE(text.data(), nullptr) << "the body comes last";
    if (text.data() == nullptr) return json::object();
    // at is where kBodyKey starts; cutting there and adding } leaves valid JSON of the other
    // members. For {"status":200,"headers":{},"body":"cm9vdA=="} the prefix
    // {"status":200,"headers":{} plus } parses, and the body decodes to root.
    const auto at = static_cast<std::size_t>(text.data() - outcome.payload.data()) - std::strlen(kBodyKey);
    json parsed = json::parse(outcome.payload.substr(0, at) + "}");
    // Short bodies keep their Base64 text for checks such as an empty body; longer ones are
    // replaced so failure messages stay short.
    parsed["body"] = text.size() < 1000 ? std::string(text) : "(long)";
    if (!decode) return parsed;
    auto body = kelvo_app::bridge::base64_decode(text);
    EXPECT_TRUE(body) << "body is not strict Base64";
    parsed["decoded"] = body.value_or("");
    return parsed;
  }
  // The Base64 text of a resolved reply's body; no data when the reply does not end with it.
  // Base64 holds no quote: the body starts after the last one before the end.
  static std::string_view body_text(const Outcome& outcome) {
    const std::string& p = outcome.payload;
    if (!p.ends_with("\"}")) return {};
    // The search leaves out the closing quote at the end, so the last quote found opens the body
    // value.
    const void* quote = memrchr(p.data(), '"', p.size() - 2);
    if (quote == nullptr) return {};
    const auto from = static_cast<std::size_t>(static_cast<const char*>(quote) - p.data()) + 1;
    // That quote must be preceded by the whole ,"body":" key, which also rules out body being the
    // first member.
    if (from < std::strlen(kBodyKey) || p.compare(from - std::strlen(kBodyKey), std::strlen(kBodyKey), kBodyKey) != 0)
      return {};
    return std::string_view(p).substr(from, p.size() - from - 2);
  }
  static constexpr const char* kBodyKey = ",\"body\":\"";

  static json echoed(json args) {
    json r = reply(fetch(std::move(args)));
    return json::parse(r["decoded"].get<std::string>());
  }

  static std::vector<std::pair<std::string, std::string>> page_headers(const json& echo) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : echo["headers"]) {
      const std::string name = h[0];
      // Host and Accept come from the client itself, so what remains is what the call's headers
      // added.
      if (name != "Host" && name != "Accept") out.emplace_back(name, h[1]);
    }
    return out;
  }

  static inline kelvo_test::LocalServer* server_ = nullptr;
  // Number of /together calls that must be in flight at once; together_arrived_ counts them under
  // together_mutex_ and is never reset.
  static constexpr int kTogether = 4;
  static inline std::mutex together_mutex_;
  static inline std::condition_variable together_changed_;
  static inline int together_arrived_ = 0;
};

TEST_F(QbFetch, ArgumentErrorsNameTheFirstFailingKeyBeforeTheOriginCheck) {
  const std::string outside = "https://elsewhere.example/";
  const struct {
    std::optional<json> args;
    std::string text;
  } cases[] = {
      {std::nullopt, shell::missing_argument_error("qb_fetch", "url")},
      {json::object(), shell::missing_argument_error("qb_fetch", "url")},
      {json{{"body", "x"}}, shell::missing_argument_error("qb_fetch", "url")},
      {json{{"url", outside}}, shell::missing_argument_error("qb_fetch", "method")},
      {json{{"url", 5}, {"method", 7}}, shell::argument_type_error("qb_fetch", "url", "number", "a string")},
      {json{{"url", nullptr}, {"method", "GET"}}, shell::argument_type_error("qb_fetch", "url", "null", "a string")},
      {json{{"url", outside}, {"method", true}}, shell::argument_type_error("qb_fetch", "method", "boolean", "a string")},
      {json{{"url", outside}, {"method", "GET"}, {"body", json::array()}, {"headers", 1}},
       shell::argument_type_error("qb_fetch", "body", "array", "a string")},
      {json{{"url", outside}, {"method", "GET"}, {"headers", "x"}},
       shell::argument_type_error("qb_fetch", "headers", "string", "a map")},
      {json{{"url", outside}, {"method", "GET"}, {"headers", {{"X-A", "1"}, {"X-B", 2}}}},
       shell::argument_type_error("qb_fetch", "headers", "number", "a string")},
  };
  // Each case shows the first failing key: url 5 with method 7 names url only, and a bad body is
  // reported before bad headers. A map holding one non-string value fails as headers with that
  // value's type.
  for (const auto& c : cases) {
    const Outcome outcome = wait(start(c.args, ""));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.payload, c.text) << (c.args ? c.args->dump() : "raw bytes");
  }
}

TEST_F(QbFetch, TheSiteOriginIsComparedByteForByte) {
  const std::string site(kelvo_app::config::kSiteOrigin);
  const std::string without_slash = site.substr(0, site.size() - 1);
  std::string upper_host = site;
  for (std::size_t i = 8; i < upper_host.size(); ++i) upper_host[i] = static_cast<char>(std::toupper(upper_host[i]));
  // Each target differs from an allowed URL in a way a loose comparison could let through: no
  // slash, an upper-case host, plain http, the host as the prefix of a longer one, an explicit
  // port, empty text, a leading space.
  const std::string refused[] = {
      without_slash,
      upper_host + "api/x",
      "http://" + site.substr(8) + "api/x",
      without_slash + ".attacker.example/api/x",
      without_slash + ":443/api/x",
      "",
      " " + site,
  };
  for (const auto& target : refused) {
    auto future = start(json{{"url", target}, {"method", "GET"}}, "");
    // Refused before anything leaves the calling thread.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << target;
    const Outcome outcome = future.get();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.payload, "nicht erlaubt") << target;
  }
}

TEST_F(QbFetch, TheOriginItselfIsAcceptedAndOthersRefusedAgainstALocalOrigin) {
  const json root = reply(fetch({{"url", origin()}, {"method", "GET"}}));
  EXPECT_EQ(root["status"], 200);
  EXPECT_EQ(root["decoded"], "root");

  // A port that begins with the real one but has an extra 0, so 8080 would become 80800.
  const std::string host_prefix = "http://127.0.0.1:" + std::to_string(port()) + "0/";
  // Also refused: the origin without its slash and the same port reached as localhost.
  for (const auto& target : {origin().substr(0, origin().size() - 1), host_prefix,
                             "http://localhost:" + std::to_string(port()) + "/"}) {
    const Outcome outcome = fetch({{"url", target}, {"method", "GET"}});
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.payload, "nicht erlaubt") << target;
  }
}

TEST_F(QbFetch, ReplyIsCompactJsonInTheOrderStatusHeadersBody) {
  const Outcome outcome = fetch({{"url", url("status/201")}, {"method", "GET"}});
  ASSERT_TRUE(outcome.ok) << outcome.payload;
  EXPECT_TRUE(outcome.payload.starts_with("{\"status\":201,\"headers\":{\"")) << outcome.payload;
  // The 10 characters of },"body":" are skipped; what follows is the Base64 text and the closing
  // "}.
  const auto body_at = outcome.payload.find("},\"body\":\"");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_EQ(outcome.payload.substr(body_at + 10),
            kelvo_app::bridge::base64_encode("status body 201") + "\"}");
  // Compact, members in this order: re-dumping with the order kept gives the same text.
  EXPECT_EQ(nlohmann::ordered_json::parse(outcome.payload).dump(), outcome.payload);
}

TEST_F(QbFetch, ErrorStatusesAreReplies) {
  // Error statuses resolve like any other reply, and header names come back lower-cased.
  for (int status : {404, 500}) {
    const json r = reply(fetch({{"url", url("status/" + std::to_string(status))}, {"method", "GET"}}));
    EXPECT_EQ(r["status"], status);
    EXPECT_EQ(r["headers"]["x-reason"], "test");
    EXPECT_EQ(r["decoded"], "status body " + std::to_string(status));
  }
}

TEST_F(QbFetch, HostAndContentLengthAreDroppedInAnyCaseOthersSentUnchanged) {
  const json echo = echoed({{"url", url("echo")},
                            {"method", "POST"},
                            {"body", "payload"},
                            {"headers",
                             {{"Host", "evil.example"},
                              {"HOST", "evil.example"},
                              {"Content-Length", "999"},
                              {"content-LENGTH", "999"},
                              {"x-host", "kept"},
                              {"X-Content-Length-Note", "kept too"},
                              {"Content-Type", "text/plain; charset=latin1"}}}});
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], "payload");
  std::map<std::string, std::vector<std::string>> seen;
  for (const auto& h : echo["headers"]) seen[h[0]].push_back(h[1]);
  EXPECT_EQ(seen["Host"], std::vector<std::string>{"127.0.0.1:" + std::to_string(port())});
  EXPECT_EQ(seen["Content-Length"], std::vector<std::string>{"7"});
  EXPECT_EQ(seen.count("HOST") + seen.count("content-LENGTH"), 0u);
  EXPECT_EQ(seen["x-host"], std::vector<std::string>{"kept"});
  EXPECT_EQ(seen["X-Content-Length-Note"], std::vector<std::string>{"kept too"});
  EXPECT_EQ(seen["Content-Type"], std::vector<std::string>{"text/plain; charset=latin1"});
}

TEST_F(QbFetch, NoPageHeadersWhenHeadersAreEmptyAbsentOrNull) {
  for (const json& headers : {json::object(), json(), json("absent")}) {
    json args = {{"url", url("echo")}, {"method", "GET"}};
    // json("absent") is a marker meaning the key is left out entirely; {} and null are set as
    // given.
    if (headers != json("absent")) args["headers"] = headers;
    const json echo = echoed(args);
    EXPECT_TRUE(page_headers(echo).empty()) << echo.dump();
  }
}

TEST_F(QbFetch, BodyNullOrAbsentSendsNoneAndEmptyTextSendsAnEmptyBody) {
  // Absent or null body: no Content-Length at all; empty text: Content-Length 0, even on GET. No
  // case may be chunked or get a Content-Type added.
  const struct {
    const char* what;
    std::optional<json> body;
    std::string method;
    bool has_length;
  } cases[] = {
      {"absent", std::nullopt, "GET", false},
      {"null", json(), "DELETE", false},
      {"empty", json(""), "POST", true},
      {"empty on GET", json(""), "GET", true},
  };
  for (const auto& c : cases) {
    json args = {{"url", url("echo")}, {"method", c.method}};
    if (c.body) args["body"] = *c.body;
    const json echo = echoed(args);
    EXPECT_EQ(echo["method"], c.method) << c.what;
    EXPECT_EQ(echo["body"], "") << c.what;
    bool has_length = false, chunked = false, content_type = false;
    for (const auto& h : echo["headers"]) {
      has_length = has_length || (h[0] == "Content-Length" && h[1] == "0");
      chunked = chunked || h[0] == "Transfer-Encoding";
      content_type = content_type || h[0] == "Content-Type";
    }
    EXPECT_EQ(has_length, c.has_length) << c.what;
    EXPECT_FALSE(chunked) << c.what;
    EXPECT_FALSE(content_type) << c.what << ": the client added a content type";
  }
}

TEST_F(QbFetch, UnicodeBodyIsSentAsUtf8Bytes) {
  // The body holds multi-byte UTF-8 and must arrive as the same bytes.
  const json echo = echoed({{"url", url("echo")}, {"method", "PATCH"}, {"body", "Grüße \xe2\x82\xac"}});
  EXPECT_EQ(echo["body"], "Grüße \xe2\x82\xac");
}

TEST_F(QbFetch, EmptyResponseBodyGivesEmptyText) {
  const json r = reply(fetch({{"url", url("empty")}, {"method", "GET"}}));
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(r["body"], "");
}

// The cap's logic is tested on the reader with a small cap; this is the one check at the
// real size. Decoding all of it again here would only cost time: its length and both ends do.
TEST_F(QbFetch, BodyIsCappedWithoutSign) {
  const Outcome outcome = fetch({{"url", url("big")}, {"method", "GET"}});
  const json r = reply(outcome, false);
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(r["headers"]["x-size"], "big");
  // The server announced kCap + 1 bytes; only kCap come back.
  EXPECT_EQ(r["headers"]["content-length"], std::to_string(kCap + 1));
  const std::string_view text = body_text(outcome);
  // Base64 of kCap bytes rounded up to whole quads: kCap mod 3 is 1, so (kCap + 2) / 3 = 22369622
  // quads, 89478488 characters.
  ASSERT_EQ(text.size(), (kCap + 2) / 3 * 4);
  constexpr std::size_t kEnd = 4096;  // whole Base64 quads
  const auto head = kelvo_app::bridge::base64_decode(text.substr(0, kEnd));
  // 4096 characters are 1024 quads: the head decodes to 3072 bytes, the padded tail to 3070, and
  // each is compared with the matching end of the pattern.
  const auto tail = kelvo_app::bridge::base64_decode(text.substr(text.size() - kEnd));
  ASSERT_TRUE(head && tail);
  EXPECT_TRUE(*head == pattern(head->size()));
  EXPECT_TRUE(*tail == pattern(kCap).substr(kCap - tail->size())) << "the body ends at the cap";
}

TEST_F(QbFetch, ReplyHeadersAreLowerCasedFirstValueOnlyPlainAsciiTrimmed) {
  const json r = reply(fetch({{"url", url("headers")}, {"method", "GET"}}));
  const json& h = r["headers"];
  EXPECT_EQ(h["x-repeated"], "first");
  // A header whose first value is not plain ASCII is left out, even when a later value is plain.
  EXPECT_FALSE(h.contains("x-umlaut"));
  EXPECT_FALSE(h.contains("x-mixed")) << "the first value decides, not a later one";
  EXPECT_EQ(h["x-padded"], "inner value");
  EXPECT_EQ(h["x-tab"], "a\tb");
  EXPECT_EQ(h["x-camelcase"], "kept");
  for (const auto& [name, value] : h.items())
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
}

TEST_F(QbFetch, GzipRepliesAreDecodedAndTheirCodingHeadersDropped) {
  // The coding matches regardless of case and includes x-gzip; content-encoding and content-length
  // describe the compressed bytes, so both go once the body is decoded.
  for (const char* coding : {"gzip", "x-gzip", "GZIP"}) {
    const json r = reply(fetch({{"url", url(std::string("gzip/") + coding)}, {"method", "GET"}}));
    EXPECT_EQ(r["decoded"], "hello, decoded world") << coding;
    EXPECT_FALSE(r["headers"].contains("content-encoding")) << coding;
    EXPECT_FALSE(r["headers"].contains("content-length")) << coding;
    EXPECT_EQ(r["headers"]["content-type"], "application/octet-stream");
  }
  // br is not decoded: body, coding and its length 11 pass through unchanged.
  const json other = reply(fetch({{"url", url("deflate")}, {"method", "GET"}}));
  EXPECT_EQ(other["decoded"], "not decoded");
  EXPECT_EQ(other["headers"]["content-encoding"], "br");
  EXPECT_EQ(other["headers"]["content-length"], "11");
}

TEST_F(QbFetch, BrokenGzipStreamRejects) {
  const Outcome outcome = fetch({{"url", url("gzip-broken")}, {"method", "GET"}});
  // A truncated stream rejects with non-empty text instead of resolving with partial bytes.
  EXPECT_FALSE(outcome.ok);
  EXPECT_FALSE(outcome.payload.empty());
}

TEST_F(QbFetch, ConnectionRefusedRejectsWithTheClientsText) {
  int port = 0;
  {
    httplib::Server closed;  // a port that was just free, and is closed again
    // The server runs only to learn a free port; stop comes after it is seen running, and
    // afterwards nothing listens there.
    port = closed.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { closed.listen_after_bind(); });
    while (!closed.is_running()) std::this_thread::yield();
    closed.stop();
    serving.join();
  }
  const std::string there = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Passing there as the origin lets the URL through the origin check, so the failure comes from
  // connecting.
  const Outcome outcome = wait(start(json{{"url", there + "api"}, {"method", "GET"}}, there));
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.payload.starts_with("Failed to connect to 127.0.0.1 port " + std::to_string(port)))
      << outcome.payload;
}

TEST_F(QbFetch, RequestsTheClientCannotSendReject) {
  // Each case would break the request line or a header if sent: CR LF in a value, a space in a
  // name, a whole request inside the method, an empty method. Each must reject with text.
  const json cases[] = {
      {{"url", url("echo")}, {"method", "GET"}, {"headers", {{"X-Bad", "a\r\nInjected: 1"}}}},
      {{"url", url("echo")}, {"method", "GET"}, {"headers", {{"Bad Name", "x"}}}},
      {{"url", url("echo")}, {"method", "GET /other HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET"}},
      {{"url", url("echo")}, {"method", ""}},
  };
  for (const json& args : cases) {
    const Outcome outcome = fetch(args);
    EXPECT_FALSE(outcome.ok) << args.dump();
    EXPECT_FALSE(outcome.payload.empty()) << args.dump();
  }
}

TEST_F(QbFetch, HeadGivesStatusAndHeadersWithoutWaitingForABody) {
  // The 404 route sets a body, but a HEAD reply carries none, so the call must finish with empty
  // body text.
  const json r = reply(fetch({{"url", url("status/404")}, {"method", "HEAD"}}));
  EXPECT_EQ(r["status"], 404);
  EXPECT_EQ(r["headers"]["x-reason"], "test");
  EXPECT_EQ(r["decoded"], "");
}

TEST_F(QbFetch, CallsRunAtTheSameTime) {
  // All calls start before any is awaited; the server answers together n only once kTogether
  // requests are waiting at the same time.
  std::vector<std::future<Outcome>> calls;
  for (int n = 0; n < kTogether; ++n)
    calls.push_back(start(json{{"url", url("together?n=" + std::to_string(n))}, {"method", "GET"}}, origin()));
  for (int n = 0; n < kTogether; ++n) {
    const json r = reply(wait(std::move(calls[n])));
    EXPECT_EQ(r["decoded"], "together " + std::to_string(n));
  }
}

}  // namespace
