// The chat's media through its real QML: pictures fall back from a thumbnail that does not
// decode to the full picture and then to the broken-image icon, a media path that names a
// network address fetches through the chat only (the loopback server hears nothing), and a
// clip made at test time plays with its position moving.
#include <QQuickItem>
#include <QTcpServer>
#include <gtest/gtest.h>

#include "support/chat_test_support.h"
#include "testing/chat_navigation.h"
#include "testing/sample_media.h"
#include "testing/screen_view.h"

namespace vorn::ui::test {
namespace {

using testing::ChatPeople;
using testing::ScreenView;

struct MediaScreen {
  MediaScreen() {
    view->app().chat()->setSettings(shortChatSettings());
    reg = w.registerMe();
  }
  // Textures of decoded pictures are released by deferred deletes once the window is gone.
  ChatRoomPageState* openGroup() {
    if (!view->show()) return nullptr;
    return testing::openGroupRoom(*view);
  }
  QQuickItem* bubbleOf(qint64 id) { return view->find(QStringLiteral("message_%1").arg(id)); }
  static QQuickItem* child(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    for (auto* item : root->childItems()) {
      if (item->objectName() == name) return item;
      if (auto* found = child(item, name)) return found;
    }
    return nullptr;
  }
  std::int64_t picture(const std::string& media, const std::string& thumb) {
    return testing::sayMedia(w.world(), ChatPeople::kMia, w.world().group_room(), "image", "", media, thumb,
                             w.fakes.clock.now())
        .message_id();
  }

  ChatFlow w;
  std::unique_ptr<ScreenView> view = std::make_unique<ScreenView>(w.fakes);
  vorn::ChatRegisterResponse reg;
};

TEST(MediaScreen, PicturesFallBackToTheFullPictureThenToTheBrokenIcon) {
  MediaScreen s;
  const auto good = s.w.world().put_media("full.png", "image/png", testing::samplePicture({400, 300}).toStdString());
  const auto bad = s.w.world().put_media("thumb.jpg", "image/jpeg", "not a picture");
  const auto worse = s.w.world().put_media("also.png", "image/png", "not one either");
  const auto fallsBack = s.picture(good, bad);
  const auto broken = s.picture(worse, bad);
  ASSERT_NE(s.openGroup(), nullptr);

  QQuickItem* first = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    first = s.child(s.bubbleOf(fallsBack), QStringLiteral("imageMedia"));
    return first && first->property("loaded").toBool();
  }));
  EXPECT_TRUE(first->property("usingFallback").toBool());
  EXPECT_FALSE(first->property("broken").toBool());

  QQuickItem* second = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    second = s.child(s.bubbleOf(broken), QStringLiteral("imageMedia"));
    auto* icon = s.child(second, QStringLiteral("brokenImage"));
    return second && second->property("usingFallback").toBool() && icon && icon->isVisible();
  }));
  EXPECT_FALSE(second->property("loaded").toBool());
}

TEST(MediaScreen, AMediaPathWithANetworkAddressNeverReachesThatAddress) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  int connections = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] { ++connections; });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.serverPort());

  MediaScreen s;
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
  ScreenView::settle(300);
  EXPECT_EQ(connections, 0);
  // Only the chat's download call was asked, for the paths alone.
  QStringList asked;
  for (const auto& m : s.w.fakes.chat.requestsOf(vorn::CHAT_MEDIA_DOWNLOAD)) {
    asked.append(QString::fromStdString(m.chat_media_download_request().media_path()));
  }
  asked.removeDuplicates();
  asked.sort();
  EXPECT_EQ(asked, (QStringList{QStringLiteral("/t.png"), QStringLiteral("/x.png")}));
}

TEST(MediaScreen, AClipMadeNowPlaysAndItsPositionMoves) {
  const QByteArray clip = testing::makeTestClip(4, {320, 180});
  if (clip.isEmpty()) GTEST_SKIP() << "ffmpeg cannot make a clip here";
  MediaScreen s;
  const auto path = s.w.world().put_media("clip.mp4", "video/mp4", clip.toStdString());
  const auto id = testing::sayMedia(s.w.world(), ChatPeople::kMia, s.w.world().group_room(), "video", "1 MB", path, "",
                                    s.w.fakes.clock.now())
                      .message_id();
  auto* room = s.openGroup();
  ASSERT_NE(room, nullptr);
  ASSERT_TRUE(waitUntil([&] { return room->messages()->find(id) != nullptr; }));
  room->media()->playVideo(QString::fromStdString(path));
  QObject* player = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    auto* page = s.view->find(QStringLiteral("videoPlayerPage"));
    player = page ? page->findChild<QObject*>(QStringLiteral("videoPlayer")) : nullptr;
    return player && player->property("position").toLongLong() > 300;
  }, 10s)) << "the video did not play";
  auto* time = s.view->find(QStringLiteral("videoTime"));
  ASSERT_NE(time, nullptr);
  EXPECT_TRUE(time->property("text").toString().endsWith(QStringLiteral(" / 00:04"))) << time->property("text").toString().toStdString();
  auto* controls = s.view->find(QStringLiteral("videoControls"));
  ASSERT_NE(controls, nullptr);
  EXPECT_TRUE(controls->isVisible());
}

}  // namespace
}  // namespace vorn::ui::test
