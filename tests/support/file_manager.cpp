/*
 * Stands in for a desktop file manager on a given D-Bus bus. A worker thread with its own GLib
 * main context connects, exports the FileManager1 ShowItems method, asks for that well-known name
 * and runs the loop until destruction. The constructor blocks until the thread reports whether it
 * owns the name. Each incoming call is recorded under the mutex as its URIs, each followed by a
 * space, then "|" and the startup id, and changed_ wakes any waiters; calls and wait_for_calls
 * read that list.
 */
#include "support/file_manager.h"

#include "support/patience.h"

namespace kelvo_test {

// serve sets ready_ even when the connection fails, so owned_ is settled before the constructor
// returns.
FileManager::FileManager(const std::string& address) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this, address] { serve(address); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ready_; });
}

// Quitting the loop lets serve unregister and close the connection on its own thread; the join
// comes first, so the loop and context are unreferenced only once that thread no longer uses them.
FileManager::~FileManager() {
  g_main_loop_quit(loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void FileManager::serve(const std::string& address) {
  // With this context as the thread default, the connection dispatches its incoming calls in this
  // thread's loop.
  g_main_context_push_thread_default(context_);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  unsigned registration = 0;
  bool owned = false;
  if (connection) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    // The vtable is static because the registration keeps a pointer to it; this is passed as user
    // data and comes back to on_call.
    static const GDBusInterfaceVTable vtable = {&FileManager::on_call, nullptr, nullptr, {}};
    registration = g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                                     node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    if (reply) {
      guint32 answer = 0;
      g_variant_get(reply, "(u)", &answer);
      owned = answer == 1;  // the primary owner
      g_variant_unref(reply);
    }
  }
  {
    std::lock_guard lock(mutex_);
    owned_ = owned;
    ready_ = true;
  }
  changed_.notify_all();
  // Without a connection the thread skips the loop and ends at once.
  if (connection) {
    g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(connection, registration);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  g_main_context_pop_thread_default(context_);
}

std::vector<std::string> FileManager::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FileManager::wait_for_calls(std::size_t count, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  // Returns the list after limit (as scaled by patient) even if fewer calls came, so callers must
  // check the count.
  changed_.wait_for(lock, patient(limit), [&] { return calls_.size() >= count; });
  return calls_;
}

void FileManager::on_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer self_pointer) {
  auto* self = static_cast<FileManager*>(self_pointer);
  GVariantIter* uris = nullptr;
  const char* startup = nullptr;
  g_variant_get(parameters, "(as&s)", &uris, &startup);
  std::string call;
  for (const char* uri = nullptr; g_variant_iter_next(uris, "&s", &uri);) call += std::string(uri) + " ";
  call += std::string("|") + startup;
  g_variant_iter_free(uris);
  // The empty reply is sent before the call is recorded.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  std::lock_guard lock(self->mutex_);
  self->calls_.push_back(std::move(call));
  self->changed_.notify_all();
}

}  // namespace kelvo_test
