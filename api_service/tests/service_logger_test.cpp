/*
 * Checks how level names sent by the UI map to filters, and how the installed service logger
 * writes to the unified log: which lines pass, under which subsystem, category and type, and with
 * what text.
 */
#include "entry/service_logger.h"

#include <gtest/gtest.h>

namespace vorn::api {
namespace {

using vorn::log::LevelFilter;

TEST(ServiceLogger, LevelNamesAsTheUiSendsThem) {
  struct Case {
    const char* name;
    LevelFilter level;
  };
  // Names match in any case; anything else, including the empty name, falls back to info.
  const Case cases[] = {{"trace", LevelFilter::kTrace}, {"DEBUG", LevelFilter::kDebug}, {"info", LevelFilter::kInfo},
                        {"WARN", LevelFilter::kWarn},   {"Error", LevelFilter::kError}, {"", LevelFilter::kInfo},
                        {"verbose", LevelFilter::kInfo}, {"warning", LevelFilter::kInfo}, {"off", LevelFilter::kInfo}};
  for (const Case& c : cases) EXPECT_EQ(parse_log_level(c.name), c.level) << c.name;
}

TEST(ServiceLogger, WritesOnlyUpToItsLevelWithTheUnifiedLogTypes) {
  // Resetting first matters because a second install keeps the earlier level; the reset at the end
  // does the same for later tests.
  vorn::log::reset_for_tests();
  vorn::oslog::CaptureSink capture;
  install_service_logger(parse_log_level("error"));
  install_service_logger(parse_log_level("trace"));  // the first level stays
  VLOG_WARN("local-ipc", "not written");
  VLOG_INFO("local-ipc", "not written either");
  VLOG_ERROR("vorn-api", "written {}", 1);
  // The explicit length of 8 keeps the embedded NUL in the string.
  vorn::log::write(vorn::log::Level::kError, "vorn-api", "{}", std::string("with\0nul", 8));
  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].subsystem, "com.dorvex.vpn1");
  EXPECT_EQ(entries[0].category, "api-client");
  EXPECT_EQ(entries[0].type, vorn::oslog::Type::kFault);
  EXPECT_EQ(entries[0].text, "[ERROR] written 1");
  // A NUL would cut the unified log's C string short: it is written as an escape.
  EXPECT_EQ(entries[1].text, "[ERROR] with\\0nul");
  vorn::log::reset_for_tests();
}

}  // namespace
}  // namespace vorn::api
