#include "platform/desktop.h"

#include <gio/gio.h>

#include "platform/thread.h"

namespace kelvo_app::platform {

namespace {

void finish_launch(GObject*, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  g_app_info_launch_default_for_uri_finish(result, &error);
  g_clear_error(&error);
}

// Asks a running (or activatable) file manager to select the item; false when
// there is no session bus or nobody answers the call.
bool show_items(const char* uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  const char* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

void open_folder_of(GFile* file) {
  GFile* folder = g_file_get_parent(file);
  if (!folder) return;
  char* uri = g_file_get_uri(folder);
  GError* error = nullptr;
  g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_clear_error(&error);
  g_free(uri);
  g_object_unref(folder);
}

void reveal(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  if (!show_items(uri)) open_folder_of(file);
  g_free(uri);
  g_object_unref(file);
}

}  // namespace

bool open_uri(const std::string& uri) {
  if (!g_uri_peek_scheme(uri.c_str())) return false;
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, finish_launch, nullptr);
  return true;
}

// The bus call may have to start the file manager first; a thread of its own keeps
// the caller from waiting for that.
void reveal_in_file_manager(const std::string& path) {
  if (path.empty()) return;
  spawn_detached([path] { reveal(path); });
}

}  // namespace kelvo_app::platform
