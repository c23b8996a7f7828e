#pragma once
// A window test of many cases, each with a program of its own, runs as several ctest
// entries, one share of the cases each (tests/CMakeLists.txt), so that no entry comes
// near its time limit on a loaded machine.
#include <cstddef>
#include <cstdio>
#include <string>

namespace kelvo_test {

// The share named by the arguments "--shard I/N" (I from 0): case k when k % N == I.
// Without them, every case.
class Shard {
 public:
  Shard(int argc, char** argv) {
    if (argc < 2) return;
    char rest = 0;
    valid_ = argc == 3 && argv[1] == std::string("--shard") &&
             std::sscanf(argv[2], "%d/%d%c", &index_, &count_, &rest) == 2 && count_ > 0 && index_ >= 0 &&
             index_ < count_;
  }
  // False for arguments that name no share: such a run must fail, not pass with no case.
  bool valid() const { return valid_; }
  bool takes(std::size_t k) const { return valid_ && static_cast<int>(k % static_cast<std::size_t>(count_)) == index_; }

 private:
  bool valid_ = true;
  int index_ = 0, count_ = 1;
};

}  // namespace kelvo_test
