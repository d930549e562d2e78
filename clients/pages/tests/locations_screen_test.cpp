// The locations and settings pages and the update dialog, as the user drives them.
#include <gtest/gtest.h>

#include "support/screen.h"
#include "testing/sample_nodes.h"

namespace vorn::ui::test {
namespace {

using testing::ScreenView;

// findAll may return items the filter hides, so only the visible "nodeName" items are counted.
int nodeRows(const Screen& s) {
  int count = 0;
  for (QQuickItem* item : s.view.findAll(QStringLiteral("nodeName"))) count += item->isVisible() ? 1 : 0;
  return count;
}

// Every test here starts with the sample nodes, fastest mode off and JP-TYO-1 as the current node.
// A pick of any other node is therefore a change.
struct LocationsScreen : Screen {
  LocationsScreen() {
    fakes.api.setNodes(testing::sampleNodes());
    fakes.user.setFastestMode(false);
    fakes.user.setCurrent({testing::sampleNodeByCode("JP-TYO-1"), NodeSelectionReason::automatic});
  }
  ::testing::AssertionResult open() {
    if (!show()) return ::testing::AssertionFailure() << "the screens did not show";
    home().showLocationSelector();
    return settled([&] { return item("vpnLocationsPage") != nullptr && item("nodeTile_SG-SIN-1") != nullptr; });
  }
};

// Opening the selector asks for exactly one new speed test. A tap on the SG-SIN-1 tile closes the
// page and makes SG-SIN-1 the current node.
TEST(LocationsScreenTest, OpeningMeasuresAgainAndATapPicksTheNodeAndCloses) {
  LocationsScreen s;
  ASSERT_TRUE(s.open());
  EXPECT_EQ(s.fakes.api.count("requestSpeedTest"), 1);
  s.click("nodeTile_SG-SIN-1");
  ASSERT_TRUE(waitUntil([&] { return s.item("vpnLocationsPage") == nullptr; }));
  EXPECT_EQ(s.fakes.user.currentNodeWithReason().code(), "SG-SIN-1");
  // The home screen connects to the pick.
  EXPECT_TRUE(waitUntil([&] { return s.fakes.vpn.vpnStatus() == VpnStatus::connected; }));
}

// A 700 ms hold counts as a long press. It makes SG-SIN-1 the only favourite, keeps the page open
// and leaves JP-TYO-1 as the current node.
TEST(LocationsScreenTest, LongPressTogglesAFavouriteWithoutPicking) {
  LocationsScreen s;
  ASSERT_TRUE(s.open());
  s.longPress(s.item("nodeTile_SG-SIN-1"), 700);
  EXPECT_TRUE(waitUntil([&] { return s.fakes.user.favoriteNodes() == QStringList{"SG-SIN-1"}; }))
      << "waiting for the long-pressed node to become a favourite";
  EXPECT_NE(s.item("vpnLocationsPage"), nullptr);
  EXPECT_EQ(s.fakes.user.currentNodeWithReason().code(), "JP-TYO-1");
}

// Typing "jp" leaves 2 visible rows of the sample list and shows the clear button. Clearing
// restores the original row count and empties the field. The region button turns grouping on and
// brings up sub-section titles, the latency button turns it off, and the fastest switch turns
// fastest mode on.
TEST(LocationsScreenTest, SearchAndClearAndTheViewButtons) {
  LocationsScreen s;
  ASSERT_TRUE(s.open());
  const int all = nodeRows(s);
  EXPECT_FALSE(s.visible("searchClear"));
  // The field takes focus first, so the key clicks sent to the view land in it.
  s.item("searchField")->forceActiveFocus();
  QTest::keyClick(&s.view.view(), 'j');
  QTest::keyClick(&s.view.view(), 'p');
  ASSERT_TRUE(waitUntil([&] { return nodeRows(s) == 2; }));
  EXPECT_TRUE(s.visible("searchClear"));
  s.click("searchClear");
  EXPECT_TRUE(waitUntil([&] { return nodeRows(s) == all; }));
  EXPECT_EQ(s.item("searchField")->property("text").toString(), "");
  s.click("regionListButton");
  EXPECT_TRUE(s.fakes.user.groupByRegions());
  EXPECT_TRUE(waitUntil([&] { return s.item("subSectionTitle") != nullptr; }));
  s.click("latencyListButton");
  EXPECT_FALSE(s.fakes.user.groupByRegions());
  s.click("fastestSwitch");
  EXPECT_TRUE(s.fakes.user.fastestMode());
}

// The settings popup first hides both the routing block and the log collection row. Five presses
// on the version area reveal the row and open a restart dialog. Escape and an outside tap leave
// that dialog open with no exit, and only its first button makes the fake platform record an exit
// code.
TEST(SettingsScreenTest, FivePressesOnTheVersionOpenARestartDialogThatOnlyItsButtonCloses) {
  Screen s;
  ASSERT_TRUE(s.show());
  s.home().showSettingsPopup();
  ASSERT_TRUE(s.settled([&] { return s.visible("versionArea"); }));
  EXPECT_FALSE(s.visible("routingBlock"));
  EXPECT_FALSE(s.visible("logCollectionRow"));
  for (int i = 0; i < 5; ++i) s.click("versionArea");
  ASSERT_TRUE(waitUntil([&] { return s.visible("logRestartDialog"); }));
  EXPECT_TRUE(s.visible("logCollectionRow"));
  QTest::keyClick(&s.view.view(), Qt::Key_Escape);
  QTest::mouseClick(&s.view.view(), Qt::LeftButton, {}, QPoint(10, 740));
  ScreenView::settle(200);
  EXPECT_TRUE(s.visible("logRestartDialog"));
  EXPECT_TRUE(s.fakes.platform.exitCodes.isEmpty());
  s.click("dialogButton0");
  EXPECT_TRUE(waitUntil([&] { return !s.fakes.platform.exitCodes.isEmpty(); }));
}

// Each case gives whether the update is forced, how many dialog buttons it offers, and whether an
// outside tap closes it.
struct UpdateCase {
  bool forced;
  int buttons;
  bool closesOutside;
};

TEST(UpdateDialogTest, ForcedUpdatesOfferNoLaterAndStayOpen) {
  // The unforced dialog has a second button and closes on an outside tap. The forced one has only
  // one button and ignores both Escape and the tap.
  for (const UpdateCase c : {UpdateCase{false, 2, true}, UpdateCase{true, 1, false}}) {
    Screen s;
    s.fakes.updates.checkResults.push_back({UpdateInfo{"2.0.0", "", "https://x/a.deb", c.forced}, true, 1, "2.0.0"});
    ASSERT_TRUE(s.show());
    ASSERT_TRUE(s.settled([&] { return s.visible("updateDialog"); }));
    EXPECT_EQ(s.item("dialogTitle")->property("text").toString(), "Version 2.0.0 is available");
    EXPECT_EQ(s.item("dialogButton1") != nullptr, c.buttons == 2);
    QTest::keyClick(&s.view.view(), Qt::Key_Escape);
    ScreenView::settle(200);
    // Escape's effect is recorded before the outside tap, so the two ways of dismissing are
    // checked separately. Only the forced case asserts the Escape result.
    const bool closedByEscape = s.item("updateDialog") == nullptr;
    QTest::mouseClick(&s.view.view(), Qt::LeftButton, {}, QPoint(10, 740));
    if (c.closesOutside) {
      EXPECT_TRUE(waitUntil([&] { return s.item("updateDialog") == nullptr; })) << "waiting for the dialog to close";
    } else {
      ScreenView::settle(200);
      EXPECT_NE(s.item("updateDialog"), nullptr) << "a forced update's dialog stays";
    }
    if (c.forced) {
      EXPECT_FALSE(closedByEscape);
    }
  }
}

// The forced update's first button starts a download that is held at 0.125 progress, shown as
// "13%". finishDownload then releases the failure. The overlay gives way to an error dialog
// carrying the error's message, and nothing is opened on the platform.
TEST(UpdateDialogTest, UpdateNowShowsTheOverlayThenTheFailureDialogOverTheHomeScreen) {
  Screen s;
  s.fakes.updates.checkResults.push_back({UpdateInfo{"2.0.0", "notes", "https://x/a.deb", true}, true, 1, "2.0.0"});
  s.fakes.updates.downloadProgress = {0.125};
  // holdDownload keeps the download pending, so the overlay and its percentage can be observed
  // before finishDownload ends it.
  s.fakes.updates.holdDownload = true;
  s.fakes.updates.downloadOutcome = vorn::err(QStringLiteral("signature did not verify"));
  ASSERT_TRUE(s.show());
  ASSERT_TRUE(waitUntil([&] { return s.visible("updateDialog"); }));
  s.click("dialogButton0");
  ASSERT_TRUE(waitUntil([&] { return s.visible("progressOverlayBody"); }));
  EXPECT_TRUE(waitUntil([&] { return s.item("progressText")->property("text").toString() == "Downloading update… 13%"; }));
  s.fakes.updates.finishDownload();
  ASSERT_TRUE(waitUntil([&] { return s.visible("errorDialog"); }));
  EXPECT_TRUE(waitUntil([&] { return !s.visible("progressOverlayBody"); }));
  EXPECT_EQ(s.text("errorDialogContent"),
            "The update could not be downloaded: signature did not verify");
  EXPECT_TRUE(s.fakes.platform.opened.isEmpty());
}

}  // namespace
}  // namespace vorn::ui::test
