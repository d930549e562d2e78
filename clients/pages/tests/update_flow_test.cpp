// The update dialog's download: the overlay's percent, its end, and the failure dialog.
#include <gtest/gtest.h>

#include <cmath>

#include "pages/update_flow.h"
#include "support/screens_world.h"

namespace vorn::ui::test {
namespace {

// 0.005 gives 0.5 + 0.5 = 1.0, floored to 1, while 0.004 gives 0.9, floored to 0; a negative
// fraction and NaN both give 0, because !(fraction > 0) holds for each of them.
TEST(UpdateProgressTest, PercentRoundsHalfUp) {
  struct Case {
    double fraction;
    int percent;
  };
  const Case cases[] = {{0, 0}, {0.004, 0}, {0.005, 1}, {0.125, 13}, {0.5, 50}, {0.994, 99}, {0.995, 100}, {1, 100},
                        {-0.1, 0}, {std::nan(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(progressPercent(c.fraction), c.percent) << c.fraction;
}

// Every dialog the flow asks for lands in `dialogs`, and the overlay's text is recorded each time
// overlayChanged fires while the overlay is visible, so `texts` lists the percents shown in order.
struct UpdateWorld {
  UpdateWorld() : flow(fakes.core(), [this](ErrorDialogConfig d) { dialogs.push_back(std::move(d)); }) {
    QObject::connect(&flow, &UpdateFlow::overlayChanged, [this] {
      if (flow.overlayVisible()) texts.append(flow.overlayText());
    });
  }
  testing::FakeUiCore fakes;
  UpdateFlow flow;
  std::vector<ErrorDialogConfig> dialogs;
  QStringList texts;
  const UpdateInfo info{"2.0.0", "notes", "https://vornvpn.example/a.deb", false};
};

// holdDownload keeps the download open after its last progress report, so the overlay stays at
// 100% until finishDownload. The four texts are the 0% from startUpdate's own showProgress(0),
// then one for each reported fraction: 0.125 is shown as 13%.
TEST(UpdateFlowTest, OverlayFollowsTheDownloadAndGoesAfterSuccess) {
  UpdateWorld w;
  w.fakes.updates.downloadProgress = {0.125, 0.5, 1.0};
  w.fakes.updates.holdDownload = true;
  w.flow.startUpdate(w.info);
  EXPECT_TRUE(w.flow.overlayVisible());
  ASSERT_TRUE(waitUntil([&] { return w.texts.size() == 4; }));
  EXPECT_EQ(w.texts, (QStringList{"Downloading update… 0%", "Downloading update… 13%", "Downloading update… 50%",
                                  "Downloading update… 100%"}));
  EXPECT_TRUE(w.flow.overlayVisible());
  w.fakes.updates.finishDownload();
  // Checked straight after finishDownload, with no wait: the outcome has reached the flow by the
  // time finishDownload returns.
  EXPECT_FALSE(w.flow.overlayVisible());
  EXPECT_TRUE(w.dialogs.empty());
  EXPECT_EQ(w.fakes.updates.downloads.size(), 1u);
}

// No progress is reported, so the overlay keeps the 0% that startUpdate set until the download
// ends.
TEST(UpdateFlowTest, UnknownTotalStaysAtZeroUntilTheEnd) {
  UpdateWorld w;
  w.fakes.updates.holdDownload = true;
  w.flow.startUpdate(w.info);
  spin(30ms);
  EXPECT_EQ(w.flow.overlayText(), "Downloading update… 0%");
  w.fakes.updates.finishDownload();
  EXPECT_FALSE(w.flow.overlayVisible());
}

// The outcome's error text is appended to the failure prefix. The dialog's first action opens the
// download page, and its second, "Cancel", has no action of its own.
TEST(UpdateFlowTest, AFailureDismissesTheOverlayAndShowsTheFailureDialog) {
  UpdateWorld w;
  w.fakes.updates.downloadOutcome = vorn::err(QStringLiteral("HTTP 404"));
  w.flow.startUpdate(w.info);
  ASSERT_TRUE(waitUntil([&] { return !w.dialogs.empty(); }));
  EXPECT_FALSE(w.flow.overlayVisible());
  const ErrorDialogConfig& d = w.dialogs.front();
  EXPECT_EQ(d.title, "Download failed");
  EXPECT_EQ(d.content, "The update could not be downloaded: HTTP 404");
  ASSERT_EQ(d.actions.size(), 2u);
  EXPECT_EQ(d.actions[1].label, "Cancel");
  d.actions[0].action();  // "download": the download page
  EXPECT_EQ(w.fakes.platform.opened, QList<QUrl>{w.fakes.updates.downloadPage()});
  // A page that opens leaves no second dialog.
  EXPECT_EQ(w.dialogs.size(), 1u);
  // A desktop that cannot open the page says so, with the address to open by hand.
  w.fakes.platform.canOpenUrls = false;
  // A copy of the action is run, because it pushes a dialog into w.dialogs, which may reallocate
  // the vector that `d` and its action live in.
  const auto action = d.actions[0].action;
  action();
  // A page that cannot be opened is not recorded as opened.
  EXPECT_EQ(w.fakes.platform.opened.size(), 1);
  ASSERT_EQ(w.dialogs.size(), 2u);
  EXPECT_EQ(w.dialogs.back().title, "Download page");
  EXPECT_EQ(w.dialogs.back().content,
            "The download page could not be opened: no program to open it is installed (xdg-open found none). Open "
            "https://vornvpn.example/download in your browser.");
  EXPECT_EQ(w.dialogs.back().actions.size(), 1u);
}

// A "failed" failure gets the prefix plus its reason, even one with a nested cause; noSigningKey
// gets its reason alone; oldInstaller gets only the log line.
TEST(UpdateFlowTest, EachKindOfFailureGetsItsOwnDialogOrNone) {
  struct Case {
    const char* name;
    UpdateFailure failure;
    std::optional<QString> content;  // none: no dialog
  };
  const Case cases[] = {
      {"failed", UpdateFailure(UpdateReasons::httpStatus(404)),
       QStringLiteral("The update could not be downloaded: the server answered HTTP 404")},
      {"failed with a cause", UpdateFailure(UpdateReasons::signatureDownload(UpdateReasons::httpStatus(404))),
       QStringLiteral("The update could not be downloaded: its signature could not be downloaded: the server answered "
                      "HTTP 404")},
      {"the package's own version", UpdateFailure(UpdateReasons::versionMismatch(QStringLiteral("0.0.1"), QStringLiteral("99.0.0"))),
       QStringLiteral("The update could not be downloaded: the installer is version 0.0.1, but version 99.0.0 was offered")},
      {"no signing key", {UpdateFailure::Kind::noSigningKey, UpdateReasons::noSigningKey()},
       QStringLiteral("This build has no key to check the signature of updates, so nothing was downloaded. Get the new "
                      "version from the download page.")},
      {"old installer", {UpdateFailure::Kind::oldInstaller, UpdateReasons::oldInstaller(QStringLiteral("/x"))}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateWorld w;
    w.fakes.updates.downloadFailure = c.failure;
    w.flow.startUpdate(w.info);
    // The overlay drops in the same outcome callback that writes the log and shows the dialog, so
    // both are done once it has dropped.
    ASSERT_TRUE(waitUntil([&] { return !w.flow.overlayVisible(); })) << "waiting for the download to end";
    // Every failure reaches the log in the system's own words.
    EXPECT_TRUE(w.fakes.log.has(QStringLiteral("Uncaught Platform Error: ") + c.failure.reason.log));
    // oldInstaller: no dialog is expected, only the log line checked above.
    if (!c.content) {
      EXPECT_TRUE(w.dialogs.empty());
      continue;
    }
    ASSERT_EQ(w.dialogs.size(), 1u);
    EXPECT_EQ(w.dialogs.front().title, "Download failed");
    EXPECT_EQ(w.dialogs.front().content, *c.content);
    EXPECT_EQ(w.dialogs.front().actions.size(), 2u);
  }
}

}  // namespace
}  // namespace vorn::ui::test
