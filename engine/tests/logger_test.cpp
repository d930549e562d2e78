/*
 * Checks the engine logger installed by setup_logger: nothing is written before setup, each level
 * gets a text tag and an OS log type, entries below the filter are dropped, NUL and line feed
 * become escapes, and only the first setup takes effect. The fixture's capture sink records every
 * entry that reaches the OS log.
 */
#include "brimlet/logger.h"

#include <gtest/gtest.h>

#include <string>

namespace brimlet {
namespace {

using vorn::log::Level;
using vorn::log::LevelFilter;
using vorn::oslog::Type;

class EngineLogger : public ::testing::Test {
 protected:
  // Resetting the global logging state after each test means every test starts with no logger
  // installed.
  void TearDown() override { vorn::log::reset_for_tests(); }
  vorn::oslog::CaptureSink capture;
};

TEST_F(EngineLogger, NothingIsLoggedBeforeSetup) {
  VLOG_ERROR("brimlet::ffi", "[FFI] brimlet_set_fastest_mode: {}", true);
  EXPECT_TRUE(capture.entries().empty());
}

TEST_F(EngineLogger, WritesLevelTagAndMessageWithMappedType) {
  ASSERT_TRUE(setup_logger(LevelFilter::kTrace));
  struct Case {
    Level level;
    Type type;
    const char* text;
  } cases[] = {
      {Level::kError, Type::kFault, "[ERROR] e"}, {Level::kWarn, Type::kError, "[WARN] w"},
      {Level::kInfo, Type::kDefault, "[INFO] i"}, {Level::kDebug, Type::kInfo, "[DEBUG] d"},
      {Level::kTrace, Type::kDebug, "[TRACE] t"},
  };
  for (const auto& c : cases) {
    capture.clear();
    // The message is the lowercased first letter of the level's name, so kWarn writes "w" and
    // expects "[WARN] w".
    std::string msg(1, static_cast<char>(std::tolower(vorn::log::level_name(c.level)[0])));
    vorn::log::write(c.level, "brimlet::target", "{}", msg);
    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].subsystem, "com.dorvex.vpn1");
    EXPECT_EQ(entries[0].category, "brimlet");
    EXPECT_EQ(entries[0].type, c.type);
    EXPECT_EQ(entries[0].text, c.text);
  }
}

TEST_F(EngineLogger, FiltersBelowItsLevel) {
  ASSERT_TRUE(setup_logger(LevelFilter::kInfo));
  VLOG_DEBUG("t", "hidden");
  VLOG_INFO("t", "shown {}", 1);
  EXPECT_EQ(capture.texts(), std::vector<std::string>{"[INFO] shown 1"});
}

// A NUL would cut the unified log's C string short: it is written as an escape instead of
// losing the entry.
TEST_F(EngineLogger, WritesNulAndLineFeedsAsEscapes) {
  ASSERT_TRUE(setup_logger(LevelFilter::kInfo));
  // The explicit length 5 keeps the embedded NUL, where the const char* constructor would stop at
  // it.
  VLOG_INFO("t", "{}", std::string("a\0b\nc", 5));
  EXPECT_EQ(capture.texts(), std::vector<std::string>{"[INFO] a\\0b\\nc"});
}

TEST_F(EngineLogger, SecondSetupFailsAndKeepsTheFirstFilter) {
  ASSERT_TRUE(setup_logger(LevelFilter::kWarn));
  // The second setup fails and the first filter stays, so an info line is still hidden.
  auto again = setup_logger(LevelFilter::kTrace);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "Apple 日志初始化失败: attempted to set a logger after the logging system was already "
            "initialized");
  VLOG_INFO("t", "hidden");
  EXPECT_TRUE(capture.entries().empty());
}

}  // namespace
}  // namespace brimlet
