/*
 * Checks that an absolute XDG_CONFIG_HOME, XDG_DATA_HOME or XDG_CACHE_HOME yields
 * "<value>/vornvpn", and that an unset, empty or relative value yields the default under HOME.
 * ScopedEnv sets each variable for one case and puts the earlier value back afterwards.
 */
#include "vorn/user_dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vorn {
namespace {

// Sets (or, with none, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The earlier value is saved before the change so the destructor can restore it, or unset the
    // variable if there was none.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserDirs, AbsoluteXdgDirectoriesWinElseTheHomeDefaults) {
  struct Case {
    std::optional<std::string> config_home, data_home, cache_home;
    const char* config, *data, *cache;
  };
  const Case cases[] = {
      {"/x/config", "/x/data", "/x/cache", "/x/config/vornvpn", "/x/data/vornvpn", "/x/cache/vornvpn"},
      {std::nullopt, std::nullopt, std::nullopt, "/home/u/.config/vornvpn", "/home/u/.local/share/vornvpn",
       "/home/u/.cache/vornvpn"},
      // A relative value is not a base directory: it would depend on the working directory.
      {"config", "", "cache", "/home/u/.config/vornvpn", "/home/u/.local/share/vornvpn", "/home/u/.cache/vornvpn"},
  };
  // A fixed HOME makes the expected defaults predictable.
  ScopedEnv home("HOME", "/home/u");
  for (const auto& c : cases) {
    // These are created anew in each iteration and undone at its end, so no case sees another's
    // variables.
    ScopedEnv config("XDG_CONFIG_HOME", c.config_home);
    ScopedEnv data("XDG_DATA_HOME", c.data_home);
    ScopedEnv cache("XDG_CACHE_HOME", c.cache_home);
    EXPECT_EQ(user_config_dir(), c.config);
    EXPECT_EQ(user_data_dir(), c.data);
    EXPECT_EQ(user_cache_dir(), c.cache);
  }
}

}  // namespace
}  // namespace vorn
