// The platform bridge's images, video thumbnails and file opener.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include "services/native_platform_bridge.h"
#include "support/scratch_runtime_dir.h"
#include "support/stub_tools.h"
#include "support/text.h"
#include "support/wait.h"

namespace vorn::ui::test {
namespace {

using namespace std::chrono_literals;

// Fills the image with one solid colour and saves it in the given format, whatever extension the
// name has.
QString writeImage(const QTemporaryDir& dir, const QString& name, int width, int height, const char* format = "PNG") {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  const QString path = dir.filePath(name);
  EXPECT_TRUE(image.save(path, format));
  return path;
}

// Permissions are set after the write and close, so a file can be made read-only or executable
// only once its content is in.
void writeFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions = QFile::ReadOwner |
                                                                                              QFile::WriteOwner) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
  file.close();
  file.setPermissions(permissions);
}

// Baseline JPEG: a start-of-frame 0 marker and no progressive one.
bool isBaselineJpeg(const QByteArray& bytes) {
  // The check also requires the 0xFFD8 start-of-image marker at offset zero.
  return bytes.startsWith("\xFF\xD8") && bytes.contains("\xFF\xC0") && !bytes.contains("\xFF\xC2");
}

TEST(CompressImage, SizesFollowTheLimits) {
  QTemporaryDir dir;
  // The names say nothing: the format comes from the content.
  const QString large = writeImage(dir, q("large.dat"), 1200, 900);
  const QString small = writeImage(dir, q("small"), 500, 400, "BMP");
  const QString odd = writeImage(dir, q("odd.jpg"), 300, 101);
  struct Case {
    const char* name;
    QString path;
    int quality;
    std::optional<int> max_width;
    std::optional<int> max_height;
    std::optional<QSize> size;  // none: no result
  };
  // Scaling keeps the aspect ratio. 1200x900 into 600x600 scales by 0.5 to 600x450. 300x101 into
  // 150x150 gives 150x50.5, which rounds to 51. Resizing needs both limits positive: a width with
  // no height gives no result, a zero or negative height leaves the size as is, and a zero or
  // missing width means no limits.
  const Case cases[] = {
      {"no limits", large, 85, std::nullopt, std::nullopt, QSize(1200, 900)},
      {"scaled down", large, 85, 600, 600, QSize(600, 450)},
      {"fits already", small, 85, 600, 600, QSize(500, 400)},
      {"half rounds away from zero", odd, 75, 150, 150, QSize(150, 51)},
      {"width without height", large, 85, 600, std::nullopt, std::nullopt},
      {"height zero: no resizing", large, 85, 600, 0, QSize(1200, 900)},
      {"height negative: no resizing", large, 85, 600, -1, QSize(1200, 900)},
      {"width zero: no limits", large, 85, 0, 100, QSize(1200, 900)},
      {"height alone: no limits", large, 85, std::nullopt, 100, QSize(1200, 900)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = NativePlatformBridge::compressImageNow(c.path, c.quality, c.max_width, c.max_height);
    // A result exists exactly when the row expects a size.
    ASSERT_EQ(bytes.has_value(), c.size.has_value());
    if (!bytes) continue;
    EXPECT_TRUE(isBaselineJpeg(*bytes));
    EXPECT_EQ(QImage::fromData(*bytes, "JPEG").size(), *c.size);
  }
}

TEST(CompressImage, WhatIsNoImageOrTooLargeGivesNone) {
  QTemporaryDir dir;
  writeFile(dir.filePath(q("text.png")), "not an image at all\n");
  const QString big = writeImage(dir, q("big.png"), 1100, 1000);
  // A 1100x1000 image has 1.1 million pixels, more than a 1 MB allocation limit holds even at one
  // byte per pixel.
  MediaSettings tight;
  tight.image_allocation_limit_mb = 1;
  EXPECT_EQ(NativePlatformBridge::compressImageNow(dir.filePath(q("text.png")), 85, {}, {}), std::nullopt);
  EXPECT_EQ(NativePlatformBridge::compressImageNow(dir.filePath(q("missing.png")), 85, {}, {}), std::nullopt);
  EXPECT_EQ(NativePlatformBridge::compressImageNow(big, 85, {}, {}, tight), std::nullopt);
  // The same image converts under default settings, so the refusal above comes from the limit
  // alone.
  EXPECT_TRUE(NativePlatformBridge::compressImageNow(big, 85, {}, {}).has_value());
}

TEST(CompressImage, ResultsArriveOnTheUiThreadUnlessTheContextIsGone) {
  QTemporaryDir dir;
  const QString path = writeImage(dir, q("a.png"), 40, 30);
  QObject context;
  std::optional<std::optional<QByteArray>> got;
  // The callback is delivered through the event loop, which waitUntil keeps spinning.
  NativePlatformBridge::compressImage(path, 85, {}, {}, &context, [&](std::optional<QByteArray> bytes) { got = bytes; });
  ASSERT_TRUE(waitUntil([&] { return got.has_value(); }));
  ASSERT_TRUE(got->has_value());

  bool called = false;
  {
    // The context is destroyed right after the call, before any result can arrive, so the callback
    // must be dropped.
    QObject gone;
    NativePlatformBridge::compressImage(path, 85, {}, {}, &gone, [&](std::optional<QByteArray>) { called = true; });
  }
  // Leaves time for the background work to finish, so that a late delivery would show.
  spin(200ms);
  EXPECT_FALSE(called);
}

// Thumbnails are made below the runtime directory, which the test points at a scratch one.
class VideoThumbnailTest : public ::testing::Test {
 protected:
  // The 60-second wait leaves room for real tools. A timeout fails the expectation and returns
  // none, the same as no thumbnail.
  std::optional<QByteArray> thumbnail(const QString& path, const MediaSettings& settings = {}) {
    QObject context;
    std::optional<std::optional<QByteArray>> got;
    NativePlatformBridge::videoThumbnail(path, &context, [&](std::optional<QByteArray> b) { got = b; }, settings);
    EXPECT_TRUE(waitUntil([&] { return got.has_value(); }, 60s));
    return got.value_or(std::nullopt);
  }
  // Directories the thumbnails were made in, still there.
  QStringList leftovers() const {
    // Lists every entry in the scratch runtime directory. An empty list means the per-thumbnail
    // working directories were removed.
    return QDir(runtime_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
  }

  ScratchRuntimeDir runtime_;
  QTemporaryDir files_;
};

TEST_F(VideoThumbnailTest, AClipGivesAJpegFrame) {
  const QString clip = files_.filePath(q("clip.mp4"));
  QProcess ffmpeg;
  // Generates a one-second 320x240 test pattern at 10 frames per second.
  ffmpeg.start(q("ffmpeg"), {q("-loglevel"), q("error"), q("-f"), q("lavfi"), q("-i"),
                             q("testsrc=size=320x240:rate=10"), q("-t"), q("1"), q("-pix_fmt"), q("yuv420p"), clip});
  ASSERT_TRUE(ffmpeg.waitForFinished(20000));
  ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();

  const auto bytes = thumbnail(clip);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(bytes->startsWith("\xFF\xD8"));
  const QImage frame = QImage::fromData(*bytes, "JPEG");
  ASSERT_FALSE(frame.isNull());
  // Cross-multiplying checks the 4:3 ratio without the rounding of a division. For example,
  // 320x240 gives 320*240 on both sides.
  EXPECT_EQ(frame.width() * 240, frame.height() * 320);
  // The longest side is capped at 600.
  EXPECT_LE(std::max(frame.width(), frame.height()), 600);
  EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(VideoThumbnailTest, NothingRenderableGivesNoneAndLeavesNoDirectory) {
  writeFile(files_.filePath(q("notes.mp4")), "this is no video\n");
  EXPECT_EQ(thumbnail(files_.filePath(q("notes.mp4"))), std::nullopt);
  EXPECT_EQ(thumbnail(files_.filePath(q("missing.mp4"))), std::nullopt);
  EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(VideoThumbnailTest, AToolThatHangsIsKilledAtTheLimit) {
  StubTools stubs;
  const QString pid = files_.filePath(q("pid"));
  // The tool's own child must go too: the limit reaches the whole process group.
  stubs.add(q("ffmpegthumbnailer"), "/bin/sleep 30 &\necho $$ $! > '" + QFile::encodeName(pid) + "'\nwait\n");
  MediaSettings settings;
  // A 300 ms limit, far below the stub's 30-second sleep.
  settings.thumbnail_limit = 300ms;
  EXPECT_EQ(thumbnail(files_.filePath(q("any.mp4")), settings), std::nullopt);
  EXPECT_EQ(leftovers(), QStringList());
  QFile file(pid);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QList<QByteArray> pids = file.readAll().trimmed().split(' ');
  ASSERT_EQ(pids.size(), 2);
  // Each pid must stop running, which shows the kill reached the child as well as the script.
  for (const auto& p : pids) EXPECT_TRUE(waitUntil([&] { return !processRuns(p); })) << p.toStdString();
}

TEST(OpenFile, OnlyViewableContentReachesTheOpener) {
  StubTools stubs;
  // The recorder logs each path handed to xdg-open instead of opening it.
  stubs.addRecorder(q("xdg-open"));
  QTemporaryDir dir;
  const QFile::Permissions plain = QFile::ReadOwner | QFile::WriteOwner;
  const QFile::Permissions executable = plain | QFile::ExeOwner;
  QFile elf(q("/bin/true"));
  ASSERT_TRUE(elf.open(QIODevice::ReadOnly));
  // Real executable bytes, taken from /bin/true.
  const QByteArray elfBytes = elf.readAll();
  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray png;
  {
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
  }
  struct Case {
    const char* name;
    QByteArray content;
    QFile::Permissions permissions;
    bool opened;
  };
  // Content and permissions decide, not only the name. A PNG without an extension opens, while ELF
  // bytes named .png and a shebang script named .pdf are refused. A .desktop ending is refused
  // even over plain text. Python, a Debian archive and SVG are refused, and so is a PNG with its
  // execute bit set.
  const Case cases[] = {
      {"photo.png", png, plain, true},
      {"photo-without-name", png, plain, true},
      {"notes.txt", "just some words\n", plain, true},
      {"report.pdf", "%PDF-1.4\n1 0 obj\n", plain, true},
      {"program", elfBytes, plain, false},
      {"program.png", elfBytes, plain, false},
      {"script.pdf", "#!/bin/sh\necho owned\n", plain, false},
      {"tool.py", "print('x')\n", plain, false},
      {"launcher.desktop", "[Desktop Entry]\nType=Application\nExec=xterm\n", plain, false},
      {"hidden.desktop", "just some words\n", plain, false},
      {"photo.png.desktop", png, plain, false},
      {"app.deb", "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n", plain, false},
      {"drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", plain, false},
      {"executable.png", png, executable, false},
  };
  QStringList expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dir.filePath(q(c.name));
    writeFile(path, c.content, c.permissions);
    const auto opened = NativePlatformBridge::openFile(path);
    EXPECT_EQ(opened.has_value(), c.opened) << (opened ? "" : opened.error().log.toStdString());
    // What is refused says why: an execute bit, or a type nothing may open.
    if (!opened) {
      // The key tells the two refusals apart: reason_executable for the execute bit,
      // reason_unsupportedType for everything else.
      EXPECT_EQ(opened.error().key, c.permissions == executable ? q("reason_executable") : q("reason_unsupportedType"));
    }
    if (opened) {
      EXPECT_EQ(opened->type, OpenResultType::done);
      expected.append(path);
    }
  }
  // A missing path and a directory are both reported as missing, with a log of the fixed prefix
  // plus the path.
  for (const QString& gone : {dir.filePath(q("missing.png")), dir.path()}) {
    const auto opened = NativePlatformBridge::openFile(gone);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().key, q("reason_fileMissing"));
    EXPECT_EQ(opened.error().log, q("文件不存在: ") + gone);
  }
  // Launches are seen asynchronously. The wait covers the expected count, and the short spin lets
  // any extra, wrongly allowed launch show up too.
  ASSERT_TRUE(waitUntil([&] { return stubs.recorded(q("xdg-open")).size() >= expected.size(); }));
  spin(100ms);
  QStringList recorded = stubs.recorded(q("xdg-open"));
  // Both lists are sorted because the order of the launches is not checked.
  recorded.sort();
  expected.sort();
  EXPECT_EQ(recorded, expected);
  // Nothing handed over was made executable on the way.
  for (const auto& path : expected) EXPECT_FALSE(QFileInfo(path).isExecutable());
}

TEST(OpenFile, AMissingOpenerIsAnError) {
  // Path::only leaves PATH with only the stub directory, where no xdg-open was added.
  StubTools stubs(StubTools::Path::only);
  QTemporaryDir dir;
  writeFile(dir.filePath(q("notes.txt")), "words\n");
  const auto opened = NativePlatformBridge::openFile(dir.filePath(q("notes.txt")));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().key, q("reason_noOpener"));
  // The log repeats the shell-style message for a command that is not found.
  EXPECT_EQ(opened.error().log, q("xdg-open: command not found"));
}

}  // namespace
}  // namespace vorn::ui::test
