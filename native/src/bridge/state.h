#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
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

class WorkFolder;
class JobPage;

using PidCell = std::shared_ptr<Cell<std::optional<std::uint32_t>>>;

// What the running job has on disk and runs, for the program's end to settle when the job
// cannot. The lock is held around every tool start (start_tool) and around deciding what
// becomes of the converter's file, so the program's end either finds a tool's process id or
// keeps it from starting, and never removes a file the job is moving into place.
// Lock order: a cell may be read or written while this lock is held, never the reverse (a
// cell's lock is innermost: it is held for one read or write and nothing else is taken then).
struct JobFiles {
  std::mutex lock;
  bool program_ending = false;  // no tool starts and no work folder is made any more
  std::optional<std::filesystem::path> conversion;  // the file the converter writes
  std::shared_ptr<WorkFolder> work;
};

// The bridge state shared by the dispatch and the running job. Never both cell locks at once.
struct State {
  // The child the running job waits for.
  PidCell pid = std::make_shared<Cell<std::optional<std::uint32_t>>>();
  // A cancel request for the running job.
  std::shared_ptr<Cell<bool>> cancelled = std::make_shared<Cell<bool>>(false);
  std::shared_ptr<JobFiles> files = std::make_shared<JobFiles>();
  // A job or a set-up runs: taken by the dispatch, given back when its thread ends, so two
  // never share the cells above or the tools.
  std::shared_ptr<std::atomic<bool>> job_running = std::make_shared<std::atomic<bool>>(false);
  // The page the running job or set-up reports to (the latest one started; UI thread sets it).
  std::shared_ptr<Cell<std::shared_ptr<JobPage>>> job_page = std::make_shared<Cell<std::shared_ptr<JobPage>>>();
};

// Held in the body of a job's or set-up's thread: gives the running mark back as it ends.
class JobRunningMark {
 public:
  explicit JobRunningMark(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  JobRunningMark(const JobRunningMark&) = delete;
  JobRunningMark& operator=(const JobRunningMark&) = delete;
  ~JobRunningMark() {
    if (flag_) flag_->store(false);
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace kelvo_app::bridge
