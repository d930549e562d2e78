// The home screen's QML over fakes (offscreen): items by objectName, driven by mouse and keys.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QTcpServer>
#include <QTest>

#include "support/screens_world.h"
#include "support/screen.h"

namespace vorn::ui::test {
namespace {

using testing::ScreenView;


// The button's icon follows the fake VPN's status. Before the tap the power item is visible. Once
// the fake reports connected, the check item takes over, the power item is hidden and the status
// text reads "Connected". The test waits on the fake's status first because the QML can only
// change after that status has changed.
TEST(HomeScreenTest, TapOnTheButtonConnectsAndTheButtonFollowsTheStatus) {
  Screen s;
  // One node under the "jp" key gives the tap a node to connect to.
  s.fakes.api.setNodes(nodeList({{"jp", {node("JP1")}}}));
  ASSERT_TRUE(s.show());
  ASSERT_NE(s.item("connectButtonPower"), nullptr);
  EXPECT_TRUE(s.item("connectButtonPower")->isVisible());
  s.click("connectButton");
  // waitUntil polls the condition while events are processed, because the click's effects do not
  // show at once.
  ASSERT_TRUE(waitUntil([&] { return s.fakes.vpn.vpnStatus() == VpnStatus::connected; }));
  EXPECT_TRUE(waitUntil([&] { return s.item("connectButtonCheck")->isVisible(); }));
  EXPECT_FALSE(s.item("connectButtonPower")->isVisible());
  EXPECT_EQ(s.item("statusText")->property("text").toString(), QStringLiteral("Connected"));
}

// The fake starts in the connecting state, so the spinner is shown. A press must not start the
// shrink, and must leave pressScale at exactly 1.0 after 150 ms of settling. Its release must not
// toggle the VPN.
TEST(HomeScreenTest, WhileConnectingAPressNeitherShrinksNorTaps) {
  Screen s;
  s.fakes.user.setCurrent({node("JP1"), NodeSelectionReason::automatic});
  s.fakes.vpn.setState(VpnStatus::connecting);
  ASSERT_TRUE(s.show());
  QQuickItem* button = s.item("connectButton");
  EXPECT_TRUE(s.item("connectButtonSpinner")->isVisible());
  // Press and release are sent separately rather than as one click, so pressScale can be read
  // while the button is held.
  QTest::mousePress(&s.view.view(), Qt::LeftButton, {}, s.view.centreOf(button));
  ScreenView::settle(150);
  EXPECT_DOUBLE_EQ(button->property("pressScale").toDouble(), 1.0);
  QTest::mouseRelease(&s.view.view(), Qt::LeftButton, {}, s.view.centreOf(button));
  ScreenView::settle(50);
  // An empty toggles list shows that the release never reached toggleVpn.
  EXPECT_TRUE(s.fakes.vpn.toggles().isEmpty());
}

// A press shrinks pressScale to 0.92. Moving 200 px down before the release must cancel the tap.
// The scale then animates back to 1.0 and no toggle is recorded.
TEST(HomeScreenTest, PressDraggedOffReturnsToFullSizeWithoutATap) {
  Screen s;
  s.fakes.user.setCurrent({node("JP1"), NodeSelectionReason::automatic});
  ASSERT_TRUE(s.show());
  QQuickItem* button = s.item("connectButton");
  const QPoint centre = s.view.centreOf(button);
  // pressScale is an animated double, so it is compared within 1e-9 rather than with ==.
  const auto scaledTo = [&](double scale) { return qAbs(button->property("pressScale").toDouble() - scale) < 1e-9; };
  QTest::mousePress(&s.view.view(), Qt::LeftButton, {}, centre);
  EXPECT_TRUE(waitUntil([&] { return scaledTo(0.92); })) << "waiting for the pressed button to shrink";
  QTest::mouseMove(&s.view.view(), centre + QPoint(0, 200));
  QTest::mouseRelease(&s.view.view(), Qt::LeftButton, {}, centre + QPoint(0, 200));
  EXPECT_TRUE(waitUntil([&] { return scaledTo(1.0); })) << "waiting for the released button to grow back";
  EXPECT_TRUE(s.fakes.vpn.toggles().isEmpty());
}

TEST(HomeScreenTest, CompactLayoutBelow420OfMainArea) {
  // The header takes 64: a 483 high window leaves 419 for the main area, 484 leaves 420.
  struct Case {
    int windowHeight;
    double slot;
  };
  // 483 and 484 sit one pixel either side of the 420 main-area threshold. A rule of "at most 420"
  // instead of "below 420" would fail one of them. 760 checks a tall window.
  for (const Case c : {Case{483, 140}, Case{484, 180}, Case{760, 180}}) {
    // Each case builds its own Screen at 390 wide and that height, rather than resizing one
    // Screen.
    Screen s(QSize(390, c.windowHeight));
    ASSERT_TRUE(s.show());
    EXPECT_EQ(s.item("connectButtonSlot")->height(), c.slot) << c.windowHeight;
  }
}

// The badge stays hidden while the registration answer reports 0 unread. After a chat push and an
// answer of 120, it appears and shows the capped text "99+" instead of 120.
TEST(HomeScreenTest, BadgeShowsTheCountAndHidesAtZero) {
  Screen s;
  ASSERT_TRUE(s.show());
  s.fakes.api.answerRegister(testing::registered(0));
  EXPECT_FALSE(s.item("unreadBadge")->isVisible());
  s.fakes.api.pushChat();
  s.fakes.api.answerRegister(testing::registered(120));
  ASSERT_TRUE(waitUntil([&] { return s.item("unreadBadge")->isVisible(); }));
  EXPECT_EQ(s.item("unreadBadgeText")->property("text").toString(), QStringLiteral("99+"));
}

// A local TCP server counts incoming connections. If the <img> markup in the node name or error
// detail were ever rendered and fetched, it would show up here as a connection. The node line and
// the error dialog must show the markup as plain characters.
TEST(HomeScreenTest, MarkupInNodeNamesAndErrorDetailsShowsLiterallyAndFetchesNothing) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  int connections = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    while (auto* socket = server.nextPendingConnection()) {
      ++connections;
      socket->deleteLater();
    }
  });
  // The image URL points at this server's own port, so any fetch of it is counted.
  const QString image = QStringLiteral("<img src=\"http://127.0.0.1:%1/x\">").arg(server.serverPort());
  Screen s;
  s.fakes.api.setConfig(configFor("US"));
  s.fakes.user.setFastestMode(false);
  vorn::VpnNode marked = node("JP1");
  marked.set_name(("<b>Tokyo</b>" + image).toStdString());
  s.fakes.user.setCurrent({marked, NodeSelectionReason::automatic});
  // The fake's next start is scripted to report Disconnected with the GenericCreateTunError type.
  // Its detail holds markup and a literal "{errorType}", so the dialog text shows whether the
  // detail was substituted a second time.
  s.fakes.vpn.scriptStart({{{QStringLiteral("Disconnected"), QStringLiteral("GenericCreateTunError"),
                             QStringLiteral("<i>{errorType}</i>") + image}},
                           std::nullopt});
  ASSERT_TRUE(s.show());
  EXPECT_EQ(s.item("nodeLine")->property("text").toString(), QStringLiteral("<b>Tokyo</b>") + image);
  s.click("connectButton");
  ASSERT_TRUE(waitUntil([&] { return s.item("errorDialogContent") != nullptr; }));
  const QString content = s.text("errorDialogContent");
  // Filled in one pass: the detail's own "{errorType}" stays as it came.
  EXPECT_EQ(content, QStringLiteral("The VPN could not connect (the tunnel could not be created): <i>{errorType}</i>") + image);

  // Even a text that would render markup gets nothing through the engine's network access.
  QQmlComponent rich(s.view.view().engine());
  // This builds a RichText Text on the screens' own engine. If that engine's network access
  // allowed fetches, the img would connect to the server. The 300 ms of settling gives it time to
  // try before connections is checked.
  rich.setData(("import QtQuick\nText { textFormat: Text.RichText; text: '" + image + "' }").toUtf8(), QUrl());
  // The object from create() has no parent, so the unique_ptr deletes the Text at the end of the
  // test.
  std::unique_ptr<QObject> text(rich.create());
  ASSERT_NE(text, nullptr);
  ScreenView::settle(300);
  EXPECT_EQ(connections, 0);
}

// An AdminRequired failure opens a dialog that neither Escape nor a tap at (10, 740), near the
// window's bottom-left, may close. The dialog also shows the antivirus notice. Its second button
// closes it, emits supportRequested exactly once and brings up the chat home page.
TEST(HomeScreenTest, DialogsThatCannotBeDismissedIgnoreEscapeAndOutsideTaps) {
  Screen s;
  s.fakes.api.setConfig(configFor("US"));
  s.fakes.user.setCurrent({node("JP1"), NodeSelectionReason::automatic});
  s.fakes.vpn.scriptStart({{{QStringLiteral("Disconnected"), QStringLiteral("AdminRequired"), QString()}}, std::nullopt});
  int support = 0;
  // The counter is connected before show(), so no emission can be missed.
  QObject::connect(s.view.app().home(), &VpnHomePageState::supportRequested, [&] { ++support; });
  ASSERT_TRUE(s.show());
  s.click("connectButton");
  ASSERT_TRUE(waitUntil([&] { return s.item("errorDialog") && s.item("errorDialog")->isVisible(); }));
  QTest::keyClick(&s.view.view(), Qt::Key_Escape);
  QTest::mouseClick(&s.view.view(), Qt::LeftButton, {}, QPoint(10, 740));
  ScreenView::settle(300);
  ASSERT_NE(s.item("errorDialog"), nullptr);
  EXPECT_TRUE(s.item("errorDialog")->isVisible());
  EXPECT_TRUE(s.item("antivirusNotice")->isVisible());
  s.click("dialogButton1");  // contact support: closes, then opens the support page
  ASSERT_TRUE(waitUntil([&] { return s.item("errorDialog") == nullptr; }));
  EXPECT_EQ(support, 1);
  EXPECT_TRUE(waitUntil([&] { return s.item("chatHomePage") != nullptr; }));
}

// A dialog opened directly through showDialog with a single OK action must close on Escape. This
// is the counterpart of the AdminRequired dialog, which must not.
TEST(HomeScreenTest, DismissibleDialogClosesOnEscape) {
  Screen s;
  ASSERT_TRUE(s.show());
  ErrorDialogConfig config;
  config.title = QStringLiteral("t");
  config.content = QStringLiteral("c");
  config.actions = {{QStringLiteral("OK"), nullptr, true}};
  // The dialog comes from the home page state in C++ rather than from a failed connect, so no VPN
  // script is needed.
  s.view.app().home()->showDialog(config);
  ASSERT_TRUE(waitUntil([&] { return s.item("errorDialog") && s.item("errorDialog")->isVisible(); }));
  QTest::keyClick(&s.view.view(), Qt::Key_Escape);
  EXPECT_TRUE(waitUntil([&] { return s.item("errorDialog") == nullptr; }));
}

}  // namespace
}  // namespace vorn::ui::test
