// How the chat sorts, names and labels media: kinds and MIME types by extension, file icons,
// durations, the budget's text, media paths in the cache's form and the names files are
// opened under.
#include <gtest/gtest.h>

#include "pages/chat/chat_settings.h"
#include "pages/chat/media_kinds.h"

namespace vorn::ui::test {
namespace {

// Each name goes through fileExtension first, and that returned extension is what the other four
// calls receive, so a wrong extension fails every expectation in its row. For example, "a.b.JPEG"
// yields "jpeg" because only the text after the last dot is kept and lower-cased.
TEST(MediaKinds, KindsAndMimeTypesByTheLowerCasedLastExtension) {
  struct Case {
    const char* name;
    const char* ext;
    MediaKind kind;
    const char* mime;
  };
  // The MIME strings in the picture and video rows are not checked, because the MIME comparison
  // below runs only for file-kind rows. "archive.tar.gz" gives "gz", which maps to the generic
  // type. "trailing." gives an empty extension.
  const Case cases[] = {
      {"Photo.PNG", "png", MediaKind::picture, "application/octet-stream"},
      {"a.b.JPEG", "jpeg", MediaKind::picture, "application/octet-stream"},
      {"IMG_1.heic", "heic", MediaKind::picture, "application/octet-stream"},
      {"logo.svg", "svg", MediaKind::picture, "application/octet-stream"},
      {"clip.MOV", "mov", MediaKind::video, "application/octet-stream"},
      {"stream.ts", "ts", MediaKind::video, "application/octet-stream"},
      {"notes.MD", "md", MediaKind::file, "text/markdown"},
      {"report.pdf", "pdf", MediaKind::file, "application/pdf"},
      {"app.log", "log", MediaKind::file, "text/plain"},
      {"x.docx", "docx", MediaKind::file, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"x.xlsx", "xlsx", MediaKind::file, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"x.pptx", "pptx", MediaKind::file, "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"x.rar", "rar", MediaKind::file, "application/x-rar-compressed"},
      {"song.mp3", "mp3", MediaKind::file, "audio/mpeg"},
      {"data.csv", "csv", MediaKind::file, "text/csv"},
      // No dot: the whole name is the extension.
      {"README", "readme", MediaKind::file, "application/octet-stream"},
      {"pdf", "pdf", MediaKind::file, "application/pdf"},
      {"archive.tar.gz", "gz", MediaKind::file, "application/octet-stream"},
      {"trailing.", "", MediaKind::file, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    const QString ext = fileExtension(QString::fromUtf8(c.name));
    EXPECT_EQ(ext, QString::fromLatin1(c.ext)) << c.name;
    EXPECT_EQ(mediaKindOf(ext), c.kind) << c.name;
    // One row checks three functions: isImageExtension and isVideoExtension must be true exactly
    // when mediaKindOf gives picture or video, and false for every file-kind row.
    EXPECT_EQ(isImageExtension(ext), c.kind == MediaKind::picture) << c.name;
    EXPECT_EQ(isVideoExtension(ext), c.kind == MediaKind::video) << c.name;
    if (c.kind == MediaKind::file) {
      EXPECT_EQ(mimeTypeForExtension(ext), QString::fromLatin1(c.mime)) << c.name;
    }
  }
}

// The glyph is compared as a one-character QString and the colour as the full ARGB value, alpha
// included. "sh" and the empty extension expect the same glyph and colour.
TEST(MediaKinds, FileIconsByExtension) {
  struct Case {
    const char* ext;
    char16_t glyph;
    QRgb color;
  };
  const Case cases[] = {
      {"pdf", 0xe415, 0xFFFF5252}, {"md", 0xe873, 0xFF607D8B},  {"docx", 0xef42, 0xFF2196F3},
      {"csv", 0xe265, 0xFF4CAF50}, {"ppt", 0xe41b, 0xFFFF9800}, {"7z", 0xeb2c, 0xFFFFC107},
      {"flac", 0xeb82, 0xFF9C27B0}, {"sh", 0xe24d, 0xFF8E8E93}, {"", 0xe24d, 0xFF8E8E93},
  };
  for (const auto& c : cases) {
    const FileIcon icon = fileIcon(QString::fromLatin1(c.ext));
    EXPECT_EQ(icon.glyph, QString(QChar(c.glyph))) << c.ext;
    EXPECT_EQ(icon.color.rgba(), c.color) << c.ext;
  }
}

TEST(MediaKinds, DurationsAndTheBudgetInMiB) {
  struct Case {
    qint64 ms;
    const char* text;
  };
  // Below an hour the text is mm:ss, and from an hour it is h:mm:ss with unpadded hours. Leftover
  // milliseconds are dropped, so 999 gives 00:00 and 3'599'999 gives 59:59. The last case is
  // 108'000'000 ms, which is 30 hours, so hours do not wrap at 24.
  const Case durations[] = {{0, "00:00"},        {999, "00:00"},       {187'000, "03:07"}, {3'599'999, "59:59"},
                            {3'600'000, "1:00:00"}, {3'723'000, "1:02:03"}, {36'000'000 * 3, "30:00:00"}};
  for (const auto& c : durations) EXPECT_EQ(formatDuration(c.ms), QString::fromLatin1(c.text)) << c.ms;
  EXPECT_EQ(budgetInMiB(kMediaBudget), QStringLiteral("9.9"));  // 9.9375, rounded down
  // An exact 10 MiB still shows one decimal, "10.0".
  EXPECT_EQ(budgetInMiB(10 * 1024 * 1024), QStringLiteral("10.0"));
  // One byte short of a MiB is 0.99999… MiB, which gives "0.9", not "1.0", so the tenths are cut
  // rather than rounded.
  EXPECT_EQ(budgetInMiB(1024 * 1024 - 1), QStringLiteral("0.9"));
}

TEST(MediaKinds, MediaPathsInTheCachesForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"/chat/media/7/a.png", "/chat/media/7/a.png"},
      {"/x?y#z", "/x?y#z"},
      {"https://cdn.example/chat/media/7/a.png?sig=1", "/chat/media/7/a.png"},
      {"http://127.0.0.1:9/x.png", "/x.png"},
      {"chat/media/7/a.png", "chat/media/7/a.png"},
      {"file:///etc/passwd", "/etc/passwd"},
      {"http://[::1", "http://[::1"},  // does not parse: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(extractMediaPath(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(MediaKinds, FilesAreOpenedUnderTheirLastNameComponentOnly) {
  struct Case {
    QString in;
    QString out;
  };
  const Case cases[] = {
      {QStringLiteral("report.pdf"), QStringLiteral("report.pdf")},
      {QStringLiteral("../x"), QStringLiteral("x")},
      {QStringLiteral("a/b\\c"), QStringLiteral("c")},
      {QStringLiteral(".."), QStringLiteral("file")},
      {QStringLiteral("."), QStringLiteral("file")},
      {QString(), QStringLiteral("file")},
      {QStringLiteral("dir/"), QStringLiteral("file")},
      {QStringLiteral("../../.."), QStringLiteral("file")},
      {QStringLiteral("a\u0000b\nc\u007f.txt"), QStringLiteral("abc.txt")},
      {QStringLiteral("\u0001\u0002"), QStringLiteral("file")},
      {QStringLiteral("-rf.pdf"), QStringLiteral("-rf.pdf")},
      {QStringLiteral("报告.pdf"), QStringLiteral("报告.pdf")},
  };
  // Only the text after the last slash or backslash is kept, and control characters (NUL, newline,
  // DEL) are removed. When the result is empty, ".", ".." or made only of control characters, it
  // becomes "file". A leading dash and non-Latin characters are kept.
  for (const auto& c : cases) EXPECT_EQ(reducedFileName(c.in), c.out) << c.in.toStdString();

  // At most 255 bytes of UTF-8, whole characters, the extension kept.
  const QString longName = QString(300, QChar(0x6587)) + QStringLiteral(".pdf");
  // U+6587 takes three UTF-8 bytes, so the stem is 900 bytes. With ".pdf" kept, 251 bytes remain,
  // which holds 83 whole characters (249 bytes). The result is 253 bytes, inside the checked
  // 252–255 range.
  const QString cut = reducedFileName(longName);
  EXPECT_LE(cut.toUtf8().size(), 255);
  EXPECT_GE(cut.toUtf8().size(), 252);
  EXPECT_TRUE(cut.endsWith(QStringLiteral(".pdf")));
  // Each repeated character is four UTF-8 bytes and two UTF-16 units. From 320 bytes, 62
  // characters (248 bytes) fit before ".txt", giving 252 bytes.
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80").repeated(80) + QStringLiteral(".txt");
  const QString emojiCut = reducedFileName(emoji);
  EXPECT_LE(emojiCut.toUtf8().size(), 255);
  EXPECT_TRUE(emojiCut.endsWith(QStringLiteral(".txt")));
  // The unit just before ".txt" must not be a high surrogate, which would mean the cut fell inside
  // a surrogate pair.
  EXPECT_FALSE(emojiCut.at(emojiCut.size() - 5).isHighSurrogate());
  // An "extension" too long to keep is cut with the rest.
  EXPECT_LE(reducedFileName(QStringLiteral("a.") + QString(400, QLatin1Char('x'))).toUtf8().size(), 255);
}

// The text before the first bar is the name and the next field is the size, so "a|b|c" gives size
// "b" and drops "c". With no bar, the whole text is the name and the size is a null QString.
TEST(MediaKinds, FileCardsSplitTheirContentAtTheBar) {
  EXPECT_EQ(fileCardParts(QStringLiteral("a.pdf|1.0 MB")).name, QStringLiteral("a.pdf"));
  EXPECT_EQ(fileCardParts(QStringLiteral("a.pdf|1.0 MB")).size, QStringLiteral("1.0 MB"));
  EXPECT_EQ(fileCardParts(QStringLiteral("no bar here")).name, QStringLiteral("no bar here"));
  EXPECT_EQ(fileCardParts(QStringLiteral("no bar here")).size, QString());
  EXPECT_EQ(fileCardParts(QStringLiteral("a|b|c")).size, QStringLiteral("b"));
}

}  // namespace
}  // namespace vorn::ui::test
