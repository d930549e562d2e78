// The per-user cache directory that the installer and the chat's media go to, as it is found:
// missing, made by Qt's disk cache of compiled QML (0755, qmlcache/ inside), or something
// that is not ours.
#include "vorn_vpn_kit/src/utils/app_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>

#include "support/scratch_runtime_dir.h"
#include "support/text.h"

namespace vorn::ui::test {
namespace {

mode_t modeOf(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(AppPaths, TheCacheDirectoryIsMadePrivateWhereItIsOursAndRefusedWhereItIsNot) {
  struct Case {
    const char* name;
    std::function<bool(const QString& dir)> arrange;
    QString refusal;  // the reason's key; empty: the directory is used
  };
  auto made = [](mode_t mode) {
    return [mode](const QString& dir) {
      return QDir().mkpath(dir + q("/qmlcache")) && ::chmod(QFile::encodeName(dir).constData(), mode) == 0;
    };
  };
  const Case cases[] = {
      {"missing", [](const QString&) { return true; }, {}},
      {"made by Qt's disk cache", made(0755), {}},
      {"one we may not write to", made(0555), {}},
      {"open to everyone", made(0777), {}},
      {"already private", made(0700), {}},
      {"a link to a private directory",
       [](const QString& dir) {
         return QDir().mkpath(dir + q(".real")) && QFile::link(dir + q(".real"), dir);
       },
       q("reason_notAFolder")},
      {"a file", [](const QString& dir) { return QFile(dir).open(QIODevice::WriteOnly); }, q("reason_notAFolder")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchCacheDir cache;
    ASSERT_TRUE(c.arrange(cache.path()));
    const auto dir = AppPaths::cacheDirectory();
    if (!c.refusal.isEmpty()) {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error().key, c.refusal);
      EXPECT_FALSE(dir.error().log.isEmpty());
      continue;
    }
    ASSERT_TRUE(dir.has_value()) << dir.error().log.toStdString();
    EXPECT_EQ(*dir, cache.path());
    EXPECT_EQ(modeOf(cache.path()), 0700u);
    if (QFileInfo::exists(cache.filePath(q("qmlcache")))) {
      EXPECT_TRUE(QFileInfo(cache.filePath(q("qmlcache"))).isDir());
    }
  }
}

TEST(AppPaths, AnotherUsersCacheDirectoryIsNeverTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
  ScratchCacheDir cache;
  ASSERT_TRUE(QDir().mkpath(cache.path()));
  ASSERT_EQ(::chmod(QFile::encodeName(cache.path()).constData(), 0755), 0);
  ASSERT_EQ(::chown(QFile::encodeName(cache.path()).constData(), 65534, 65534), 0);
  const auto dir = AppPaths::cacheDirectory();
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().key, q("reason_foreignFolder"));
  EXPECT_EQ(dir.error().log, cache.path() + q(": owned by uid 65534"));
  EXPECT_EQ(modeOf(cache.path()), 0755u);
}

}  // namespace
}  // namespace vorn::ui::test
