#pragma once
// An HTTP or HTTPS server on 127.0.0.1 inside the test process. HTTPS uses a
// certificate made for the run; hand ca_file() to the client to trust it.
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvo_test {

class LocalServer {
 public:
  enum class Kind { Http, Https };
  explicit LocalServer(Kind kind = Kind::Http);
  ~LocalServer();  // stops and joins
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Custom handlers; add them before start(). They take precedence over the file table.
  httplib::Server& routes() { return *server_; }
  // Binds a free port and serves from now on.
  void start();

  // The file table, served for GET as application/octet-stream; anything else is 404.
  // May be changed while the server runs.
  void serve(const std::string& path, std::string body);
  void remove(const std::string& path);

  int port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:<port>" or "https://…"
  // PEM certificate to trust for the HTTPS kind; empty for plain HTTP.
  std::string ca_file() const { return ca_file_.string(); }
  // Paths of the requests received so far, in order of arrival.
  std::vector<std::string> requests() const;
  // True once the server is shutting down; long-running handlers should give up then.
  bool stopping() const { return stopping_; }

 private:
  Kind kind_;
  std::filesystem::path folder_;
  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> requests_;
};

}  // namespace kelvo_test
