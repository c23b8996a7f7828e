/*
 * Runs a body on a new named POSIX thread with a chosen stack size and joins it; the Start record
 * on the caller's stack stays valid because the caller waits in pthread_join.
 */
#include <pthread.h>

#include <cstring>

#include "platform/thread.h"

namespace kelvo_app::platform {

namespace {
struct Start {
  std::function<void()> body;
  const char* name;
};

void* trampoline(void* arg) {
  auto* start = static_cast<Start*>(arg);
  pthread_setname_np(pthread_self(), start->name);
  start->body();
  return nullptr;
}
}  // namespace

bool run_joined_with_stack(std::size_t stack_bytes, const char* name, std::function<void()> body,
                           std::string* error) {
  Start start{std::move(body), name};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, &start);
  pthread_attr_destroy(&attr);
  // A refused stack size skips pthread_create; either call's error code becomes *error.
  if (rc != 0) {
    if (error) *error = std::strerror(rc);
    return false;
  }
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace kelvo_app::platform
