// The chat's media cache over the facade, with the scripted service answering downloads.
#include "vorn_vpn_kit/src/media_cache.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <map>

#include "src/utils/tr.h"
#include "support/facade_world.h"
#include "support/scratch_runtime_dir.h"
#include "support/text.h"
#include "support/wait.h"

namespace vorn::ui::test {
namespace {

using namespace std::chrono_literals;

class MediaCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each path's bytes are the path itself, behind a marker.
    w.service->answer = [this](const vorn::PbMessage& m) -> std::optional<vorn::PbMessage> {
      vorn::PbMessage reply = ScriptedService::bareReply(m);
      if (m.type() != vorn::CHAT_MEDIA_DOWNLOAD) return reply;
      const std::string& path = m.chat_media_download_request().media_path();
      // A path scripted in data gets exactly that payload, even an empty one. Any other path gets
      // "media:" plus the path, so "chat/a.png" downloads as "media:chat/a.png".
      if (auto it = data.find(path); it != data.end()) {
        reply.mutable_chat_media_download_response()->set_file_data(it->second);
      } else {
        reply.mutable_chat_media_download_response()->set_file_data("media:" + path);
      }
      return reply;
    };
    // A failed ASSERT in SetUp ends the test early and leaves cache null. The cache is built only
    // after the world has started, because it takes the world's api.
    ASSERT_TRUE(w.start());
    cache = std::make_unique<MediaCache>(*w.api, dir());
  }

  // Every fixture test roots its cache here, below the world's runtime directory.
  QString dir() const { return w.runtimeDir() + q("/chat_media_cache"); }

  // The file, or the key of the reason why there is none ("no answer" when none came).
  Result<QString, QString> get(const QString& path) {
    // The outer optional stays empty when done never fires within awaitValue's wait. The inner
    // Result carries a Reason, and only its key is kept.
    auto file = awaitValue<Result<QString, Reason>>([&](auto done) { cache->getFile(path, nullptr, done); });
    EXPECT_TRUE(file.has_value()) << "no answer for " << path.toStdString();
    if (!file) return err(q("no answer"));
    if (!*file) return err(file->error().key);
    return **file;
  }
  // Success maps to an empty key, so comparing a key against an expected reason also fails when a
  // file came back.
  static QString key(const Result<QString, QString>& file) { return file ? QString() : file.error(); }

  // Counts every CHAT_MEDIA_DOWNLOAD request the service received, which is the number of cache
  // misses that reached the service.
  std::size_t downloads() const { return w.service->receivedOf(vorn::CHAT_MEDIA_DOWNLOAD).size(); }

  // An unreadable or missing file reads as an empty array, the same as an empty file.
  static QByteArray contents(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  FacadeWorld w;
  // Scripted payloads by media path, filled in by a test before it calls get.
  std::map<std::string, std::string> data;
  std::unique_ptr<MediaCache> cache;
};

// Both getFile calls are issued before either answers, so the second must join the first download
// still in flight instead of sending its own.
TEST_F(MediaCacheTest, TwoCallersOfOnePathShareOneDownloadOfAPrivateFile) {
  std::vector<std::optional<QString>> files;
  for (int i = 0; i < 2; ++i) {
    cache->getFile(q("chat/a.png"), nullptr, [&](Result<QString, Reason> f) {
      // A failed result is recorded as nullopt, so the check on both entries below catches it.
      files.push_back(f ? std::optional<QString>(*f) : std::nullopt);
    });
  }
  ASSERT_TRUE(waitUntil([&] { return files.size() == 2; }));
  EXPECT_EQ(downloads(), 1u);
  ASSERT_TRUE(files[0] && files[1]);
  EXPECT_EQ(*files[0], *files[1]);
  // The file's name comes only from MediaCache::fileName of the path, placed directly in the cache
  // directory.
  EXPECT_EQ(*files[0], dir() + q("/") + MediaCache::fileName(q("chat/a.png")));
  EXPECT_EQ(contents(*files[0]), QByteArray("media:chat/a.png"));

  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(*files[0]).constData(), &st), 0);
  // The 07777 mask keeps the permission bits plus setuid, setgid and sticky. So 0600 means owner
  // read and write and nothing else, and 0700 below means an owner-only directory.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(QFile::encodeName(dir()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Cached now: no second request.
  EXPECT_EQ(get(q("chat/a.png")).value_or(QString()), *files[0]);
  // Still one request after the third lookup.
  EXPECT_EQ(downloads(), 1u);
}

// A zero-length file at the cache name counts as absent: the cache downloads again and fills that
// same file.
TEST_F(MediaCacheTest, AnEmptyCachedFileIsFetchedAgain) {
  ASSERT_TRUE(QDir().mkpath(dir()));
  const QString file = dir() + q("/") + MediaCache::fileName(q("v.mp4"));
  // Opening write-only creates the empty file. The temporary QFile closes it at the end of the
  // statement.
  QFile(file).open(QIODevice::WriteOnly);
  ASSERT_TRUE(QFileInfo::exists(file));
  EXPECT_EQ(get(q("v.mp4")).value_or(QString()), file);
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(contents(file), QByteArray("media:v.mp4"));
}

// An empty payload is scripted for gone.png, so the server answers but sends no bytes.
TEST_F(MediaCacheTest, EmptyFileDataYieldsNoneAndLeavesNoFile) {
  data["gone.png"] = "";
  EXPECT_EQ(key(get(q("gone.png"))), q("chat_reasonNoMedia"));
  // No file is written for an empty payload, so the next lookup asks again.
  EXPECT_FALSE(QFileInfo::exists(dir() + q("/") + MediaCache::fileName(q("gone.png"))));
  // And an empty path asks nothing at all.
  EXPECT_EQ(key(get(QString())), q("chat_reasonNoMedia"));
  // One request in total: the empty path was refused before anything was sent.
  EXPECT_EQ(downloads(), 1u);
}

// These paths share base names, climb with "..", end in a slash or are only "/". Each must still
// map to a distinct regular file directly inside the cache directory.
TEST_F(MediaCacheTest, CollidingAndHostilePathsEachGetTheirOwnFileInsideTheCache) {
  const QStringList paths = {q("a/x.png"), q("b/x.png"), q(".."), q("x/"), q("/"), q("../../etc/passwd"), q("x.png")};
  QSet<QString> files;
  for (const QString& path : paths) {
    SCOPED_TRACE(path.toStdString());
    const auto file = get(path);
    ASSERT_TRUE(file) << file.error().toStdString();
    // An absolute path equal to dir() means the file sits directly in the cache directory, neither
    // in a subdirectory nor outside it.
    EXPECT_EQ(QFileInfo(*file).absolutePath(), dir());
    EXPECT_TRUE(QFileInfo(*file).isFile());
    EXPECT_EQ(contents(*file), q("media:").toUtf8() + path.toUtf8());
    files.insert(*file);
  }
  // Distinct names for all seven paths, and exactly seven files on disk, so nothing else was left
  // behind.
  EXPECT_EQ(files.size(), paths.size());
  EXPECT_EQ(QDir(dir()).entryList(QDir::Files).size(), paths.size());
}

TEST_F(MediaCacheTest, AFailedWriteOrRequestYieldsNoneWithAWarningAndNoPartialFile) {
  // Something that is no file stands where the file would go: the rename fails.
  ASSERT_TRUE(QDir().mkpath(dir() + q("/") + MediaCache::fileName(q("blocked.png"))));
  EXPECT_EQ(key(get(q("blocked.png"))), q("reason_fileError"));
  // Hidden is included so that a leftover temporary file is counted even if its name starts with a
  // dot. The blocking directory is not a file, so the expected count is zero.
  EXPECT_EQ(QDir(dir()).entryList(QDir::Files | QDir::Hidden).size(), 0);
  const QStringList warnings = w.ui.log().messages(q("Chat"));
  ASSERT_EQ(warnings.size(), 1);
  // Only the fixed prefix and the path are checked. The reason text after the arrow comes from the
  // failed write.
  EXPECT_TRUE(warnings[0].startsWith(q("媒体下载失败: blocked.png -> "))) << warnings[0].toStdString();

  // Replacing answer mid-test makes every later download reply carry an error string instead of
  // data.
  w.service->answer = [](const vorn::PbMessage& m) -> std::optional<vorn::PbMessage> {
    vorn::PbMessage reply = ScriptedService::bareReply(m);
    if (m.type() == vorn::CHAT_MEDIA_DOWNLOAD) reply.set_error("文件不存在");
    return reply;
  };
  // An error in the reply maps to chat_reasonServer, and the log line ends with the server's own
  // text after the arrow.
  EXPECT_EQ(key(get(q("missing.png"))), q("chat_reasonServer"));
  EXPECT_TRUE(w.ui.log().has(q("媒体下载失败: missing.png -> 文件不存在")));
}

// Whose failure it was decides what the user reads, not the words: a server may answer "no
// response" itself, and the link's own failures are never the server's.
TEST(MediaCacheReasons, TheServersAnswerAndTheLinksFailuresAreToldApart) {
  QTemporaryDir dir;
  // One row per error: the ApiError fed to the cache, the reason key expected, and the English and
  // Chinese texts Tr renders for that reason.
  struct Case {
    const char* name;
    ApiError error;
    QString key;
    QString english;
    QString chinese;
  };
  const Case cases[] = {
      {"the server's answer", ApiError::reply(q("文件不存在")), q("chat_reasonServer"), q("the server said: 文件不存在"),
       q("服务器返回：文件不存在")},
      {"the server's answer, in the link's words", ApiError::reply(q("no response")), q("chat_reasonServer"),
       q("the server said: no response"), q("服务器返回：no response")},
      {"no response on the link", ApiError::link(q("no response")), q("chat_reasonNoResponse"),
       q("the VornVPN service did not answer"), q("VornVPN 服务没有响应")},
      {"a request the link could not carry", ApiError::link(q("message too large: 17000000 bytes")),
       q("chat_reasonNotDelivered"), q("the request did not reach the VornVPN service (message too large: 17000000 bytes)"),
       q("请求未能送达 VornVPN 服务（message too large: 17000000 bytes）")},
      {"a link that never came up", ApiError::link(q("IPC connect failed after 20 attempts")),
       q("chat_reasonNotDelivered"), q("the request did not reach the VornVPN service (IPC connect failed after 20 attempts)"),
       q("请求未能送达 VornVPN 服务（IPC connect failed after 20 attempts）")},
  };
  const Tr en(QLocale(q("en")));
  const Tr cn(QLocale(q("zh-CN")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache is built from a fetch function instead of an api. The function ignores the path
    // and context and queues done with the row's error on the application object, so the answer
    // arrives later, like a real reply.
    MediaCache cache(
        [&c](const QString&, QObject*, auto done) {
          QMetaObject::invokeMethod(QCoreApplication::instance(), [&c, done] { done(err(c.error)); }, Qt::QueuedConnection);
        },
        dir.path());
    auto file = awaitValue<Result<QString, Reason>>([&](auto done) { cache.getFile(q("chat/a.png"), nullptr, done); });
    ASSERT_TRUE(file.has_value()) << "waiting for the cache's answer";
    ASSERT_FALSE(*file);
    EXPECT_EQ(file->error().key, c.key);
    // The log field carries the error's raw text unchanged, whichever key was chosen.
    EXPECT_EQ(file->error().log, c.error.text);
    EXPECT_EQ(en.reason(file->error()), c.english);
    EXPECT_EQ(cn.reason(file->error()), c.chinese);
  }
}

// The per-user cache directory as a first start finds it: Qt's disk cache of compiled QML
// has made it already, open to others, with its own folder inside.
TEST(MediaCacheDirectory, AFirstStartKeepsTheCacheInAPrivateDirectoryOfOurs) {
  ScratchCacheDir cache;
  // This recreates what a first start finds: a qmlcache folder already inside, and the cache
  // directory open to others at 0755.
  ASSERT_TRUE(QDir().mkpath(cache.filePath(q("qmlcache"))));
  ASSERT_EQ(::chmod(QFile::encodeName(cache.path()).constData(), 0755), 0);
  FacadeWorld w;
  w.service->answer = [](const vorn::PbMessage& m) -> std::optional<vorn::PbMessage> {
    vorn::PbMessage reply = ScriptedService::bareReply(m);
    if (m.type() == vorn::CHAT_MEDIA_DOWNLOAD) reply.mutable_chat_media_download_response()->set_file_data("picture");
    return reply;
  };
  ASSERT_TRUE(w.start());
  // Without a directory argument the cache uses its default location. The check below shows that
  // this is chat_media_cache inside the per-user cache directory.
  MediaCache media(*w.api);
  auto file = awaitValue<Result<QString, Reason>>([&](auto done) { media.getFile(q("chat/p.jpg"), nullptr, done); });
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(*file) << file->error().log.toStdString();
  EXPECT_EQ(**file, cache.filePath(q("chat_media_cache/")) + MediaCache::fileName(q("chat/p.jpg")));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(cache.path()).constData(), &st), 0);
  // The existing cache directory is narrowed to 0700, not left at 0755.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Narrowing the directory keeps what is already in it.
  EXPECT_TRUE(QFileInfo(cache.filePath(q("qmlcache"))).isDir());
  // A successful download logs no Chat warning.
  EXPECT_TRUE(w.ui.log().messages(q("Chat")).isEmpty());
}

}  // namespace
}  // namespace vorn::ui::test
