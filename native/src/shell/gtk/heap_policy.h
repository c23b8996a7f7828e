#pragma once
// Where the UI process's freed memory goes. Painting allocates and frees window-sized
// buffers every frame (8 MiB each at 1920x1080). From mappings of their own, every frame
// faulted them in again (some 7,900 page faults and twice the UI thread's CPU per frame
// while lines arrived). So buffers up to a 4K window come from the heap, where the next
// frame finds their pages. What the heap keeps free goes back once no window has painted
// for a second, so a burst of lines does not leave the process larger; a fixed threshold
// also keeps glibc's trim threshold small, which returns the heaps' free ends, also those
// of other threads' heaps that the trim cannot reach.
#include <gtk/gtk.h>

#include <cstddef>

namespace kelvo_app::shell::gtk {

struct HeapPolicy {
  // Blocks from this size on get mappings of their own; 0 leaves glibc's adaptive
  // threshold, which follows the largest freed mapping and sets the trim threshold to twice it.
  std::size_t mmap_threshold = 32 * 1024 * 1024;
  // Free memory at a heap's end beyond this goes back as it is freed; 0 leaves glibc's.
  // Taken only with a fixed mmap threshold (setting it fixes that threshold too).
  std::size_t trim_threshold = 0;
  bool trim_when_still = true;
};

// Replaces the policy before the shell is built; benchmarks compare policies.
void set_heap_policy(const HeapPolicy& policy);
// Sets the allocator up as the policy says, before the first window.
void apply_heap_policy();
// Trims the heap once this window and every other have not painted for a second.
void trim_heap_when_still(GtkWindow* window);

}  // namespace kelvo_app::shell::gtk
