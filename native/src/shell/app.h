#pragma once
// Our window shell: the application handle, windows, IPC calls and the builder.
// This header is platform-free; shell/gtk/ holds the GTK4 + WebKitGTK backend.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_config.h"
#include "shell/url.h"

namespace kelvo_app::shell {

// A web-view window. Handles are shared and may be used from any thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Evaluates script in the page; returns at once. Scripts run on the UI thread
  // in the order handed over; results and failures are ignored.
  virtual void eval(std::string script) = 0;
  // Evaluates function("<text as a JSON string>"), in order with eval. Texts of calls to
  // the same function that wait together may be joined into one call, so the function
  // must read its argument as a stream. A window may hold back a caller (not the UI
  // thread) while the page is far behind, so a flood of calls stays bounded in memory.
  virtual void call_with_text(std::string function, std::string text);
  // Asks the window to navigate; carried out on the UI thread later.
  virtual void navigate(std::string url) = 0;
};
using WindowPtr = std::shared_ptr<Window>;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Web pages (http and https) that a window's main frame shows without asking.
struct WebPageRule {
  std::string host;          // as the URL parser gives it: lower case
  bool subdomains = false;   // also every host that ends in "." + host
  std::string path_prefix;   // compared case-sensitively; "/" for every path
};

struct WindowDescription {
  std::string label;
  std::string page;  // relative to the local asset origin, e.g. "index.html"
  std::string title;
  double width = 800, height = 600;          // inner size, logical pixels
  double min_width = 0, min_height = 0;      // smallest inner size, logical pixels
  bool maximized = false;
  Rgba background{255, 255, 255, 255};       // window and web view alike
  std::vector<std::string> init_scripts;     // main frame, document start, in order
  // Only the main frame's navigations are the window's: frames load as the web view
  // makes them. A main-frame navigation to a web page that no rule below names is
  // stopped before its request goes out, and on_navigation is then called with its
  // address (UI thread), as it is for every request to open a new window; false
  // keeps the window where it is. The web view cannot load such a page in the main
  // frame even when on_navigation answers true.
  std::vector<WebPageRule> main_frame_web_pages;
  std::function<bool(const Url&)> on_navigation;
};

class App;

// What the platform backend does for the application handle.
class Backend {
 public:
  virtual ~Backend() = default;
  // UI thread only. The error text on failure.
  virtual std::optional<std::string> create_window(const App& app, WindowDescription description) = 0;
};

// Opens a URL with the system's default handler; false when it could not be handed over.
using Opener = std::function<bool(const std::string& url)>;

// The handle to the running application: copyable, usable from any thread.
class App {
 public:
  App() = default;

  // Shared reference to the state value registered for T; nullptr when none is.
  template <class T>
  std::shared_ptr<T> state() const {
    auto it = core_->states.find(std::type_index(typeid(T)));
    return it == core_->states.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  const AppConfig& config() const { return core_->config; }
  WindowPtr window(const std::string& label) const;
  // The open-URL facility's native opener; outcome reported, callers may ignore it.
  bool open_url(const std::string& url) const;
  // UI thread only.
  std::optional<std::string> create_window(WindowDescription description) const;

  // For backends and tests.
  using StateMap = std::map<std::type_index, std::shared_ptr<void>>;
  static App create(AppConfig config, StateMap states, Opener opener,
                    std::shared_ptr<Backend> backend = nullptr);
  void add_window(const WindowPtr& window) const;
  void remove_window(const std::string& label) const;
  std::size_t window_count() const;

 private:
  struct Core {
    AppConfig config;
    StateMap states;
    Opener opener;
    std::shared_ptr<Backend> backend;
    mutable std::mutex windows_lock;
    std::map<std::string, WindowPtr> windows;
  };
  std::shared_ptr<Core> core_;
};

// Settles one IPC call exactly once (later settles are ignored); any thread.
class Responder {
 public:
  // ok: payload is JSON text; not ok: payload is the rejection text.
  using Sink = std::function<void(bool ok, std::string payload)>;
  Responder() = default;
  explicit Responder(Sink sink);
  void resolve(const nlohmann::json& value) const;
  void resolve_json_text(std::string json_text) const;
  void reject(std::string text) const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

// One command call from a page, as the invoke handler sees it.
struct Invocation {
  App app;
  std::string command;
  WindowPtr window;                     // the calling window; null if the web view is no window's
  std::optional<nlohmann::json> args;   // nothing when the body was not a JSON object
  Responder responder;
};

// Serves a plain-named command; false means "not served" and the shell rejects the call.
using InvokeHandler = std::function<bool(Invocation& call)>;
// The set-up callback: nothing on success, else the error text (fatal).
using SetupCallback = std::function<std::optional<std::string>(const App& app)>;
// Runs on the UI thread once the last window is gone, just before the process ends.
using ExitCallback = std::function<void(const App& app)>;
// Runs on the UI thread each time a page has finished loading in a window (its scripts ran),
// a reload too.
using PageLoadedCallback = std::function<void(const App& app, const WindowPtr& window)>;

// The shell's argument texts: what a command reports for a missing or mistyped argument.
std::string missing_argument_error(const std::string& command, const std::string& key);
std::string argument_type_error(const std::string& command, const std::string& key,
                                const std::string& found, const std::string& expected);
// JSON type name as used in those texts ("string", "number", ...).
std::string json_type_name(const nlohmann::json& value);
// The rejection for a calling web view that is not one window's.
inline constexpr const char* kNotAWindowError = "the calling web view is not the web view of a window";

class Runtime;

class Builder {
 public:
  Builder();
  // The open-URL facility: page script, open-URL command, native opener.
  Builder& plugin_opener();
  template <class T>
  Builder& manage(T value) {
    add_state(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupCallback callback);
  Builder& on_exit(ExitCallback callback);
  Builder& on_page_loaded(PageLoadedCallback callback);
  // Takes the configuration; creates the event loop on this thread. Error text on failure.
  std::unique_ptr<Runtime> build(AppConfig config, std::string* error);

 private:
  void add_state(std::type_index type, std::shared_ptr<void> value);
  bool opener_ = false;
  App::StateMap states_;
  InvokeHandler handler_;
  SetupCallback setup_;
  ExitCallback exit_;
  PageLoadedCallback page_loaded_;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual App handle() const = 0;
  // Serves every window on this thread; ends the process with 0 once the last
  // window is gone.
  [[noreturn]] virtual void run() = 0;
};

}  // namespace kelvo_app::shell
