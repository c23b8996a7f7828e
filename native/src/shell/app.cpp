/*
 * Implements the application handle, window registry, call settling and builder state. App::create
 * puts everything in one shared Core, so each copy of an App sees the same windows map, guarded by
 * windows_lock. A Responder's copies share one Slot whose atomic flag lets only the first settle
 * reach the sink.
 */
#include "shell/app.h"

#include <atomic>

#include "platform/fatal.h"
#include "util/text.h"

namespace kelvo_app::shell {

// The default sends one eval per call, never joining texts or holding the caller back.
void Window::call_with_text(std::string function, std::string text) {
  eval(function + "(" + util::json_string(text) + ")");
}

// The methods below read core_, so they need an App made here or copied from one.
App App::create(AppConfig config, StateMap states, Opener opener, std::shared_ptr<Backend> backend) {
  App app;
  app.core_ = std::make_shared<Core>();
  app.core_->config = std::move(config);
  app.core_->states = std::move(states);
  app.core_->opener = std::move(opener);
  app.core_->backend = std::move(backend);
  return app;
}

WindowPtr App::window(const std::string& label) const {
  std::lock_guard lock(core_->windows_lock);
  auto it = core_->windows.find(label);
  return it == core_->windows.end() ? nullptr : it->second;
}

bool App::open_url(const std::string& url) const {
  // An empty opener makes every request report false.
  return core_->opener ? core_->opener(url) : false;
}

std::optional<std::string> App::create_window(WindowDescription description) const {
  if (!core_->backend) return std::string("no window backend");
  // Labels key the windows map, so a taken label is refused before the backend is asked.
  if (window(description.label)) return "a window labelled `" + description.label + "` already exists";
  return core_->backend->create_window(*this, std::move(description));
}

void App::add_window(const WindowPtr& window) const {
  std::lock_guard lock(core_->windows_lock);
  core_->windows[window->label()] = window;
}

void App::remove_window(const std::string& label) const {
  std::lock_guard lock(core_->windows_lock);
  core_->windows.erase(label);
}

std::size_t App::window_count() const {
  std::lock_guard lock(core_->windows_lock);
  return core_->windows.size();
}

struct Responder::Slot {
  Sink sink;
  std::atomic<bool> settled{false};
};

Responder::Responder(Sink sink) : slot_(std::make_shared<Slot>()) { slot_->sink = std::move(sink); }

void Responder::resolve(const nlohmann::json& value) const { resolve_json_text(value.dump()); }

void Responder::resolve_json_text(std::string json_text) const {
  // exchange returns the old flag, so only the first settle sees false and reaches the sink:
  // resolve then reject calls the sink once, with ok true. A Responder without a slot ignores
  // every settle.
  if (slot_ && !slot_->settled.exchange(true)) slot_->sink(true, std::move(json_text));
}

void Responder::reject(std::string text) const {
  if (slot_ && !slot_->settled.exchange(true)) slot_->sink(false, std::move(text));
}

std::string json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::binary: return "bytes";
    // Integers, unsigned, floating and discarded values all land here.
    default: return "number";
  }
}

std::string missing_argument_error(const std::string& command, const std::string& key) {
  // Example: command save and key path give "invalid args `path` for command `save`: command save
  // missing required key path".
  return "invalid args `" + key + "` for command `" + command + "`: command " + command +
         " missing required key " + key;
}

std::string argument_type_error(const std::string& command, const std::string& key,
                                const std::string& found, const std::string& expected) {
  return "invalid args `" + key + "` for command `" + command + "`: invalid type: " + found +
         ", expected " + expected;
}

Builder::Builder() = default;

Builder& Builder::plugin_opener() {
  opener_ = true;
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::on_exit(ExitCallback callback) {
  exit_ = std::move(callback);
  return *this;
}

Builder& Builder::on_page_loaded(PageLoadedCallback callback) {
  page_loaded_ = std::move(callback);
  return *this;
}

Builder& Builder::setup(SetupCallback callback) {
  setup_ = std::move(callback);
  return *this;
}

void Builder::add_state(std::type_index type, std::shared_ptr<void> value) {
  // emplace keeps the first value for a type, so managing the same type twice is fatal rather than
  // replacing it.
  if (!states_.emplace(type, std::move(value)).second)
    platform::fatal(std::string("state for type '") + type.name() + "' is already being managed");
}

}  // namespace kelvo_app::shell
