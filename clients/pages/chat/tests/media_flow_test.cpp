// The chat's media flows over the chat world, with the file picker's answer given directly:
// the budget before anything is read, pictures recompressed with their thumbnail made from the
// picked file, videos and files, opening files through a private copy (refused types offer
// Save), saving, the room's fetch memory and the push precache.
#include <sys/stat.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "pages/chat/file_size.h"
#include "pages/chat/media_fetches.h"
#include "support/chat_test_support.h"
#include "testing/sample_media.h"

namespace vorn::ui::test {
namespace {

using testing::ChatPeople;

// Reads only what QImageReader needs, from bytes held in memory, and reports the detected format
// when asked. An unreadable image gives an invalid QSize, which no expected size matches.
QSize imageSize(const std::string& bytes, QByteArray* format = nullptr) {
  QByteArray data = QByteArray::fromStdString(bytes);
  QBuffer buffer(&data);
  QImageReader reader(&buffer);
  if (format) *format = reader.format();
  return reader.size();
}

struct MediaFlow {
  // A 10 ms picker delay keeps the tests short. Opened files go to openDir, and the picker starts
  // in disk.
  MediaFlow() {
    w.settings.timings.pickerDelay = 10ms;
    w.settings.openDirectory = openDir.path();
    w.settings.pickerFolder = disk.path();
    reg = w.registerMe();
    room = w.room(w.world().group_room(), QStringLiteral("group"), reg);
    // Waits until the room's first message load has reached the fake. Later request counts then
    // start from a room that has finished opening.
    waitUntil([&] { return w.fakes.chat.count(vorn::CHAT_MESSAGES) > 0; });
  }

  // Writes bytes and then, if size is larger, extends the file to size with QFile::resize. A
  // one-byte "x" can thus stand in for a 600 MiB file without writing its content. A size of -1 or
  // one below the byte count leaves the file as written.
  QString file(const QString& name, const QByteArray& bytes, qint64 size = -1) {
    const QString path = disk.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
    if (size > bytes.size()) f.resize(size);
    return path;
  }
  // Uploads in the order the fake received them. The image tests rely on that order: thumbnail
  // first, then the picture.
  std::vector<vorn::ChatMediaUploadRequest> uploads() {
    std::vector<vorn::ChatMediaUploadRequest> out;
    for (const auto& m : w.fakes.chat.requestsOf(vorn::CHAT_MEDIA_UPLOAD)) out.push_back(m.chat_media_upload_request());
    return out;
  }
  std::vector<vorn::ChatSendMessageRequest> sends() {
    std::vector<vorn::ChatSendMessageRequest> out;
    for (const auto& m : w.fakes.chat.requestsOf(vorn::CHAT_SEND_MESSAGE)) out.push_back(m.chat_send_message_request());
    return out;
  }
  ::testing::AssertionResult sent(size_t n = 1) {
    return waitUntil([&] { return sends().size() >= n && !room->hudVisible(); }, 10s);
  }

  // Members are destroyed in reverse order, so the room goes before the temporary folders and the
  // chat world it uses.
  ChatFlow w;
  QTemporaryDir disk;
  QTemporaryDir openDir;
  vorn::ChatRegisterResponse reg;
  std::unique_ptr<ChatRoomPageState> room;
};

TEST(MediaFlow, TheAttachButtonOpensThePickerAfterTheDelay) {
  MediaFlow f;
  QSignalSpy picks(f.room->media(), &ChatRoomMedia::filePickRequested);
  // The picker request comes only after pickerDelay, so nothing has been emitted right after the
  // call. The wait then sees it arrive.
  f.room->media()->showMediaPicker();
  EXPECT_EQ(picks.count(), 0);
  ASSERT_TRUE(picks.wait(1000));
  EXPECT_TRUE(f.room->media()->picker()->isOpen());
  EXPECT_FALSE(f.room->media()->picker()->saving());
  // A cancelled picker sends nothing.
  f.room->media()->picker()->cancel();
  EXPECT_FALSE(f.room->media()->picker()->isOpen());
  // An empty URL is what a cancelled picker hands back. It must show no HUD and start no upload.
  f.room->media()->sendPicked(QUrl());
  QCoreApplication::processEvents();
  EXPECT_FALSE(f.room->hudVisible());
  EXPECT_EQ(f.w.fakes.chat.count(vorn::CHAT_MEDIA_UPLOAD), 0);
}

TEST(MediaFlow, FilesOverTheBudgetAreRefusedBeforeAnyUploadAndTheLinkStaysUp) {
  struct Case {
    const char* name;
    qint64 size;
  };
  // A 30 MiB PDF is within the file limit of the original but could never travel; a picture
  // one byte over the budget is refused as well.
  const Case cases[] = {{"manual.pdf", 30LL << 20}, {"huge.png", kMediaBudget + 1}, {"long.mp4", 600LL << 20}};
  for (const auto& c : cases) {
    MediaFlow f;
    f.room->media()->sendPicked(QUrl::fromLocalFile(f.file(QString::fromLatin1(c.name), "x", c.size)));
    ASSERT_TRUE(waitUntil([&] { return !f.w.snacks.isEmpty(); })) << c.name;
    EXPECT_EQ(f.w.snacks.last(), QStringLiteral("The file is too large (at most 9.9 MB)")) << c.name;
    EXPECT_EQ(f.w.fakes.chat.count(vorn::CHAT_MEDIA_UPLOAD), 0) << c.name;
    EXPECT_FALSE(f.room->hudVisible());
    // The link is still there: a text goes out.
    f.room->setDraft(QStringLiteral("still here"));
    f.room->sendTextMessage();
    EXPECT_TRUE(f.sent()) << c.name;
  }
}

TEST(MediaFlow, AFileExactlyAtTheBudgetIsSentAsAFile) {
  MediaFlow f;
  // The room is made again after lowering the budget, so the new room works with 4096 bytes.
  f.w.settings.mediaBudget = 4096;
  f.room = f.w.room(f.w.world().group_room(), QStringLiteral("group"), f.reg);
  // Exactly 4096 bytes is not refused, so the budget is inclusive. The upper-case ".MD" still
  // gives text/markdown, and the content is "name|size" with 4096 shown as "4.0 KB".
  f.room->media()->sendFile(f.file(QStringLiteral("notes.MD"), QByteArray(4096, 'a')));
  ASSERT_TRUE(f.sent());
  ASSERT_EQ(f.uploads().size(), 1u);
  EXPECT_EQ(f.uploads()[0].mime_type(), "text/markdown");
  EXPECT_EQ(f.uploads()[0].file_name(), "notes.MD");
  EXPECT_EQ(f.uploads()[0].file_size(), 4096);
  EXPECT_EQ(f.sends()[0].message_type(), "file");
  EXPECT_EQ(f.sends()[0].content(), "notes.MD|4.0 KB");
  EXPECT_TRUE(f.sends()[0].mentions().empty());
  EXPECT_EQ(f.sends()[0].reply_to_msg_id(), 0);
  ASSERT_FALSE(f.room->messages()->isEmpty());
  EXPECT_EQ(f.room->messages()->messages().front().message_type(), "file");
}

// A 1200x900 PNG gives a thumbnail scaled by 600/1200 = 0.5 to 600x450. The picture is re-encoded
// as JPEG at full size. "Photo.final.PNG" keeps only "Photo", the part before its first dot.
TEST(MediaFlow, APngIsRecompressedRenamedJpgAndItsThumbnailComesFromThePickedFile) {
  MediaFlow f;
  const QByteArray png = testing::samplePicture({1200, 900}, "PNG");
  f.room->media()->sendFile(f.file(QStringLiteral("Photo.final.PNG"), png));
  ASSERT_TRUE(f.sent());
  const auto up = f.uploads();
  ASSERT_EQ(up.size(), 2u);
  // Thumbnail first: a JPEG at most 600 x 600 with the picked file's aspect.
  EXPECT_EQ(up[0].mime_type(), "image/jpeg");
  EXPECT_EQ(up[0].file_name().rfind("thumb_", 0), 0u);
  EXPECT_EQ(up[0].file_name().substr(up[0].file_name().size() - 4), ".jpg");
  QByteArray format;
  EXPECT_EQ(imageSize(up[0].file_data(), &format), QSize(600, 450));
  EXPECT_EQ(format, "jpeg");
  // Then the picture: JPEG at its own size, named before the first dot + ".jpg".
  EXPECT_EQ(up[1].file_name(), "Photo.jpg");
  EXPECT_EQ(up[1].mime_type(), "image/jpeg");
  EXPECT_EQ(imageSize(up[1].file_data(), &format), QSize(1200, 900));
  EXPECT_EQ(format, "jpeg");
  // file_size is the length of the recompressed bytes that travel, not of the picked PNG.
  EXPECT_EQ(up[1].file_size(), static_cast<std::int64_t>(up[1].file_data().size()));
  const auto sent = f.sends();
  EXPECT_EQ(sent[0].message_type(), "image");
  EXPECT_EQ(sent[0].content(), "");
  EXPECT_FALSE(sent[0].media_path().empty());
  EXPECT_FALSE(sent[0].media_thumbnail_path().empty());
  EXPECT_NE(sent[0].media_path(), sent[0].media_thumbnail_path());
}

TEST(MediaFlow, JpegAndHeicTravelUnchanged) {
  struct Case {
    const char* name;
    QByteArray bytes;
    const char* mime;
    bool thumbnail;
  };
  // These HEIC bytes are no decodable image, so no thumbnail is made and only the file is
  // uploaded. The JPEG gets a thumbnail and also travels byte for byte.
  const Case cases[] = {
      {"IMG_7.HEIC", "ftypheic-no-decoder-here", "image/heic", false},
      {"shot.jpeg", testing::samplePicture({300, 200}, "JPG"), "image/jpeg", true},
  };
  for (const auto& c : cases) {
    MediaFlow f;
    f.room->media()->sendFile(f.file(QString::fromLatin1(c.name), c.bytes));
    ASSERT_TRUE(f.sent()) << c.name;
    const auto up = f.uploads();
    ASSERT_EQ(up.size(), c.thumbnail ? 2u : 1u) << c.name;
    EXPECT_EQ(up.back().file_data(), c.bytes.toStdString()) << c.name;
    EXPECT_EQ(up.back().mime_type(), c.mime) << c.name;
    // A thumbnail that cannot be made never stops the send.
    EXPECT_EQ(f.sends()[0].media_thumbnail_path().empty(), !c.thumbnail) << c.name;
  }
}

TEST(MediaFlow, AFailedUploadClosesTheDialogAndSaysWhy) {
  MediaFlow f;
  // failNext fails only the next upload. The link error must keep the send from being made at all.
  f.w.fakes.chat.failNext(vorn::CHAT_MEDIA_UPLOAD, ApiError::link(QStringLiteral("no response")));
  f.room->media()->sendFile(f.file(QStringLiteral("a.pdf"), testing::samplePdf()));
  ASSERT_TRUE(waitUntil([&] { return !f.w.snacks.isEmpty(); }));
  EXPECT_EQ(f.w.snacks.last(), QStringLiteral("Could not send: the VornVPN service did not answer"));
  EXPECT_FALSE(f.room->hudVisible());
  EXPECT_EQ(f.w.fakes.chat.count(vorn::CHAT_SEND_MESSAGE), 0);

  // In the user's language, whichever step failed: the link's own refusal of the upload, the
  // server's refusal of the message.
  f.w.fakes.tr.setLocale(QLocale(QStringLiteral("zh-CN")));
  // In Chinese, a link error's own text is appended in full-width parentheses. A server refusal of
  // the message, further down, is quoted after "服务器返回：".
  f.w.fakes.chat.failNext(vorn::CHAT_MEDIA_UPLOAD, ApiError::link(QStringLiteral("message too large: 17000000 bytes")));
  f.room->media()->sendFile(f.file(QStringLiteral("b.pdf"), testing::samplePdf()));
  ASSERT_TRUE(waitUntil([&] { return f.w.snacks.size() == 2; }));
  EXPECT_EQ(f.w.snacks.last(), QStringLiteral("发送失败：请求未能送达 VornVPN 服务（message too large: 17000000 bytes）"));
  f.w.fakes.chat.failNext(vorn::CHAT_SEND_MESSAGE, ApiError::reply(QStringLiteral("房间已关闭")));
  f.room->media()->sendFile(f.file(QStringLiteral("c.pdf"), testing::samplePdf()));
  ASSERT_TRUE(waitUntil([&] { return f.w.snacks.size() == 3; }));
  EXPECT_EQ(f.w.snacks.last(), QStringLiteral("发送失败：服务器返回：房间已关闭"));
  EXPECT_FALSE(f.room->hudVisible());
}

TEST(MediaFlow, AFileGoneBeforeTheSendIsNamedInTheUsersLanguage) {
  MediaFlow f;
  // The path does not exist, so the send stops before any upload. The snack names the file by its
  // file name.
  f.room->media()->sendFile(f.file(QStringLiteral("gone.pdf"), testing::samplePdf()) + QStringLiteral(".missing"));
  ASSERT_TRUE(waitUntil([&] { return !f.w.snacks.isEmpty(); })) << "waiting for the snack bar";
  EXPECT_EQ(f.w.snacks.last(), QStringLiteral("Could not send: the file gone.pdf.missing was not found"));
  EXPECT_FALSE(f.room->hudVisible());
  EXPECT_EQ(f.w.fakes.chat.count(vorn::CHAT_MEDIA_UPLOAD), 0);
}

TEST(MediaFlow, AVideoGoesWithItsOwnThumbnailAndItsSize) {
  const QByteArray clip = testing::makeTestClip(1, {320, 180});
  // makeTestClip returns an empty array when ffmpeg cannot make a clip. The test is then skipped
  // rather than failed.
  if (clip.isEmpty()) GTEST_SKIP() << "ffmpeg cannot make a clip here";
  MediaFlow f;
  f.room->media()->sendFile(f.file(QStringLiteral("clip.MOV"), clip));
  ASSERT_TRUE(f.sent());
  const auto up = f.uploads();
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[0].mime_type(), "image/jpeg");
  EXPECT_EQ(up[1].file_name(), "clip.MOV");
  // The MIME type comes from the extension in lower case, "video/mov". The message content is the
  // clip's formatted size.
  EXPECT_EQ(up[1].mime_type(), "video/mov");
  EXPECT_EQ(up[1].file_data(), clip.toStdString());
  EXPECT_EQ(f.sends()[0].message_type(), "video");
  EXPECT_EQ(f.sends()[0].content(), formatFileSize(clip.size()).toStdString());
  EXPECT_FALSE(f.sends()[0].media_thumbnail_path().empty());
  EXPECT_NE(f.sends()[0].media_thumbnail_path(), f.sends()[0].media_path());
}

// xdg-open, recorded: each call's argument on a line of `calls`.
struct RecordingOpener {
  // Puts a shell script named xdg-open in a temporary folder and places that folder first on PATH,
  // so the code under test finds it first. The script appends its first argument as a line to
  // "calls". Owner-only permissions with execute let it run.
  RecordingOpener() {
    const QString script = dir.filePath(QStringLiteral("xdg-open"));
    QFile f(script);
    f.open(QIODevice::WriteOnly);
    f.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + dir.filePath(QStringLiteral("calls")).toUtf8() + "\"\n");
    f.close();
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    oldPath = qgetenv("PATH");
    qputenv("PATH", dir.path().toUtf8() + ":" + oldPath);
  }
  // PATH is restored when the opener goes, so it must outlive the fixture that uses it. That is
  // why each test declares it first.
  ~RecordingOpener() { qputenv("PATH", oldPath); }
  QStringList calls() {
    QFile f(dir.filePath(QStringLiteral("calls")));
    // With no calls file, the script never ran.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  QTemporaryDir dir;
  QByteArray oldPath;
};

TEST(MediaFlow, APdfReachesTheOpenerAsAPrivateCopyUnderItsLastNameComponent) {
  RecordingOpener opener;
  MediaFlow f;
  const QByteArray pdf = testing::samplePdf();
  // The name part of the content carries "../" and "\" components. Only the last component,
  // "report.pdf", may name the copy inside openDir.
  const auto path = f.w.world().put_media("x.pdf", "application/pdf", pdf.toStdString());
  const auto m = testing::sayMedia(f.w.world(), ChatPeople::kMia, f.w.world().group_room(), "file",
                                   "../../evil\\report.pdf|1 KB", path, "", f.w.fakes.clock.now());
  f.room->loadMessages();
  ASSERT_TRUE(waitUntil([&] { return f.room->messages()->find(m.message_id()) != nullptr; }));
  f.room->media()->openFile(QString::number(m.message_id()));
  ASSERT_TRUE(waitUntil([&] { return !opener.calls().isEmpty(); }));
  const QString copy = f.openDir.filePath(QStringLiteral("report.pdf"));
  EXPECT_EQ(opener.calls(), QStringList{copy});
  QFile c(copy);
  ASSERT_TRUE(c.open(QIODevice::ReadOnly));
  EXPECT_EQ(c.readAll(), pdf);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(copy).constData(), &st), 0);
  // The private copy must be readable and writable by the owner only, mode 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(f.room->hudVisible());
  EXPECT_TRUE(f.w.snacks.isEmpty());
  // Nothing was written outside the directory.
  EXPECT_EQ(QDir(f.openDir.path()).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList{QStringLiteral("report.pdf")});
}

TEST(MediaFlow, ARefusedTypeGetsItsOwnMessageWithSaveAndSavingWritesTheFile) {
  RecordingOpener opener;
  MediaFlow f;
  const auto path = f.w.world().put_media("setup.sh", "application/octet-stream", "#!/bin/sh\nrm -rf ~\n");
  const auto m = testing::sayMedia(f.w.world(), ChatPeople::kMia, f.w.world().group_room(), "file", "setup.sh|20 B",
                                   path, "", f.w.fakes.clock.now());
  f.room->loadMessages();
  ASSERT_TRUE(waitUntil([&] { return f.room->messages()->find(m.message_id()) != nullptr; }));
  // A refused type gets its own signal carrying the message id, the file name and a text offering
  // Save. No snack, no opener call and no copy in openDir follow.
  QSignalSpy refused(f.room->media(), &ChatRoomMedia::openRefused);
  f.room->media()->openFile(QString::number(m.message_id()));
  ASSERT_TRUE(refused.wait(3000));
  EXPECT_EQ(refused[0][0].toString(), QString::number(m.message_id()));
  EXPECT_EQ(refused[0][1].toString(), QStringLiteral("setup.sh"));
  EXPECT_EQ(refused[0][2].toString(), QStringLiteral("setup.sh cannot be opened on this computer. You can save it instead."));
  EXPECT_TRUE(opener.calls().isEmpty());
  EXPECT_TRUE(f.w.snacks.isEmpty());  // not a download failure
  EXPECT_FALSE(QFile::exists(f.openDir.filePath(QStringLiteral("setup.sh"))));

  // Save: the dialog proposes the name, the file lands where the user chose, never executable.
  QSignalSpy saveAs(f.room->media(), &ChatRoomMedia::saveAsRequested);
  // Saving starts from the refused message's id. The save dialog opens in the picker folder with
  // the file's name proposed.
  f.room->media()->saveMessage(refused[0][0].toString());
  ASSERT_TRUE(saveAs.wait(3000));
  EXPECT_EQ(saveAs[0][0].toString(), QStringLiteral("setup.sh"));
  FilePicker* picker = f.room->media()->picker();
  ASSERT_TRUE(picker->isOpen() && picker->saving());
  EXPECT_EQ(picker->fileName(), QStringLiteral("setup.sh"));
  EXPECT_EQ(picker->folder(), f.disk.path());
  // A file of the user's beside it, under the name a temporary could have had, stays as it is.
  const QString draft = f.file(QStringLiteral("saved.sh.tmp"), "the user's own");
  picker->setFileName(QStringLiteral("saved.sh"));
  picker->save();
  EXPECT_FALSE(picker->isOpen());
  const QString target = f.disk.filePath(QStringLiteral("saved.sh"));
  QFile saved(target);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), QByteArray("#!/bin/sh\nrm -rf ~\n"));
  EXPECT_FALSE(saved.permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));
  QFile kept(draft);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), QByteArray("the user's own"));
  // QDir::Hidden is included so that a leftover hidden temporary would show up. Exactly the two
  // files must be there.
  EXPECT_EQ(QDir(f.disk.path()).entryList(QDir::Files | QDir::Hidden),
            (QStringList{QStringLiteral("saved.sh"), QStringLiteral("saved.sh.tmp")}));
}

TEST(MediaFlow, MissingMediaSaysTheDownloadFailed) {
  MediaFlow f;
  // The fake world answers a path with "404" as missing media, with its own text. Both the open
  // and the save snacks quote it after their own prefix.
  const auto m = testing::sayMedia(f.w.world(), ChatPeople::kMia, f.w.world().group_room(), "file", "gone.pdf|1 KB",
                                   "/chat/media/404/gone.pdf", "", f.w.fakes.clock.now());
  f.room->loadMessages();
  ASSERT_TRUE(waitUntil([&] { return f.room->messages()->find(m.message_id()) != nullptr; }));
  f.room->media()->openFile(QString::number(m.message_id()));
  ASSERT_TRUE(waitUntil([&] { return !f.w.snacks.isEmpty(); }));
  // The server's own words say why.
  EXPECT_EQ(f.w.snacks.last(), QStringLiteral("The file could not be downloaded: the server said: 媒体不存在"));
  f.room->media()->saveMessage(QString::number(m.message_id()));
  ASSERT_TRUE(waitUntil([&] { return f.w.snacks.size() == 2; }));
  EXPECT_EQ(f.w.snacks.last(), QStringLiteral("Download failed: the server said: 媒体不存在"));
  // A failed download for Save never opens the save dialog.
  EXPECT_FALSE(f.room->media()->picker()->isOpen());
  EXPECT_FALSE(f.room->hudVisible());
}

// The download worked; what failed is the opening, and the message says so by the file's name.
TEST(MediaFlow, AnOpeningThatFailsAfterTheDownloadSaysTheFileCouldNotBeOpened) {
  QTemporaryDir emptyPath;
  QTemporaryDir scratch;
  const QString notAFolder = scratch.filePath(QStringLiteral("plain file"));
  QFile(notAFolder).open(QIODevice::WriteOnly);
  struct Case {
    const char* name;
    const char* locale;
    QString openDirectory;  // empty: the fixture's own
    QString snack;
  };
  const Case cases[] = {
      {"no opener", "en", {}, QStringLiteral("report.pdf could not be opened: no program to open files is installed (xdg-open)")},
      {"no opener, in Chinese", "zh-CN", {}, QStringLiteral("无法打开 report.pdf：没有安装用于打开文件的程序（xdg-open）")},
      {"the private copy cannot be written", "en", notAFolder,
       QStringLiteral("report.pdf could not be opened: ") + notAFolder + QStringLiteral("/report.pdf: Not a directory")},
  };
  const QByteArray oldPath = qgetenv("PATH");
  // PATH is set to an empty folder, so no xdg-open can be found in any case.
  qputenv("PATH", emptyPath.path().toUtf8());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaFlow f;
    f.w.fakes.tr.setLocale(QLocale(QString::fromLatin1(c.locale)));
    // The third case sets openDirectory to a plain file. The room is then made again, and writing
    // the private copy fails with the system's "Not a directory".
    if (!c.openDirectory.isEmpty()) {
      f.w.settings.openDirectory = c.openDirectory;
      f.room = f.w.room(f.w.world().group_room(), QStringLiteral("group"), f.reg);
    }
    const auto path = f.w.world().put_media("r.pdf", "application/pdf", testing::samplePdf().toStdString());
    const auto m = testing::sayMedia(f.w.world(), ChatPeople::kMia, f.w.world().group_room(), "file",
                                     "report.pdf|1 KB", path, "", f.w.fakes.clock.now());
    f.room->loadMessages();
    ASSERT_TRUE(waitUntil([&] { return f.room->messages()->find(m.message_id()) != nullptr; }));
    f.room->media()->openFile(QString::number(m.message_id()));
    ASSERT_TRUE(waitUntil([&] { return !f.w.snacks.isEmpty(); })) << "waiting for the short message";
    EXPECT_EQ(f.w.snacks.last(), c.snack);
    EXPECT_FALSE(f.room->hudVisible());
  }
  qputenv("PATH", oldPath);
}

TEST(MediaFlow, AVideoThatCannotBeDownloadedSaysWhyOnItsPage) {
  MediaFlow f;
  QSignalSpy pages(f.room->media(), &ChatRoomMedia::videoRequested);
  // playVideo emits videoRequested with the video page at once. The download then fails in the
  // background and records why.
  f.room->media()->playVideo(QStringLiteral("/chat/media/404/ride.mp4"));
  ASSERT_EQ(pages.count(), 1);
  auto* video = qobject_cast<VideoPageState*>(pages[0][0].value<QObject*>());
  ASSERT_NE(video, nullptr);
  ASSERT_TRUE(waitUntil([&] { return video->failed(); })) << "waiting for the download to fail";
  EXPECT_FALSE(video->downloading());
  EXPECT_EQ(video->failureReason(), QStringLiteral("the server said: 媒体不存在"));
}

// A picture that cannot be had keeps why, in the user's words, for its bubble and the viewer.
TEST(MediaFlow, APictureThatCannotBeHadSaysWhy) {
  MediaFlow f;
  struct Case {
    const char* path;
    std::optional<ApiError> failure;
    QString reason;
  };
  // A 404 path quotes the server's words. A reply error carrying a QUIC connection-recovery
  // timeout is replaced by a general text about reaching the server.
  const Case cases[] = {
      {"/chat/media/404/gone.png", std::nullopt, QStringLiteral("the server said: 媒体不存在")},
      {"/chat/media/1/far.png", ApiError::reply(QStringLiteral("QUIC错误: 连接恢复超时 (5s)")),
       QStringLiteral("VornVPN cannot reach its server right now; check your network and try again")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // failNext is set before the fetch starts, so it applies to this fetch's download only.
    if (c.failure) f.w.fakes.chat.failNext(vorn::CHAT_MEDIA_DOWNLOAD, *c.failure);
    MediaFetch* fetch = f.room->media()->fetch(QString::fromLatin1(c.path));
    ASSERT_TRUE(waitUntil([&] { return !fetch->running(); })) << "waiting for the fetch to end";
    EXPECT_TRUE(fetch->failed());
    EXPECT_EQ(fetch->failureReason(), c.reason);
  }
}

TEST(MediaFlow, TheRoomFetchesEachPathOnceAndPrecachesPushedMedia) {
  MediaFlow f;
  const auto picture = f.w.world().put_media("p.png", "image/png", testing::samplePicture({40, 30}).toStdString());
  const auto thumb = f.w.world().put_media("t.jpg", "image/jpeg", testing::samplePicture({20, 15}, "JPG").toStdString());
  // Clears the requests made while the room opened, so the counts below start at zero.
  f.w.fakes.chat.clearRequests();
  // A push of a new picture: both its paths are fetched ahead, once each.
  testing::sayMedia(f.w.world(), ChatPeople::kMia, f.w.world().group_room(), "image", "",
                    "https://cdn.example" + picture, thumb, f.w.fakes.clock.now());
  ASSERT_TRUE(waitUntil([&] { return f.w.fakes.chat.count(vorn::CHAT_MEDIA_DOWNLOAD) == 2; }));
  MediaFetch* a = f.room->media()->fetch(QString::fromStdString(picture));
  MediaFetch* b = f.room->media()->fetch(QStringLiteral("https://cdn.example") + QString::fromStdString(picture));
  EXPECT_EQ(a, b);
  ASSERT_TRUE(waitUntil([&] { return !a->running(); }));
  EXPECT_FALSE(a->failed());
  EXPECT_TRUE(a->url().isLocalFile());
  // A fetch that failed stays failed for the room's life.
  MediaFetch* missing = f.room->media()->fetch(QStringLiteral("/chat/media/1/none.png"));
  ASSERT_TRUE(waitUntil([&] { return !missing->running(); }));
  EXPECT_TRUE(missing->failed());
  EXPECT_EQ(f.room->media()->fetch(QStringLiteral("/chat/media/1/none.png")), missing);
  // Two downloads from the precache plus one for the missing path make 3. Asking again for the
  // failed path reuses its fetch and starts no download.
  EXPECT_EQ(f.w.fakes.chat.count(vorn::CHAT_MEDIA_DOWNLOAD), 3);
  EXPECT_TRUE(f.room->media()->fetch(QString())->failed());
}

TEST(MediaFlow, SaveIsOfferedForMediaMessagesOnly) {
  MediaFlow f;
  const auto pic = testing::sayMedia(f.w.world(), ChatPeople::kMia, f.w.world().group_room(), "image", "", "/p.png",
                                     "", f.w.fakes.clock.now());
  const auto pathless = testing::sayMedia(f.w.world(), ChatPeople::kMia, f.w.world().group_room(), "file", "a.pdf|1 KB",
                                          "", "", f.w.fakes.clock.now());
  const auto text = testing::say(f.w.world(), ChatPeople::kMia, f.w.world().group_room(), "hi", f.w.fakes.clock.now());
  f.room->loadMessages();
  ASSERT_TRUE(waitUntil([&] { return f.room->messages()->find(text.message_id()) != nullptr; }));
  QSignalSpy actions(f.room.get(), &ChatRoomPageState::messageActionsRequested);
  f.room->showMessageActions(QString::number(pic.message_id()));
  f.room->showMessageActions(QString::number(text.message_id()));
  f.room->showMessageActions(QString::number(pathless.message_id()));
  ASSERT_EQ(actions.count(), 3);
  auto ids = [&](int i) {
    QStringList out;
    for (const auto& a : actions[i][0].toList()) out.append(a.toMap().value(QStringLiteral("action")).toString());
    return out;
  };
  // Only the image message with a media path offers "save". The text message and the file message
  // with an empty path offer "reply" alone.
  EXPECT_EQ(ids(0), (QStringList{QStringLiteral("reply"), QStringLiteral("save")}));
  EXPECT_EQ(ids(1), QStringList{QStringLiteral("reply")});
  EXPECT_EQ(ids(2), QStringList{QStringLiteral("reply")});
}

}  // namespace
}  // namespace vorn::ui::test

#include "pages/chat/media_picture.h"

namespace vorn::ui::test {
namespace {

TEST(MediaPicture, DecodesLocalFilesOnlyAndAtMostTheBound) {
  QTemporaryDir dir;
  const QString big = dir.filePath(QStringLiteral("big.png"));
  QFile f(big);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(testing::samplePicture({3000, 2000}));
  f.close();
  // A bound of 400 scales 3000x2000 by 400/3000, which gives 266.67 for the height. The expected
  // 266 shows it is truncated. A bound of 0 keeps the full size, and a missing file gives a null
  // image.
  EXPECT_EQ(MediaPicture::decode(big, 400).size(), QSize(400, 266));
  EXPECT_EQ(MediaPicture::decode(big, 0).size(), QSize(3000, 2000));
  EXPECT_TRUE(MediaPicture::decode(dir.filePath(QStringLiteral("none.png")), 400).isNull());

  MediaPicture item;
  QSignalSpy status(&item, &MediaPicture::statusChanged);
  item.setSource(QUrl(QStringLiteral("http://127.0.0.1:9/x.png")));
  // A non-local URL fails at once, with no network request.
  EXPECT_EQ(item.status(), MediaPicture::Error);
  item.setMaxDecodeSize(100);
  item.setSource(QUrl::fromLocalFile(big));
  // A local file loads in the background: Loading comes at once and Ready later, at 100x66 under
  // the bound of 100.
  EXPECT_EQ(item.status(), MediaPicture::Loading);
  ASSERT_TRUE(waitUntil([&] { return item.status() == MediaPicture::Ready; }));
  EXPECT_EQ(item.pictureSize(), QSize(100, 66));
}

}  // namespace
}  // namespace vorn::ui::test
