// A private directory for one test, named with the process id so that parallel runs from
// other checkouts never meet, and removed with its contents at the end.
#pragma once

#include <filesystem>

namespace vorn::channels::testing {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vorn::channels::testing
