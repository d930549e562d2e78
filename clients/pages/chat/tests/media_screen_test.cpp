// The chat's media through its real QML: pictures fall back from a thumbnail that does not
// decode to the full picture and then to the broken-image icon, a media path that names a
// network address fetches through the chat only (the loopback server hears nothing), and a
// clip made at test time plays with its position moving.
#include <QQuickItem>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "pages/tests/support/hidden_module.h"
#include "support/chat_test_support.h"
#include "testing/chat_navigation.h"
#include "testing/sample_media.h"
#include "testing/screen_view.h"
#include "vorn_vpn_kit/src/media_cache.h"

namespace vorn::ui::test {
namespace {

using testing::ChatPeople;
using testing::ScreenView;

// Members are built in declaration order, so w and disk exist before view's initializer reads
// w.fakes. They are destroyed in reverse order, so the view goes before the temporary folder and
// the fakes it uses.
struct MediaScreen {
  // prepare is handed to ScreenView with the engine. The last test uses it to apply
  // ImportsWithout.
  explicit MediaScreen(const std::function<void(QQmlEngine&)>& prepare = {})
      : view(std::make_unique<ScreenView>(w.fakes, HomeTimings{}, QSize(390, 760), prepare)) {
    ChatSettings settings = shortChatSettings();
    // The picker waits only 10 ms and starts in the temporary folder, so it lists only what each
    // test writes there.
    settings.timings.pickerDelay = 10ms;
    settings.pickerFolder = disk.path();
    view->app().chat()->setSettings(settings);
    reg = w.registerMe();
  }
  // Textures of decoded pictures are released by deferred deletes once the window is gone.
  ChatRoomPageState* openGroup() {
    // Returns nullptr when the view cannot be shown. Callers assert on that before they touch the
    // room.
    if (!view->show()) return nullptr;
    return testing::openGroupRoom(*view);
  }
  // Bubbles are found by the object name "message_<id>". The lookup gives null until the message's
  // delegate exists.
  QQuickItem* bubbleOf(qint64 id) { return view->find(QStringLiteral("message_%1").arg(id)); }
  // Depth-first search by objectName. Each item is tested before its children, and the first match
  // wins. A null root gives null, so calls can be chained on lookups that may not have found
  // anything yet.
  static QQuickItem* child(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    for (auto* item : root->childItems()) {
      if (item->objectName() == name) return item;
      if (auto* found = child(item, name)) return found;
    }
    return nullptr;
  }
  std::int64_t picture(const std::string& media, const std::string& thumb) {
    // Posts an "image" message from kMia into the group room with the given media and thumbnail
    // paths, stamped with the fake clock's time, and returns its message id.
    return testing::sayMedia(w.world(), ChatPeople::kMia, w.world().group_room(), "image", "", media, thumb,
                             w.fakes.clock.now())
        .message_id();
  }

  // A picture on the disk the picker shows, with the folders on its way.
  ::testing::AssertionResult putPicture(const QString& relativePath) {
    const QString path = disk.filePath(relativePath);
    QFile f(path);
    // mkpath makes every missing folder on the way. A failure to make them, open the file or write
    // any bytes is reported as a failure naming the path.
    if (!QDir().mkpath(QFileInfo(path).path()) || !f.open(QIODevice::WriteOnly) ||
        f.write(testing::samplePicture({800, 500})) <= 0) {
      return ::testing::AssertionFailure() << "could not write " << path.toStdString();
    }
    return ::testing::AssertionSuccess();
  }

  // A tap on an item once it is on screen and nothing moves.
  ::testing::AssertionResult tap(const QString& name) {
    // The click lands at the item's centre in window coordinates, and only once the item shows and
    // has stopped moving, so a transition cannot take the tap.
    if (!view->settleShowing(name)) return ::testing::AssertionFailure() << "waiting for " << name.toStdString() << " to show";
    QTest::mouseClick(&view->view(), Qt::LeftButton, {}, view->centreOf(view->shown(name)));
    return ::testing::AssertionSuccess();
  }

  ChatFlow w;
  QTemporaryDir disk;
  std::unique_ptr<ScreenView> view;
  vorn::ChatRegisterResponse reg;
};

TEST(MediaScreen, PicturesFallBackToTheFullPictureThenToTheBrokenIcon) {
  MediaScreen s;
  // Both "bad" and "worse" hold text that cannot decode as a picture. fallsBack pairs a good full
  // picture with a bad thumbnail, and broken pairs two undecodable ones.
  const auto good = s.w.world().put_media("full.png", "image/png", testing::samplePicture({400, 300}).toStdString());
  const auto bad = s.w.world().put_media("thumb.jpg", "image/jpeg", "not a picture");
  const auto worse = s.w.world().put_media("also.png", "image/png", "not one either");
  const auto fallsBack = s.picture(good, bad);
  const auto broken = s.picture(worse, bad);
  ASSERT_NE(s.openGroup(), nullptr);

  QQuickItem* first = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    // The lookup is repeated on each poll because the bubble and its imageMedia item may not exist
    // when waiting starts.
    first = s.child(s.bubbleOf(fallsBack), QStringLiteral("imageMedia"));
    return first && first->property("loaded").toBool();
  }));
  // The picture loaded through its fallback, that is the full picture after the thumbnail failed,
  // so it is not marked broken.
  EXPECT_TRUE(first->property("usingFallback").toBool());
  EXPECT_FALSE(first->property("broken").toBool());

  QQuickItem* second = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    second = s.child(s.bubbleOf(broken), QStringLiteral("imageMedia"));
    auto* icon = s.child(second, QStringLiteral("brokenImage"));
    // With both sources undecodable, the item must have tried the fallback and show its
    // brokenImage child. It must also never report loaded.
    return second && second->property("usingFallback").toBool() && icon && icon->isVisible();
  }));
  EXPECT_FALSE(second->property("loaded").toBool());
}

TEST(MediaScreen, AMediaPathWithANetworkAddressNeverReachesThatAddress) {
  QTcpServer server;
  // Port 0 lets the system choose a free loopback port. Every connection to it is counted.
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  int connections = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] { ++connections; });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.serverPort());

  MediaScreen s;
  // The media and thumbnail paths are full URLs to that server, so a fetch by URL would reach it.
  const auto id = s.picture(base + "/x.png", base + "/t.png");
  auto* room = s.openGroup();
  ASSERT_NE(room, nullptr);
  ASSERT_TRUE(waitUntil([&] {
    auto* image = s.child(s.bubbleOf(id), QStringLiteral("imageMedia"));
    return image && image->property("broken").toBool();
  }));
  room->media()->showFullScreenImage(QString::fromStdString(base + "/x.png"), QString::fromStdString(base + "/t.png"));
  ASSERT_TRUE(waitUntil([&] {
    auto* icon = s.view->find(QStringLiteral("viewerBroken"));
    return icon && icon->isVisible();
  }));
  // This gives any stray connection time to arrive before the count is read.
  ScreenView::settle(300);
  EXPECT_EQ(connections, 0);
  // Only the chat's download call was asked, for the paths alone.
  QStringList asked;
  for (const auto& m : s.w.fakes.chat.requestsOf(vorn::CHAT_MEDIA_DOWNLOAD)) {
    asked.append(QString::fromStdString(m.chat_media_download_request().media_path()));
  }
  // The bubble and the viewer can ask for the same path more than once, so duplicates are dropped.
  // Sorting makes the comparison independent of order. The expected values are the URLs cut to
  // their paths, as extractMediaPath does.
  asked.removeDuplicates();
  asked.sort();
  EXPECT_EQ(asked, (QStringList{QStringLiteral("/t.png"), QStringLiteral("/x.png")}));
}

TEST(MediaScreen, AClipMadeNowPlaysAndItsPositionMoves) {
  const QByteArray clip = testing::makeTestClip(4, {320, 180});
  // An empty result means no clip could be made here, so the test is skipped rather than failed.
  if (clip.isEmpty()) GTEST_SKIP() << "ffmpeg cannot make a clip here";
  MediaScreen s;
  const auto path = s.w.world().put_media("clip.mp4", "video/mp4", clip.toStdString());
  const auto id = testing::sayMedia(s.w.world(), ChatPeople::kMia, s.w.world().group_room(), "video", "1 MB", path, "",
                                    s.w.fakes.clock.now())
                      .message_id();
  auto* room = s.openGroup();
  ASSERT_NE(room, nullptr);
  // playVideo is called only once the message is in the room's model.
  ASSERT_TRUE(waitUntil([&] { return room->messages()->find(id) != nullptr; }));
  room->media()->playVideo(QString::fromStdString(path));
  QObject* player = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    auto* page = s.view->find(QStringLiteral("videoPlayerPage"));
    player = page ? page->findChild<QObject*>(QStringLiteral("videoPlayer")) : nullptr;
    // A position past 300 ms shows playback actually advanced, not just that the player was
    // created. Making the clip and decoding it can be slow, hence the 10 s limit.
    return player && player->property("position").toLongLong() > 300;
  }, 10s)) << "the video did not play";
  auto* time = s.view->find(QStringLiteral("videoTime"));
  ASSERT_NE(time, nullptr);
  // The total after the slash is the four-second clip in mm:ss form.
  EXPECT_TRUE(time->property("text").toString().endsWith(QStringLiteral(" / 00:04"))) << time->property("text").toString().toStdString();
  auto* controls = s.view->find(QStringLiteral("videoControls"));
  ASSERT_NE(controls, nullptr);
  EXPECT_TRUE(controls->isVisible());
}

// The picker and the save dialog themselves, tapped through as a user does: the attach
// button, a folder, a picture; then Save on the picture sent, and the save dialog's button.
TEST(MediaScreen, ThePickerSendsATappedPictureAndTheSaveDialogWritesWhereItShows) {
  MediaScreen s;
  ASSERT_TRUE(s.putPicture(QStringLiteral("Pictures/harbour.png")));
  auto* room = s.openGroup();
  ASSERT_NE(room, nullptr);

  ASSERT_TRUE(s.tap(QStringLiteral("attachButton")));
  ASSERT_TRUE(s.view->settleShowing(QStringLiteral("filePicker")));
  ASSERT_TRUE(s.tap(QStringLiteral("pickerEntry_Pictures")));
  ASSERT_TRUE(s.tap(QStringLiteral("pickerEntry_harbour.png")));
  // Success needs both exactly one send and the room's HUD gone, so the send has finished rather
  // than only started.
  ASSERT_TRUE(waitUntil([&] { return s.w.fakes.chat.count(vorn::CHAT_SEND_MESSAGE) == 1 && !room->hudVisible(); }))
      << "waiting for the picture to be sent";
  s.view->settleTransitions();
  EXPECT_FALSE(s.view->shows(QStringLiteral("filePicker")));
  const auto sent = s.w.fakes.chat.requestsOf(vorn::CHAT_SEND_MESSAGE)[0].chat_send_message_request();
  EXPECT_EQ(sent.message_type(), "image");
  const auto* message = room->messages()->messages().empty() ? nullptr : &room->messages()->messages().front();
  ASSERT_NE(message, nullptr);
  // The front message of the room must carry the same media path as the send request. The save
  // below uses that message.
  ASSERT_EQ(message->media_path(), sent.media_path());

  // Save: the dialog opens where the picker was left, with the picture's name.
  room->showMessageActions(QString::number(message->message_id()));
  ASSERT_TRUE(s.tap(QStringLiteral("action_save")));
  ASSERT_TRUE(s.view->settleShowing(QStringLiteral("pickerFileName")));
  FilePicker* picker = room->media()->picker();
  // The save dialog starts in the folder the picker was last left in, Pictures, not the configured
  // root.
  EXPECT_EQ(picker->folder(), s.disk.filePath(QStringLiteral("Pictures")));
  EXPECT_EQ(s.view->shown(QStringLiteral("pickerFileName"))->property("text").toString(), picker->fileName());
  // The proposed name must end in ".jpg" even though the picked file was "harbour.png".
  ASSERT_TRUE(picker->fileName().endsWith(QStringLiteral(".jpg"))) << picker->fileName().toStdString();
  ASSERT_TRUE(s.tap(QStringLiteral("pickerSave")));
  const QString saved = s.disk.filePath(QStringLiteral("Pictures/") + picker->fileName());
  ASSERT_TRUE(waitUntil([&] { return QFile::exists(saved); })) << "waiting for " << saved.toStdString();
  s.view->settleTransitions();
  EXPECT_FALSE(s.view->shows(QStringLiteral("filePicker")));
  QFile written(saved);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  QFile cached(s.w.fakes.chat.mediaCacheDirectory() + QLatin1Char('/') +
               MediaCache::fileName(QString::fromStdString(sent.media_path())));
  ASSERT_TRUE(cached.open(QIODevice::ReadOnly));
  // The saved file must hold exactly the bytes cached under MediaCache::fileName of the sent path.
  EXPECT_EQ(written.readAll(), cached.readAll());
}

// The same from the keyboard alone: the list has the keys with its current row shown, arrows
// move it, Enter opens a folder or picks a file, Backspace and Alt+Up go up, Tab reaches the
// up button (Space and Enter press it), the save dialog opens with its name to edit and Enter
// saves, Escape cancels.
TEST(MediaScreen, ThePickerAndTheSaveDialogWorkFromTheKeyboard) {
  MediaScreen s;
  ASSERT_TRUE(s.putPicture(QStringLiteral("Pictures/harbour.png")));
  // With Receipts beside Pictures, the root lists two folders: Pictures at row 0 and Receipts at
  // row 1, as the checks below expect.
  ASSERT_TRUE(QDir().mkpath(s.disk.filePath(QStringLiteral("Receipts"))));
  auto* room = s.openGroup();
  ASSERT_NE(room, nullptr);
  FilePicker* picker = room->media()->picker();
  QQuickWindow& window = s.view->view();
  auto key = [&](Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // Each key is followed by a 30 ms settle so QML has handled it before the next check.
    QTest::keyClick(&window, k, modifiers);
    ScreenView::settle(30);
  };
  auto focused = [&](const QString& name) {
    auto* item = s.view->find(name);
    return item && item->hasActiveFocus();
  };
  auto currentRow = [&] { return s.view->find(QStringLiteral("pickerList"))->property("currentIndex").toInt(); };
  auto rowShown = [&](const QString& entry) {
    // A row counts as shown current when the pickerCurrent mark inside its entry is visible.
    auto* mark = s.child(s.view->find(QStringLiteral("pickerEntry_") + entry), QStringLiteral("pickerCurrent"));
    return mark && mark->isVisible();
  };

  room->media()->showMediaPicker();
  ASSERT_TRUE(s.view->settleShowing(QStringLiteral("pickerEntry_Receipts")));
  ASSERT_TRUE(waitUntil([&] { return focused(QStringLiteral("pickerList")); })) << "waiting for the list to take the keys";
  EXPECT_EQ(currentRow(), 0);
  EXPECT_TRUE(rowShown(QStringLiteral("Pictures")));
  key(Qt::Key_Down);
  EXPECT_EQ(currentRow(), 1);
  EXPECT_TRUE(rowShown(QStringLiteral("Receipts")));
  EXPECT_FALSE(rowShown(QStringLiteral("Pictures")));
  key(Qt::Key_Up);
  // Up returns to Pictures, and Return opens it while the list keeps the keys.
  key(Qt::Key_Return);
  EXPECT_EQ(picker->folder(), s.disk.filePath(QStringLiteral("Pictures")));
  EXPECT_TRUE(focused(QStringLiteral("pickerList")));
  key(Qt::Key_Backspace);
  EXPECT_EQ(picker->folder(), s.disk.path());
  // Key_Enter is the keypad key, distinct from Return, and it must open a folder too.
  key(Qt::Key_Enter);
  EXPECT_EQ(picker->folder(), s.disk.filePath(QStringLiteral("Pictures")));
  key(Qt::Key_Up, Qt::AltModifier);
  EXPECT_EQ(picker->folder(), s.disk.path());

  // The up button, reached by the keyboard.
  key(Qt::Key_Return);
  // Shift+Backtab moves focus from the list back to the up button. Space then presses it.
  key(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(focused(QStringLiteral("pickerUp")));
  key(Qt::Key_Space);
  EXPECT_EQ(picker->folder(), s.disk.path());
  key(Qt::Key_Tab);
  EXPECT_TRUE(focused(QStringLiteral("pickerList")));
  // Into Pictures again, then back to the up button, where Return must press it like Space.
  key(Qt::Key_Return);
  key(Qt::Key_Backtab, Qt::ShiftModifier);
  key(Qt::Key_Return);
  EXPECT_EQ(picker->folder(), s.disk.path());
  key(Qt::Key_Tab);
  // Tab returns to the list, and Return on its current row opens Pictures once more. The assertion
  // guards the steps that follow.
  key(Qt::Key_Return);
  ASSERT_EQ(picker->folder(), s.disk.filePath(QStringLiteral("Pictures")));

  // Enter on the picture sends it.
  key(Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return s.w.fakes.chat.count(vorn::CHAT_SEND_MESSAGE) == 1 && !room->hudVisible(); }))
      << "waiting for the picture to be sent";
  s.view->settleTransitions();
  EXPECT_FALSE(s.view->shows(QStringLiteral("filePicker")));
  const auto* message = room->messages()->messages().empty() ? nullptr : &room->messages()->messages().front();
  ASSERT_NE(message, nullptr);

  // Save: typing goes into the name at once, Enter saves.
  room->media()->saveMessage(QString::number(message->message_id()));
  ASSERT_TRUE(s.view->settleShowing(QStringLiteral("pickerFileName")));
  ASSERT_TRUE(waitUntil([&] { return focused(QStringLiteral("pickerFileName")); })) << "waiting for the name to take the keys";
  // Ctrl+A selects the proposed name so the typed characters replace it instead of adding to it.
  key(Qt::Key_A, Qt::ControlModifier);
  for (const char c : std::string("typed.jpg")) QTest::keyClick(&window, c);
  EXPECT_EQ(picker->fileName(), QStringLiteral("typed.jpg"));
  key(Qt::Key_Return);
  const QString saved = s.disk.filePath(QStringLiteral("Pictures/typed.jpg"));
  ASSERT_TRUE(waitUntil([&] { return QFile::exists(saved); })) << "waiting for " << saved.toStdString();
  s.view->settleTransitions();
  EXPECT_FALSE(s.view->shows(QStringLiteral("filePicker")));

  // Escape cancels.
  room->media()->showMediaPicker();
  ASSERT_TRUE(s.view->settleShowing(QStringLiteral("pickerEntry_harbour.png")));
  ASSERT_TRUE(waitUntil([&] { return focused(QStringLiteral("pickerList")); }));
  key(Qt::Key_Escape);
  s.view->settleTransitions();
  EXPECT_FALSE(picker->isOpen());
  EXPECT_FALSE(s.view->shows(QStringLiteral("filePicker")));
  // The send count is still one, so Escape closed the picker without sending anything.
  EXPECT_EQ(s.w.fakes.chat.count(vorn::CHAT_SEND_MESSAGE), 1);
}

// Debian's multimedia module is a package of its own: without it the room still opens and
// shows its media, and a video says why it does not play instead of opening a page.
TEST(MediaScreen, WithoutTheMultimediaModuleTheRoomWorksAndAVideoSaysWhy) {
  // ImportsWithout hides QtMultimedia from the engine. The prepare hook applies it before the view
  // is built.
  ImportsWithout imports(QStringLiteral("QtMultimedia"));
  MediaScreen s([&](QQmlEngine& engine) { imports.apply(engine); });
  // The bytes are not a video. Nothing here plays them.
  const auto clip = s.w.world().put_media("ride.mp4", "video/mp4", "not played");
  const auto id = testing::sayMedia(s.w.world(), ChatPeople::kMia, s.w.world().group_room(), "video", "1 MB", clip, "",
                                    s.w.fakes.clock.now())
                      .message_id();
  auto* room = s.openGroup();
  ASSERT_NE(room, nullptr);
  ASSERT_TRUE(waitUntil([&] { return s.child(s.bubbleOf(id), QStringLiteral("playButton")) != nullptr; }));
  // The play button is still built but drawn dimmed, with opacity below one.
  EXPECT_LT(s.child(s.bubbleOf(id), QStringLiteral("playButton"))->opacity(), 1.0);
  // Exactly one log line begins with this text, which names the missing module and its package.
  EXPECT_EQ(s.w.fakes.log.starting(QStringLiteral("QML 模块 QtMultimedia 未安装（Debian 软件包 qml6-module-qtmultimedia）：视频无法播放（"))
                .size(),
            1);

  // The spy is attached before playVideo so the snack bar signal cannot be missed.
  QSignalSpy snacks(room, &ChatRoomPageState::snackBarRequested);
  room->media()->playVideo(QString::fromStdString(clip));
  ASSERT_TRUE(waitUntil([&] { return !snacks.isEmpty(); })) << "waiting for the room's short message";
  EXPECT_EQ(snacks[0][0].toString(), QStringLiteral("Videos cannot be played here: the QML module QtMultimedia is not installed"));
  // The settle gives any page push time to happen, so its absence below means something.
  ScreenView::settle(100);
  EXPECT_FALSE(s.view->shows(QStringLiteral("videoPlayerPage")));
  EXPECT_TRUE(s.view->shows(QStringLiteral("chatRoomPage")));
}

}  // namespace
}  // namespace vorn::ui::test
