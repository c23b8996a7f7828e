#include "shell/gtk/process_end.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace kelvo_app::shell::gtk {

namespace {

std::function<void()> work_to_end;

void finish_work() {
  if (work_to_end) work_to_end();
  std::fflush(nullptr);
}

gboolean on_end_signal(gpointer data) {
  const int number = GPOINTER_TO_INT(data);
  finish_work();
  // Ended by the signal itself, so whoever waits for the program sees what ended it.
  signal(number, SIG_DFL);
  // A quit asked for by the user is an end like any other, not a crash to keep a core of.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(number);
  _exit(128 + number);
}

// GLib watches only some signals itself; SIGQUIT reaches the main loop through a pipe
// whose write end is all its handler touches.
int quit_pipe[2] = {-1, -1};

void on_quit_signal(int) {
  const int saved = errno;
  const char byte = 0;
  [[maybe_unused]] const auto written = write(quit_pipe[1], &byte, 1);
  errno = saved;
}

gboolean on_quit_readable(int, GIOCondition, gpointer) { return on_end_signal(GINT_TO_POINTER(SIGQUIT)); }

void end_on_quit_signal() {
  if (pipe2(quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_unix_fd_add(quit_pipe[0], G_IO_IN, on_quit_readable, nullptr);
  struct sigaction action{};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGQUIT, &action, nullptr);
}

[[noreturn]] void end_after_display_loss() {
  finish_work();
  _exit(1);
}

void on_display_closed(GdkDisplay*, gboolean is_error, gpointer) {
  if (is_error) end_after_display_loss();
}

#ifdef GDK_WINDOWING_X11
// GDK's own handler leaves at once; Xlib lets no handler return.
int on_x_connection_lost(Display*) { end_after_display_loss(); }
#endif

}  // namespace

void end_like_last_window_on_signal_or_display_loss(std::function<void()> end_work) {
  work_to_end = std::move(end_work);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(number, on_end_signal, GINT_TO_POINTER(number));
  end_on_quit_signal();
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  g_signal_connect(display, "closed", G_CALLBACK(on_display_closed), nullptr);
#ifdef GDK_WINDOWING_X11
  // Set after GDK has opened the display, so it replaces GDK's handler.
  if (GDK_IS_X11_DISPLAY(display)) XSetIOErrorHandler(on_x_connection_lost);
#endif
}

}  // namespace kelvo_app::shell::gtk
