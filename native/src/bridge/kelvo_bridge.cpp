#include "bridge/kelvo_bridge.h"

#include <utility>
#include <vector>

#include "bridge/job.h"
#include "bridge/job_page.h"
#include "bridge/report.h"
#include "bridge/save.h"
#include "bridge/state.h"
#include "bridge/tools.h"
#include "bridge/work_folder.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace kelvo_app::bridge {

namespace {

// The text elements of message["args"], in order; every other element is skipped.
std::vector<std::string> message_texts(const nlohmann::json& message, const char* key) {
  std::vector<std::string> texts;
  if (!message.is_object()) return texts;
  auto it = message.find(key);
  if (it == message.end() || !it->is_array()) return texts;
  for (const auto& element : *it)
    if (element.is_string()) texts.push_back(element.get<std::string>());
  return texts;
}

// A "run" while a job runs is not taken, and its page is told: the job's own page is put back
// into the running state with the job's end still to come, any other gets its own end.
void refuse(const State& state, const shell::WindowPtr& window) {
  auto page = state.job_page->get();
  if (page && page->shows_in(window) && page->catch_up(state.cancelled->get())) {
    report_line(window, std::string("STAT ") + kRefusedText);
    report_line(window, std::string("ERR ") + kRefusedText);
    return;
  }
  report_line(window, std::string("ERR ") + kRefusedText);
  report_line(window, "END 2");
}

void run(const shell::App& app, const shell::WindowPtr& window, const nlohmann::json& message,
         const LongActions& actions) {
  auto args = message_texts(message, "args");
  const bool setup = !args.empty() && args[0] == "setup";
  const bool get = !args.empty() && args[0] == "get" && args.size() >= 3;
  if (!setup && !get) return;
  // One at a time: a second would share the running job's cells, files and tools.
  auto state = app.state<State>();
  if (state && state->job_running->exchange(true)) return refuse(*state, window);
  auto page = std::make_shared<JobPage>(window);
  if (state) state->job_page->set(page);
  if (setup)
    actions.setup(app, page);
  else
    actions.get(app, page, std::move(args[1]), std::move(args[2]));
}

// The running mark of the app's State, for the thread that now runs the job or set-up.
std::shared_ptr<std::atomic<bool>> running_mark(const shell::App& app) {
  auto state = app.state<State>();
  return state ? state->job_running : nullptr;
}

void open(const shell::App& app, const std::string& url) {
  if (url.starts_with("https://") || url.starts_with("http://")) app.open_url(url);
}

void cancel(const shell::App& app) {
  auto state = app.state<State>();
  if (!state) return;
  // The flag goes up before the id is read, so a job that ends its child in
  // between still sees the cancel.
  state->cancelled->set(true);
  if (auto pid = state->pid->get()) platform::kill_tree(*pid);
}

void reveal(std::string path) {
  const char separator = static_cast<char>(std::filesystem::path::preferred_separator);
  for (char& c : path)
    if (c == '/') c = separator;
  platform::reveal_in_file_manager(path);
}

void dispatch(const shell::App& app, const shell::WindowPtr& window, const nlohmann::json& message,
              const LongActions& actions) {
  const std::string type = message_text_field(message, "t");
  if (type == "run")
    run(app, window, message, actions);
  else if (type == "open")
    open(app, message_text_field(message, "url"));
  else if (type == "save")
    actions.save(app, window, message_text_field(message, "url"), message_text_field(message, "name"));
  else if (type == "cancel")
    cancel(app);
  else if (type == "reveal")
    reveal(message_text_field(message, "path"));
  else if (type == "saveData")
    actions.save_data(app, window, message_text_field(message, "name"), message_text_field(message, "data"));
}

}  // namespace

void end_running_job(const shell::App& app) {
  auto state = app.state<State>();
  if (!state) return;
  std::shared_ptr<WorkFolder> work;
  {
    // Held across the cancel: no tool can start in between, and a job that is
    // moving its finished file into place completes first.
    std::lock_guard hold(state->files->lock);
    state->files->program_ending = true;
    cancel(app);
    if (auto& file = state->files->conversion) {
      std::error_code ignored;
      std::filesystem::remove(*file, ignored);
      file.reset();
    }
    work = state->files->work;
  }
  // Done here rather than waited for: the process ends when this returns. The job thread
  // settling at the same moment finds it done.
  if (work) work->settle();
}

std::string message_text_field(const nlohmann::json& message, const char* key) {
  if (!message.is_object()) return {};
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const LongActions& detached_long_actions() {
  static const LongActions actions{
      [](shell::App app, shell::WindowPtr window) {
        platform::spawn_detached([running = running_mark(app), app = std::move(app), window = std::move(window)] {
          JobRunningMark mark(running);
          setup_tools_thread(app, window);
        });
      },
      [](shell::App app, shell::WindowPtr window, std::string link, std::string format_key) {
        platform::spawn_detached([running = running_mark(app), app = std::move(app), window = std::move(window),
                                  link = std::move(link), format_key = std::move(format_key)] {
          JobRunningMark mark(running);
          run_job_thread(app, window, link, format_key);
        });
      },
      [](shell::App app, shell::WindowPtr window, std::string url, std::string name) {
        platform::spawn_detached([app = std::move(app), window = std::move(window), url = std::move(url),
                                  name = std::move(name)] { save_url_thread(app, window, url, name); });
      },
      [](shell::App app, shell::WindowPtr window, std::string name, std::string data) {
        platform::spawn_detached([app = std::move(app), window = std::move(window), name = std::move(name),
                                  data = std::move(data)] { save_data_thread(app, window, name, data); });
      },
  };
  return actions;
}

void kelvo_bridge(shell::Invocation& call) { kelvo_bridge(call, detached_long_actions()); }

void kelvo_bridge(shell::Invocation& call, const LongActions& actions) {
  if (!call.window) {
    call.responder.reject(shell::kNotAWindowError);
    return;
  }
  if (!call.args || !call.args->is_object() || !call.args->contains("msg")) {
    call.responder.reject(shell::missing_argument_error("kelvo_bridge", "msg"));
    return;
  }
  dispatch(call.app, call.window, call.args->at("msg"), actions);
  call.responder.resolve(nullptr);
}

}  // namespace kelvo_app::bridge
