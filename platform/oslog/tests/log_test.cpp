/*
 * Tests the logging facade and the macros built on it. One logger can be installed once. Messages
 * under the max level are dropped before their arguments are formatted. Control characters in
 * formatted text are escaped before any logger sees them. Each test installs its own logger, and
 * TearDown resets the global state afterwards.
 */
#include "vorn/oslog/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::log {
namespace {

// Stores each record as "LEVEL target message" in a vector that the test owns. enabled always
// returns true, so any filtering seen in these tests comes from the facade's max level.
struct Recording : Logger {
  std::vector<std::string>* lines;
  explicit Recording(std::vector<std::string>* l) : lines(l) {}
  bool enabled(Level, std::string_view) const override { return true; }
  void log(const Record& r) override {
    lines->push_back(std::string(level_name(r.level)) + " " + std::string(r.target) + " " +
                     std::string(r.message));
  }
  void flush() override {}
};

// Each call to to_string bumps the caller's counter, so a counter still at 0 shows that the
// argument was never formatted.
struct Counted {
  int* formatted;
  std::string to_string() const {
    ++*formatted;
    return "x";
  }
};

class LogFacade : public ::testing::Test {
 protected:
  // Without this reset the logger installed by one test would stay in place, and set_logger would
  // fail in every later test.
  void TearDown() override { reset_for_tests(); }
};

TEST_F(LogFacade, NothingIsFormattedBeforeALoggerIsInstalled) {
  int formatted = 0;
  // No logger is installed yet, so the facade returns before it formats anything.
  VLOG_ERROR("t", "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
}

TEST_F(LogFacade, FiltersByMaxLevelBeforeFormatting) {
  std::vector<std::string> lines;
  ASSERT_TRUE(set_logger(std::make_unique<Recording>(&lines)));
  set_max_level(LevelFilter::kInfo);
  int formatted = 0;
  VLOG_DEBUG("t", "{}", Counted{&formatted});
  VLOG_INFO("dns", "{} servers", 2);
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(lines, std::vector<std::string>{"INFO dns 2 servers"});
}

TEST_F(LogFacade, SecondLoggerIsRefused) {
  std::vector<std::string> lines;
  ASSERT_TRUE(set_logger(std::make_unique<Recording>(&lines)));
  // The first logger stays installed; the second call only returns an error.
  auto again = set_logger(std::make_unique<Recording>(&lines));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "attempted to set a logger after the logging system was already initialized");
}

// A name a client chose cannot start a line of its own in any logger behind the facade.
TEST_F(LogFacade, EscapesControlCharactersBeforeTheLogger) {
  std::vector<std::string> lines;
  ASSERT_TRUE(set_logger(std::make_unique<Recording>(&lines)));
  set_max_level(LevelFilter::kInfo);
  // The explicit length of 19 keeps the trailing NUL, which the constructor that takes only a
  // pointer would drop. It is 4 for "evil", 1 for the newline, 13 for "[INFO] forged" and 1 for
  // the NUL.
  VLOG_INFO("socks", "to {}", std::string("evil\n[INFO] forged\0", 19));
  EXPECT_EQ(lines, std::vector<std::string>{"INFO socks to evil\\n[INFO] forged\\0"});
}

}  // namespace
}  // namespace vorn::log
