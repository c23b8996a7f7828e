#pragma once
// The page's single message command: reads the message and dispatches it.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app.h"

namespace kelvo_app::bridge {

// The IPC command "kelvo_bridge"; settles call.responder.
void kelvo_bridge(shell::Invocation& call);

// At the program's end: ends the running job's child as "cancel" does, removes the file an
// unfinished conversion was writing, and settles the job's work folder: its complete files
// (the downloaded source too) move into the output folder, and the folder goes.
void end_running_job(const shell::App& app);

// The text under key when message is an object holding a JSON text there; else "".
std::string message_text_field(const nlohmann::json& message, const char* key);

// How the dispatch starts its long actions, each with the values it hands over.
struct LongActions {
  std::function<void(shell::App, shell::WindowPtr)> setup;
  std::function<void(shell::App, shell::WindowPtr, std::string link, std::string format_key)> get;
  std::function<void(shell::App, shell::WindowPtr, std::string url, std::string name)> save;
  std::function<void(shell::App, shell::WindowPtr, std::string name, std::string data)> save_data;
};
// Each action's thread body started on a detached thread of its own.
const LongActions& detached_long_actions();

// kelvo_bridge with the long actions given.
void kelvo_bridge(shell::Invocation& call, const LongActions& actions);

}  // namespace kelvo_app::bridge
