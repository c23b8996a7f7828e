#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace kelvo_app::bridge {

// One value behind a lock of its own, taken for one read or one write only.
template <class T>
class Cell {
 public:
  explicit Cell(T value = T{}) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// The bridge state shared by the dispatch and the running job. Never both locks at once.
struct State {
  // The child the running job waits for.
  std::shared_ptr<Cell<std::optional<std::uint32_t>>> pid =
      std::make_shared<Cell<std::optional<std::uint32_t>>>();
  // A cancel request for the running job.
  std::shared_ptr<Cell<bool>> cancelled = std::make_shared<Cell<bool>>(false);
};

}  // namespace kelvo_app::bridge
