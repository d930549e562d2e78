// Files the engine's tests write for themselves (data files, command input and output), in a
// directory of the test process's own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace brimlet::testing {

// Made on first use, below the test framework's temporary directory, and removed with
// everything in it when the process that made it exits (a forked child leaves it alone).
inline std::filesystem::path scratch_dir() {
  struct Dir {
    std::filesystem::path path;
    pid_t owner = ::getpid();
    Dir() : path(std::filesystem::path(::testing::TempDir()) / ("brimlet-test-" + std::to_string(::getpid()))) {
      std::filesystem::create_directories(path);
    }
    ~Dir() {
      std::error_code ignored;
      if (::getpid() == owner) std::filesystem::remove_all(path, ignored);
    }
  };
  static const Dir dir;
  return dir.path;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace brimlet::testing
