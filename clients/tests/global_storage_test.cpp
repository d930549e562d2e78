/*
 * Tests GlobalStorage against real files in a temporary folder. The fixture supplies the store
 * folder and the paths of its main file and backup, writes and reads raw bytes there, and opens a
 * store with init on that folder. Each test prepares files, opens a store, then checks two things:
 * what the store reads back and what it left on disk. The tests cover recovery from damaged files,
 * type-checked reads, delayed saving with a completion callback, file permissions, failed saves
 * and failed opening.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "support/log_capture.h"
#include "support/wait.h"
#include "vorn_vpn_kit/src/utils/global_storage.h"

namespace vorn::ui::test {
namespace {

// Each test gets its own temporary folder through scratch, so files from one test never reach
// another. The store folder under it exists only once a test or init creates it.
class StorageTest : public ::testing::Test {
 protected:
  QString dir() const { return scratch.path() + QStringLiteral("/VornVPN"); }
  QString gs() const { return dir() + QStringLiteral("/VornVPNMain.gs"); }
  QString bak() const { return dir() + QStringLiteral("/VornVPNMain.bak"); }

  static void put(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  // A file that cannot be opened reads as a marker text rather than as empty bytes, so a missing
  // file never equals an empty one in a byte comparison.
  static QByteArray get(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  // QJsonDocument gives an empty object for bytes that are not a JSON object, so these comparisons
  // ignore formatting and key order but not content.
  static QJsonObject object(const QByteArray& bytes) { return QJsonDocument::fromJson(bytes).object(); }

  // EXPECT is used rather than ASSERT because gtest's fatal assertions need a void function. The
  // store is returned either way, and on failure the error's log line is printed.
  std::unique_ptr<GlobalStorage> open() {
    auto storage = std::make_unique<GlobalStorage>();
    auto opened = storage->init(dir());
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().log.toStdString());
    return storage;
  }

  LogCapture log;
  QTemporaryDir scratch;
};

TEST_F(StorageTest, OpeningRecoversFromTheBackupOrStartsEmpty) {
  const QByteArray intact = R"({"group_by_regions":true,"satisfaction_status":2})";
  struct Case {
    const char* name;
    std::optional<QByteArray> main;
    std::optional<QByteArray> backup;
    std::optional<bool> group_by_regions;  // what the store holds afterwards
    bool rewritten;                        // both files now hold the content
  };
  // Each case gives the main and backup bytes, or no file, before opening. A main file cut off
  // mid-key with an intact backup opens holding group_by_regions true, with both files rewritten
  // to the backup's object. An empty main file opens empty even beside an intact backup. An intact
  // main file is kept byte for byte although its backup is damaged.
  const Case cases[] = {
      {"first start", std::nullopt, std::nullopt, std::nullopt, true},
      {"empty main file", QByteArray(), intact, std::nullopt, true},
      {"damaged main file, intact backup", QByteArray("{\"group_by_re"), intact, true, true},
      {"damaged main file, backup padded with white space", QByteArray("garbage"), "\n  " + intact + "  \n", true,
       true},
      {"main file holds no object", QByteArray("[1,2]"), intact, true, true},
      {"both damaged", QByteArray("{"), QByteArray("}"), std::nullopt, true},
      {"damaged main file, no backup", QByteArray("{"), std::nullopt, std::nullopt, true},
      {"intact main file", intact, QByteArray("{"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing and recreating the folder for each case stops files from an earlier case, including
    // those the store saved itself, from standing in for this case's setup.
    QDir(dir()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(dir()));
    if (c.main) put(gs(), *c.main);
    if (c.backup) put(bak(), *c.backup);
    auto storage = open();
    EXPECT_EQ(storage->readBool(QStringLiteral("group_by_regions")), c.group_by_regions);
    // satisfaction_status exists only in the intact content, so it is present exactly when that
    // content was loaded.
    EXPECT_EQ(storage->hasData(QStringLiteral("satisfaction_status")), c.group_by_regions.has_value());
    if (c.rewritten) {
      const QJsonObject expected = c.group_by_regions ? object(intact) : QJsonObject();
      EXPECT_EQ(object(get(gs())), expected);
      EXPECT_EQ(object(get(bak())), expected);
    } else {
      // A kept main file is compared as raw bytes, which shows the store did not rewrite it at
      // all.
      EXPECT_EQ(get(gs()), *c.main);
    }
  }
}

TEST_F(StorageTest, ValuesOfAnotherTypeReadAsAbsent) {
  ASSERT_TRUE(QDir().mkpath(dir()));
  // Each key except n and mixed holds a type other than the one read below. one is the number 1,
  // not a bool; 1.5 is not whole; 1e300 is beyond int range; true is neither int nor string; a
  // lone string is not a list.
  put(gs(), R"({"b":"yes","i":1.5,"big":1e300,"s":true,"l":"A","mixed":["A",1,"B",null,{"x":1}],"n":7,"one":1})");
  auto storage = open();
  EXPECT_EQ(storage->readBool(QStringLiteral("b")), std::nullopt);
  EXPECT_EQ(storage->readBool(QStringLiteral("one")), std::nullopt);
  EXPECT_EQ(storage->readInt(QStringLiteral("i")), std::nullopt);
  EXPECT_EQ(storage->readInt(QStringLiteral("big")), std::nullopt);
  EXPECT_EQ(storage->readInt(QStringLiteral("s")), std::nullopt);
  EXPECT_EQ(storage->readInt(QStringLiteral("n")), 7);
  EXPECT_EQ(storage->readString(QStringLiteral("s")), std::nullopt);
  EXPECT_EQ(storage->readStringList(QStringLiteral("l")), std::nullopt);
  // A list with mixed element types keeps only its strings, in order, rather than reading as
  // absent.
  EXPECT_EQ(storage->readStringList(QStringLiteral("mixed")), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
  EXPECT_EQ(storage->readStringList(QStringLiteral("absent")), std::nullopt);
}

TEST_F(StorageTest, AWriteIsReadAtOnceSavedSoonAfterAndRestoredAtTheNextStart) {
  auto storage = open();
  std::vector<bool> saved;
  // write returns at once with whether it was accepted. The callback runs later, once per write,
  // and reports whether saving to disk worked.
  auto done = [&](Result<void, QString> r) { saved.push_back(r.has_value()); };
  ASSERT_TRUE(storage->write(QStringLiteral("group_by_regions"), true, done).has_value());
  ASSERT_TRUE(storage->write(QStringLiteral("log_collection_enabled"), true, done).has_value());
  EXPECT_EQ(storage->readBool(QStringLiteral("group_by_regions")), true);
  EXPECT_EQ(object(get(gs())), QJsonObject());  // nothing saved within the step
  // waitUntil runs the event loop until both saves have reported, so the files can be checked
  // afterwards.
  ASSERT_TRUE(waitUntil([&] { return saved.size() == 2; }));
  EXPECT_EQ(saved, (std::vector<bool>{true, true}));
  const QJsonObject both{{QStringLiteral("group_by_regions"), true}, {QStringLiteral("log_collection_enabled"), true}};
  EXPECT_EQ(object(get(gs())), both);
  EXPECT_EQ(object(get(bak())), both);
  // After saving, no file named after the main file plus .tmp remains.
  EXPECT_FALSE(QFile::exists(gs() + QStringLiteral(".tmp")));

  storage.reset();
  auto again = open();
  EXPECT_EQ(again->readBool(QStringLiteral("group_by_regions")), true);
}

TEST_F(StorageTest, FilesAreOnlyTheUsersOwn) {
  auto storage = open();
  (void)storage->write(QStringLiteral("k"), 1);
  storage->sync();
  for (const auto& [path, mode] : {std::pair{dir(), 0700u}, std::pair{gs(), 0600u}, std::pair{bak(), 0600u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // Masking with 0777 drops the file-type bits and keeps the permission bits: the folder must be
    // 0700 and each file 0600.
    EXPECT_EQ(st.st_mode & 0777, mode) << path.toStdString();
  }
}

TEST_F(StorageTest, AFailedSaveReachesTheWriterAndTheLog) {
  auto storage = open();
  // Putting a regular file where the folder was, after opening, makes the next save fail while the
  // store stays open.
  ASSERT_TRUE(QDir(dir()).removeRecursively());
  put(dir(), "a file where the directory was");
  std::optional<Result<void, QString>> saved;
  (void)storage->write(QStringLiteral("k"), 1, [&](Result<void, QString> r) { saved = r; });
  ASSERT_TRUE(waitUntil([&] { return saved.has_value(); }));
  EXPECT_FALSE(saved->has_value());
  EXPECT_TRUE(log.has(QStringLiteral("保存设置失败")));
  EXPECT_EQ(storage->readInt(QStringLiteral("k")), 1);  // memory keeps the value
}

// Opening fails on reading the store, or on saving a new one: the reason says which, and why.
TEST_F(StorageTest, AStoreThatCannotBeOpenedSaysWhetherReadingOrSavingFailed) {
  struct Case {
    const char* name;
    QString inTheWay;  // a folder where this file would be
    QString key;
    QString log;
  };
  // A folder at the main file's path makes reading fail. A folder at the backup's path leaves
  // nothing to read, as on a first start, and then saving the new store fails. Either way the log
  // names the path and the system's reason, and the error carries a file-error cause.
  const Case cases[] = {
      {"the store is a folder", gs(), QStringLiteral("startup_settingsUnreadable"),
       QStringLiteral("cannot read the settings: %1: Is a directory").arg(gs())},
      {"the backup is a folder", bak(), QStringLiteral("startup_settingsUnsaved"),
       QStringLiteral("cannot save the settings: %1: Is a directory").arg(bak())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(dir()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(c.inTheWay));
    GlobalStorage storage;
    auto opened = storage.init(dir());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().key, c.key);
    EXPECT_EQ(opened.error().log, c.log);
    ASSERT_NE(opened.error().cause, nullptr);
    EXPECT_EQ(opened.error().cause->key, QStringLiteral("reason_fileError"));
    EXPECT_FALSE(storage.isOpen());
  }
}

TEST_F(StorageTest, AStoreThatIsNotOpenRefusesWrites) {
  GlobalStorage storage;
  auto written = storage.write(QStringLiteral("k"), true);
  ASSERT_FALSE(written.has_value());
  // Without init, writes fail with this text, and reads and presence checks report nothing.
  EXPECT_EQ(written.error(), QStringLiteral("GlobalStorage 未初始化，请先调用 GlobalStorage.init(storageDir)"));
  EXPECT_EQ(storage.read(QStringLiteral("k")), std::nullopt);
  EXPECT_FALSE(storage.hasData(QStringLiteral("k")));
}

// The logged container name is the base name of the main and backup files.
TEST_F(StorageTest, OpeningLogsTheContainer) {
  auto storage = open();
  EXPECT_EQ(log.messages(QStringLiteral("STORAGE")),
            QStringList{QStringLiteral("GlobalStorage initialized with container 'VornVPNMain' at path: ") + dir()});
}

}  // namespace
}  // namespace vorn::ui::test
