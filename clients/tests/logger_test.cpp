/*
 * Tests LogCollector through either a scripted log file or a real one in a temporary folder, with
 * the console captured and the clock fixed so every line is predictable. The Logging helper builds
 * the collector from options, points it at its folder, and blocks on the collector's asynchronous
 * answers. FileRecord is shared between the test and the scripted file the collector owns; it
 * counts opens and appends and can be told to fail them. The cases cover line format, console and
 * file output with collection on or off, batched flushes, reopening after a failed write, reading
 * content back, repeated enables, permissions and startup failures.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <mutex>

#include "support/log_capture.h"
#include "support/wait.h"
#include "vorn_vpn_kit/src/utils/log_collector.h"

namespace vorn::ui::test {
namespace {

using Level = LogCollector::Level;
using namespace std::chrono_literals;

// A fixed time with 45 milliseconds, which lines print as .045, so every expected line can be
// written out exactly.
const QDateTime kTime(QDate(2024, 3, 5), QTime(7, 8, 9, 45));

// A log file whose appends are recorded and whose failures are scripted. The collector
// owns it; the test keeps the shared record.
struct FileRecord {
  // The mutex guards every field below, since the test reads and changes them while the collector
  // may be calling the file.
  std::mutex mutex;
  std::vector<QByteArray> appends;  // successful ones
  int append_attempts = 0;
  int opens = 0;
  bool fail_appends = false;
  bool fail_reopen = false;
};

class ScriptedLogFile final : public LogFile {
 public:
  explicit ScriptedLogFile(std::shared_ptr<FileRecord> record) : record_(std::move(record)) {}
  Result<void, QString> open(const QString&) override {
    std::lock_guard lock(record_->mutex);
    // The first open always succeeds. With fail_reopen set, every later open returns reopen
    // refused.
    if (++record_->opens > 1 && record_->fail_reopen) return err(QStringLiteral("reopen refused"));
    return {};
  }
  Result<void, QString> append(const QByteArray& bytes) override {
    std::lock_guard lock(record_->mutex);
    ++record_->append_attempts;
    // A failed append counts as an attempt but its bytes are not kept, so appends holds only what
    // reached the file.
    if (record_->fail_appends) return err(QStringLiteral("disk full"));
    record_->appends.push_back(bytes);
    return {};
  }
  void close() override {}

 private:
  std::shared_ptr<FileRecord> record_;
};

struct Logging {
  // With scripted false no file is passed, and the collector writes its own file under the base
  // folder, at logPath.
  explicit Logging(LoggerSettings settings = {}, bool scripted = true) {
    LogCollector::Options options;
    options.settings = settings;
    if (scripted) options.file = std::make_unique<ScriptedLogFile>(record);
    options.console = [this](const QString& text) { console.append(text); };
    options.clock = [] { return kTime; };
    collector = std::make_unique<LogCollector>(std::move(options));
    collector->setBaseDirectory(dir.path());
  }
  bool enable() {
    // Waits for the callback; a timeout reads as false, the same as a refusal.
    auto on = awaitValue<bool>([&](auto done) { collector->enableCollection(done); });
    return on.value_or(false);
  }
  std::size_t appends() {
    std::lock_guard lock(record->mutex);
    return record->appends.size();
  }
  QByteArray append(std::size_t i) {
    std::lock_guard lock(record->mutex);
    return record->appends.at(i);
  }
  QString content() {
    // A timeout gives a marker text so it cannot be mistaken for empty content.
    return awaitValue<QString>([&](auto done) { collector->readContent(done); }).value_or(QStringLiteral("<none>"));
  }
  QString logPath() const { return dir.path() + QStringLiteral("/logs/vornvpn.log"); }

  QTemporaryDir dir;
  std::shared_ptr<FileRecord> record = std::make_shared<FileRecord>();
  QStringList console;
  // Declared after dir, so the collector is destroyed before its folder is removed.
  std::unique_ptr<LogCollector> collector;
};

TEST(Logger, LineHoldsTimeLevelLayerTagAndMessage) {
  struct Case {
    Level level;
    QString tag;
    QString message;
    QString line;
  };
  const Case cases[] = {
      {Level::info, QStringLiteral("USER"), QStringLiteral("节点已设置"),
       QStringLiteral("2024-03-05 07:08:09.045 [INFO] [App] [USER] 节点已设置")},
      {Level::warn, QString(), QStringLiteral("no tag"), QStringLiteral("2024-03-05 07:08:09.045 [WARN] [App] no tag")},
      {Level::error, QStringLiteral("API"), QString(), QStringLiteral("2024-03-05 07:08:09.045 [ERROR] [App] [API] ")},
  };
  for (const auto& c : cases) {
    // A tag adds its bracketed part after [App]; an empty tag adds nothing. An empty message still
    // leaves the space after the tag.
    EXPECT_EQ(LogCollector::formatLine(kTime, c.level, c.tag, c.message), c.line);
  }
}

TEST(Logger, ConsoleAndFileOutputFollowTheCollectionState) {
  const QString w = QStringLiteral("2024-03-05 07:08:09.045 [WARN] [App] [UI] m");
  const QString e = QStringLiteral("2024-03-05 07:08:09.045 [ERROR] [App] [UI] m");
  const QString i = QStringLiteral("2024-03-05 07:08:09.045 [INFO] [App] [UI] m");
  struct Case {
    const char* name;
    bool collecting;
    Level level;
    std::optional<QString> error;
    std::optional<QString> stack;
    QStringList console;
    QString entry;  // the file entry, empty for none
  };
  // With collection off, only warnings and errors reach the console, without details. With it on,
  // info goes only to the file, and an error's detail and stack trace add console lines and file
  // lines, the file using its own labels. A stack trace with no error detail is printed by
  // neither.
  const Case cases[] = {
      {"info, off", false, Level::info, std::nullopt, std::nullopt, {}, {}},
      {"warning, off", false, Level::warn, std::nullopt, std::nullopt, {w}, {}},
      {"error with details, off", false, Level::error, QStringLiteral("boom"), QStringLiteral("#0 main"), {e}, {}},
      {"info, on", true, Level::info, std::nullopt, std::nullopt, {}, i},
      {"error with details, on", true, Level::error, QStringLiteral("boom"), QStringLiteral("#0 main"),
       {e, QStringLiteral("Error detail: boom"), QStringLiteral("Stack trace:\n#0 main")},
       e + QStringLiteral("\n错误详情: boom\n堆栈信息:\n#0 main")},
      {"error without stack, on", true, Level::error, QStringLiteral("boom"), std::nullopt,
       {e, QStringLiteral("Error detail: boom")}, e + QStringLiteral("\n错误详情: boom")},
      {"stack without error, on", true, Level::error, std::nullopt, QStringLiteral("#0 main"), {e}, e},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logging logging(LoggerSettings{.flush_interval = 20ms});
    if (c.collecting) {
      ASSERT_TRUE(logging.enable());
      ASSERT_TRUE(waitUntil([&] { return logging.appends() == 1; }));  // "Log collection enabled by user"
    }
    // The console is cleared so only lines from the call below are compared.
    logging.console.clear();
    logging.collector->log(c.level, QStringLiteral("m"), QStringLiteral("UI"), c.error, c.stack);
    EXPECT_EQ(logging.console, c.console);
    if (c.entry.isEmpty()) {
      // 60 milliseconds is three flush intervals, after which the count must still be just the
      // enable entry, or nothing.
      spin(60ms);
      EXPECT_EQ(logging.appends(), c.collecting ? 1u : 0u);
    } else {
      ASSERT_TRUE(waitUntil([&] { return logging.appends() == 2; }));
      // Index 1, because the enable entry is append 0; each entry ends with a newline.
      EXPECT_EQ(QString::fromUtf8(logging.append(1)), c.entry + QLatin1Char('\n'));
    }
  }
}

TEST(Logger, WritesAtMostOneHundredEntriesPerFlush) {
  Logging logging(LoggerSettings{.flush_interval = 200ms});
  ASSERT_TRUE(logging.enable());
  ASSERT_TRUE(waitUntil([&] { return logging.appends() == 1; }));
  for (int n = 0; n < 120; ++n) logging.collector->log(Level::info, QStringLiteral("line %1").arg(n));
  ASSERT_TRUE(waitUntil([&] { return logging.appends() == 2; }));
  EXPECT_EQ(logging.append(1).count('\n'), 100);
  EXPECT_TRUE(logging.append(1).contains("line 0\n"));
  EXPECT_TRUE(logging.append(1).endsWith("line 99\n"));
  ASSERT_TRUE(waitUntil([&] { return logging.appends() == 3; }));
  EXPECT_EQ(logging.append(2).count('\n'), 20);
  EXPECT_TRUE(logging.append(2).endsWith("line 119\n"));
}

TEST(Logger, AFailedWriteReopensTheFileOnceAndGivesItUpWhenThatFails) {
  struct Case {
    const char* name;
    bool reopen_fails;
    bool writing_after;
  };
  for (const Case& c : {Case{"reopen works", false, true}, Case{"reopen fails", true, false}}) {
    SCOPED_TRACE(c.name);
    Logging logging(LoggerSettings{.flush_interval = 20ms});
    ASSERT_TRUE(logging.enable());
    ASSERT_TRUE(waitUntil([&] { return logging.appends() == 1; }));
    {
      std::lock_guard lock(logging.record->mutex);
      logging.record->fail_appends = true;
      logging.record->fail_reopen = c.reopen_fails;
    }
    // This entry fails to append, is lost with its batch, and makes the collector reopen the file,
    // raising opens to 2.
    logging.collector->log(Level::error, QStringLiteral("lost with its batch"));
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lock(logging.record->mutex);
      return logging.record->opens == 2;
    }));
    EXPECT_TRUE(waitUntil([&] { return logging.collector->writingToFile() == c.writing_after; }));
    {
      std::lock_guard lock(logging.record->mutex);
      logging.record->fail_appends = false;
    }
    logging.console.clear();
    logging.collector->log(Level::error, QStringLiteral("after"));
    EXPECT_EQ(logging.console.size(), 1);  // the console keeps working either way
    spin(100ms);
    std::lock_guard lock(logging.record->mutex);
    EXPECT_EQ(logging.record->opens, 2);
    // opens stays at 2, so the collector reopens only once and, if that fails, stops writing. With
    // a working reopen, the after entry is the second stored append; otherwise only the enable
    // entry is stored.
    EXPECT_EQ(logging.record->appends.size(), c.writing_after ? 2u : 1u);
  }
}

TEST(Logger, ContentWithoutAFileIsEmpty) {
  Logging logging;
  // A collector that was never enabled has no file to read.
  EXPECT_EQ(logging.content(), QString());
  Logging failing(LoggerSettings{.flush_interval = 20ms});
  {
    std::lock_guard lock(failing.record->mutex);
    failing.record->fail_appends = true;
    failing.record->fail_reopen = true;
  }
  // Enabling still answers true because the first open succeeds. The failing append and the
  // refused reopen then end file writing.
  ASSERT_TRUE(failing.enable());
  ASSERT_TRUE(waitUntil([&] { return !failing.collector->writingToFile(); }));
  EXPECT_EQ(failing.content(), QString());
}

TEST(Logger, ContentOfALargeFileIsItsTailFromALineStart) {
  Logging logging(LoggerSettings{}, /*scripted=*/false);
  ASSERT_TRUE(QDir().mkpath(logging.dir.path() + QStringLiteral("/logs")));
  {
    QFile file(logging.logPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray chunk;
    // Lines numbered 1000 and up take 65 bytes or more, so 327,680 lines pass 20 MiB. The text is
    // written in chunks of about 1 MiB.
    for (int n = 0; n < 20 * 1024 * 1024 / 64; ++n) {
      chunk += QStringLiteral("%1 第 %2 行：").arg(n, 8, 10, QLatin1Char('0')).arg(n).toUtf8();
      chunk += QByteArray(40, 'x') + '\n';
      if (chunk.size() > (1 << 20)) {
        file.write(chunk);
        chunk.clear();
      }
    }
    file.write(chunk);
  }
  // Enabling adds the enable entry to the end of the existing file.
  ASSERT_TRUE(logging.enable());
  const QString content = logging.content();
  const qint64 size = QFileInfo(logging.logPath()).size();
  ASSERT_GT(size, 20 * 1024 * 1024);
  const QByteArray bytes = content.toUtf8();
  EXPECT_LE(bytes.size(), 8 * 1024 * 1024);
  const qsizetype first_break = bytes.indexOf('\n');
  const QByteArray tail = bytes.mid(first_break + 1);
  // The first line states how many bytes were left out, which is the file size minus the tail
  // returned.
  EXPECT_EQ(QString::fromUtf8(bytes.left(first_break)),
            QStringLiteral("[日志过长，已省略前 %1 字节]").arg(size - tail.size()));
  // The tail starts at a line start, so it falls a little under 8 MiB, here by less than 256
  // bytes.
  EXPECT_GT(tail.size(), 8 * 1024 * 1024 - 256);
  // The tail starts with a whole line (eight digits, then its text) and ends with the
  // last line written.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{8} 第 \\d+ 行：x+\n")).match(QString::fromUtf8(tail.left(100))).hasMatch());
  EXPECT_TRUE(tail.endsWith("[DIAG] Log collection enabled by user\n"));
}

TEST(Logger, ContentOfASmallFileIsWhole) {
  Logging logging(LoggerSettings{}, /*scripted=*/false);
  ASSERT_TRUE(logging.enable());
  logging.collector->log(Level::warn, QStringLiteral("少量内容"), QStringLiteral("DIAG"));
  // A small file is returned whole, with the enable entry first.
  EXPECT_EQ(logging.content(),
            QStringLiteral("2024-03-05 07:08:09.045 [INFO] [App] [DIAG] Log collection enabled by user\n"
                           "2024-03-05 07:08:09.045 [WARN] [App] [DIAG] 少量内容\n"));
}

TEST(Logger, TwoEnablesYieldTrueAndStartOneTimer) {
  Logging logging;
  std::vector<bool> answers;
  // Two enables made without waiting between them must both answer true.
  logging.collector->enableCollection([&](bool on) { answers.push_back(on); });
  logging.collector->enableCollection([&](bool on) { answers.push_back(on); });
  ASSERT_TRUE(waitUntil([&] { return answers.size() == 2; }));
  EXPECT_TRUE(logging.enable());
  EXPECT_EQ(answers, (std::vector<bool>{true, true}));
  // Across three enables, the flush timer starts once and the file is opened once.
  EXPECT_EQ(logging.collector->flushTimerStarts(), 1);
  std::lock_guard lock(logging.record->mutex);
  EXPECT_EQ(logging.record->opens, 1);
}

TEST(Logger, CreatesThePrivateLogsDirectoryAndAppendsAcrossRuns) {
  QTemporaryDir base;
  for (const QString& word : {QStringLiteral("first run"), QStringLiteral("second run")}) {
    Logging logging(LoggerSettings{}, /*scripted=*/false);
    // Overrides the helper's own folder so both runs share one base folder.
    logging.collector->setBaseDirectory(base.path());
    ASSERT_TRUE(logging.enable());
    logging.collector->log(Level::error, word);
    ASSERT_TRUE(logging.content().contains(word));
  }
  QFile file(base.path() + QStringLiteral("/logs/vornvpn.log"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString all = QString::fromUtf8(file.readAll());
  // The first run's line comes before the second's, so the file is appended to and not replaced.
  EXPECT_LT(all.indexOf(QStringLiteral("first run")), all.indexOf(QStringLiteral("second run")));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(base.path() + QStringLiteral("/logs")).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(QFile::encodeName(file.fileName()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Logger, AFileThatCannotBeOpenedLeavesCollectionOff) {
  struct Case {
    const char* name;
    const char* blocker;  // a regular file where the logger needs a directory, or a directory where it needs the file
    const char* console_prefix;
  };
  const Case cases[] = {
      {"logs directory", "logs", "Logger init error: "},
      {"log file", "logs/vornvpn.log/", "Log file write failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logging logging(LoggerSettings{}, /*scripted=*/false);
    const QString blocker = logging.dir.path() + QLatin1Char('/') + QLatin1String(c.blocker);
    // A trailing slash marks a blocker made as a folder; otherwise an empty regular file is
    // created.
    if (blocker.endsWith(QLatin1Char('/'))) {
      ASSERT_TRUE(QDir().mkpath(blocker));
    } else {
      QFile f(blocker);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Enabling fails and leaves collection off, with a single console line whose prefix tells
    // which step failed.
    EXPECT_FALSE(logging.enable());
    EXPECT_FALSE(logging.collector->collecting());
    ASSERT_EQ(logging.console.size(), 1);
    EXPECT_TRUE(logging.console[0].startsWith(QLatin1String(c.console_prefix))) << logging.console[0].toStdString();
    logging.console.clear();
    // Info lines never reach the console, and nothing else is printed after the failed enable.
    logging.collector->log(Level::info, QStringLiteral("still off"));
    EXPECT_TRUE(logging.console.isEmpty());
  }
}

}  // namespace
}  // namespace vorn::ui::test
