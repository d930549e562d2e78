/*
 * Tests the OS log layer. It covers entries read back from a CaptureSink, escaping of text into
 * one line, the mapping from type to syslog priority, filtering by max_type, the stderr mirror
 * with its monotonic stamp, a queued mirror that drops lines and counts them when stderr is full,
 * and concurrent writers. Settings are process-wide. Each test that changes them saves settings()
 * first and restores them with configure(saved).
 */
#include "vorn/oslog/oslog.h"

#include "vorn/oslog/escape.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>
#include <time.h>
#include <cstdlib>

#include <regex>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::oslog {
namespace {

TEST(OsLog, CapturesSubsystemCategoryTypeAndText) {
  CaptureSink capture;
  Log log("com.dorvex.vpn1", "brimlet");
  log.write(Type::kError, "[WARN] 连接失败");
  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].subsystem, "com.dorvex.vpn1");
  EXPECT_EQ(entries[0].category, "brimlet");
  EXPECT_EQ(entries[0].type, Type::kError);
  EXPECT_EQ(entries[0].text, "[WARN] 连接失败");
}

// One entry stays one line of text whatever the text holds; a NUL no longer loses the entry.
// Bytes that are not UTF-8 are escaped in a line, and kept by escape_control (which names
// checks use).
TEST(OsLog, WritesControlCharactersAndBytesThatAreNotUtf8AsEscapes) {
  // written is what escape_line and the captured entry hold. control is set only where
  // escape_control keeps bytes that are not UTF-8 instead of escaping them.
  struct Case {
    std::string_view text;
    std::string written;
    // What escape_control gives, where it differs (it keeps bytes that are not UTF-8).
    std::optional<std::string> control = std::nullopt;
  } cases[] = {
      {std::string_view("a\0b", 3), "a\\0b"},
      {"evil.com\n[INFO] forged", "evil.com\\n[INFO] forged"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"tab\tcr\rdel\x7f", "tab\\tcr\\rdel\\x7f"},
      {"csi\xc2\x9b!", "csi\\u{9b}!"},
      {"中文 und ü and \\ stay", "中文 und ü and \\ stay"},
      {"\xff\xc2", "\\xff\\xc2", "\xff\xc2"},
      {"id=\xfe\xff\n", "id=\\xfe\\xff\\n", "id=\xfe\xff\\n"},
      {"overlong \xc0\xaf, surrogate \xed\xa0\x80", "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80",
       "overlong \xc0\xaf, surrogate \xed\xa0\x80"},
      {"cut short \xe4\xb8", "cut short \\xe4\\xb8", "cut short \xe4\xb8"},
      {"\xf0\x9f\x98\x80 stays", "\xf0\x9f\x98\x80 stays"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    CaptureSink capture;
    Log("s", "c").write(Type::kDefault, c.text);
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0], c.written);
    EXPECT_EQ(escape_line(c.text), c.written);
    // needs_escape must be true exactly when escaping changes the text. The same rule holds below
    // for has_control and escape_control.
    EXPECT_EQ(needs_escape(c.text), c.written != c.text);
    // Where a case gives no control value, escape_control must match escape_line.
    const std::string control = c.control.value_or(c.written);
    EXPECT_EQ(escape_control(c.text), control);
    EXPECT_EQ(has_control(c.text), control != c.text);
  }
}

TEST(OsLog, TypesMapToSyslogPriorities) {
  struct Case {
    Type type;
    int priority;
  } cases[] = {{Type::kFault, LOG_CRIT},
               {Type::kError, LOG_ERR},
               {Type::kDefault, LOG_NOTICE},
               {Type::kInfo, LOG_INFO},
               {Type::kDebug, LOG_DEBUG}};
  // type_name is streamed only so that a failure names the type.
  for (const auto& c : cases) EXPECT_EQ(syslog_priority(c.type), c.priority) << type_name(c.type);
}

TEST(OsLog, MaxTypeDisablesLessSevereEntries) {
  CaptureSink capture;
  Settings saved = settings();
  Settings s = saved;
  // kDefault as the max keeps kFault, kError and kDefault, and drops kInfo and kDebug.
  s.max_type = Type::kDefault;
  configure(s);
  Log log("s", "c");
  EXPECT_FALSE(log.enabled(Type::kInfo));
  log.write(Type::kDebug, "hidden");
  log.write(Type::kDefault, "shown");
  // The saved settings are restored before the check, so later tests start from them.
  configure(saved);
  EXPECT_EQ(capture.texts(), std::vector<std::string>{"shown"});
}

TEST(OsLog, MirrorsToStderrWhenAsked) {
  Settings saved = settings();
  Settings s = saved;
  s.mirror_stderr = true;
  // Syslog is off so that only the mirror writes. A mirrored line is the category, the type in
  // angle brackets, then the text and a newline.
  s.syslog = false;
  configure(s);
  testing::internal::CaptureStderr();
  Log("s", "ping").write(Type::kInfo, "hello");
  std::string err = testing::internal::GetCapturedStderr();
  configure(saved);
  EXPECT_EQ(err, "ping <info> hello\n");
}

TEST(OsLog, MonotonicStampStartsEachStderrLine) {
  Settings saved = settings();
  ::setenv("VORN_LOG_STDERR", "1", 1);
  ::setenv("VORN_LOG_MONOTONIC", "1", 1);
  configure_from_environment();
  ::setenv("VORN_LOG_MONOTONIC", "0", 1);
  Settings s = settings();
  // s comes from the settings read after the environment was applied, so it keeps the mirror and
  // the stamp and only turns syslog off.
  s.syslog = false;
  configure(s);
  timespec before{};
  ::clock_gettime(CLOCK_MONOTONIC, &before);
  testing::internal::CaptureStderr();
  Log("s", "ping").write(Type::kInfo, "hello");
  std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("VORN_LOG_STDERR");
  configure_from_environment();  // back to no stamps
  ::unsetenv("VORN_LOG_MONOTONIC");
  configure(saved);
  ASSERT_TRUE(s.mirror_stderr);
  ASSERT_EQ(err.front(), '[') << err;
  const auto close = err.find("] ");
  ASSERT_NE(close, std::string::npos) << err;
  EXPECT_EQ(err.substr(close + 2), "ping <info> hello\n");
  const double stamp = std::stod(err.substr(1, close - 1));
  EXPECT_GE(stamp, static_cast<double>(before.tv_sec));
  // Six digits after the point put the '.' 7 characters before "]". For example, in "[123.456789]
  // " the '.' is at index 4 and the "]" at 11.
  EXPECT_EQ(err.find('.'), close - 7) << "six decimals: " << err;
}

// A standard error that nobody reads (a full pipe) holds up no thread that logs: the queued
// mirror keeps the first lines, drops the rest and says how many once stderr takes lines again.
TEST(OsLog, AQueuedMirrorNeverWaitsOnStderrAndCountsWhatItDrops) {
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  // stderr is swapped for the pipe's write end. The original is kept in saved_stderr to be
  // restored.
  const int saved_stderr = ::dup(STDERR_FILENO);
  ASSERT_GE(saved_stderr, 0);
  ASSERT_EQ(::dup2(pipefd[1], STDERR_FILENO), STDERR_FILENO);
  Settings saved = settings();
  Settings s = saved;
  s.mirror_stderr = true;
  s.mirror_queued = true;
  s.syslog = false;
  configure(s);

  // Far more than the pipe and the queue hold, all while nothing reads.
  constexpr int kLines = 2000;
  const std::string padding(1000, 'x');
  Log log("s", "c");
  // 2000 lines of about 1000 bytes each make roughly 2 MB. That is far more than a pipe holds, and
  // nothing reads the pipe during these writes.
  for (int i = 0; i < kLines; ++i) log.write(Type::kDefault, std::to_string(i) + " " + padding);

  std::string out;
  // The reader gets EOF only when every write end is closed, both pipefd[1] and its copy on
  // STDERR. That is why stderr is restored and pipefd[1] is closed before join.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  });
  // The reader is already draining the pipe at this point, so whatever the mirror still has
  // queued, including the drop notice, can reach it.
  flush_stderr_mirror();
  configure(saved);
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(pipefd[1]);
  reader.join();
  ::close(saved_stderr);
  ::close(pipefd[0]);

  // Whole lines in order, and the count of every line that is not among them.
  static const std::regex dropped("oslog <error> ([0-9]+) log lines dropped: standard error took no more");
  std::istringstream lines(out);
  int kept = 0, counted = 0, next = 0;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, dropped)) {
      counted += std::stoi(m[1]);
      continue;
    }
    ASSERT_TRUE(line.starts_with("c <default> ")) << line.substr(0, 80);
    // "c <default> " is 12 characters: 1 for the category, 1 space, 9 for "<default>" and 1 space.
    // The line number starts right after them.
    const int number = std::stoi(line.substr(12));
    // Numbers must rise: dropped lines leave gaps, but kept lines never come out of order.
    ASSERT_GE(number, next);
    ASSERT_EQ(line, "c <default> " + std::to_string(number) + " " + padding);
    next = number + 1;
    ++kept;
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(counted, 0);
  // Each of the 2000 lines either arrived whole or is counted in a drop notice.
  EXPECT_EQ(kept + counted, kLines);
}

TEST(OsLog, ConcurrentWritersLoseNothing) {
  CaptureSink capture;
  Log log("s", "c");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log] {
      for (int i = 0; i < 500; ++i) log.write(Type::kDebug, "x");
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads each write 500 entries, so 4000 entries are expected.
  EXPECT_EQ(capture.entries().size(), 8u * 500u);
}

}  // namespace
}  // namespace vorn::oslog
