#pragma once
// A file manager on a session bus (org.freedesktop.FileManager1) that records the
// items it is asked to show, for tests of revealing files.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvo_test {

class FileManager {
 public:
  // Connects to the bus at address and takes the file manager's name there.
  explicit FileManager(const std::string& address);
  ~FileManager();
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  bool owns_name() const { return owned_; }

  // The calls so far, each as its URIs (each followed by a blank), "|" and the start-up id.
  std::vector<std::string> calls();
  // The calls once there are count of them, or as many as came within the limit (stretched
  // by the load, see support/patience.h).
  std::vector<std::string> wait_for_calls(std::size_t count,
                                          std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer self);
  void serve(const std::string& address);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  bool owned_ = false;
  bool ready_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

}  // namespace kelvo_test
