#pragma once
// Names the injected page scripts use to reach the shell.
namespace kelvo_app::shell {

// window.__kelvoIpc.invoke(command, args) -> Promise; defined by the shell's own
// init script before any other script runs.
inline constexpr const char* kInvokeObject = "__kelvoIpc";
// The open-URL facility's command: {url} opened with the system's default handler.
inline constexpr const char* kOpenUrlCommand = "opener|open_url";
// The facility's path commands; the access list grants only the reveal command.
inline constexpr const char* kOpenPathCommand = "opener|open_path";
inline constexpr const char* kRevealItemCommand = "opener|reveal_item_in_dir";

}  // namespace kelvo_app::shell
