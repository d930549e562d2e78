/*
 * Creates a unique directory under /tmp with mkdtemp, which fills in the trailing X's in place.
 * The destructor removes the whole tree and ignores any error.
 */
#include "vorn/channels/testing/scratch_dir.h"

#include <unistd.h>

#include <stdexcept>
#include <string>

namespace vorn::channels::testing {

ScratchDir::ScratchDir() {
  std::string pattern = "/tmp/vornvpn-test-" + std::to_string(getpid()) + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace vorn::channels::testing
