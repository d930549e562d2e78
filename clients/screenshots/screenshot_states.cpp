/*
 * Defines the screenshot states and what each picture must show. screenshotStates builds an
 * ordered list in which each state has a name, a description, a window size and a locale (either
 * may be left empty), a before step that scripts the fakes before the screens are built, and an
 * after step that drives the built screens. The helpers build these steps in layers: everyday sets
 * up a user with sample nodes, and the others add a VPN status, a refused start, a click or an
 * update offer on top of it. screenshotExpectations maps each state name to the object names its
 * picture must show, and says whether the picture may be taken without waiting for two equal
 * frames. The two lists are matched only by name.
 */
#include "screenshots/screenshot_states.h"

#include <QTest>

#include <cerrno>

#include "pages/error_dialogs.h"
#include "pages/startup_failure.h"
#include "pages/vpn_home_page_state.h"
#include "screenshots/chat_states.h"
#include "src/host_startup_failure.h"
#include "testing/sample_nodes.h"

namespace vorn::ui {
namespace {

using testing::FakeUiCore;
using testing::HostReport;
using testing::ScreenView;

// A user who picked Tokyo earlier and is registered with support (3 unread messages).
void everyday(FakeUiCore& f) {
  // A default config with no country code, which inCountry later replaces to make the settings
  // page show or hide its routing block.
  f.api.setConfig(vorn::ClientConfigResponse{});
  f.api.setNodes(testing::sampleNodes());
  f.user.setFastestMode(false);
  // Fastest mode is turned off first so that this current node counts as the selection, and
  // locations-fastest turns it back on after everyday runs.
  f.user.setCurrent({testing::sampleNodeByCode("JP-TYO-1"), NodeSelectionReason::automatic});
  f.user.setFavorites({QStringLiteral("JP-TYO-1")});
  // States about the unread badge replace this reply after everyday, because the last reply set is
  // the one the fake gives.
  f.api.setAutomaticRegisterReply(testing::registered(2, 1));
}

// Captures the status by value, since the returned step runs later inside main's loop. The status
// is set after everyday so that nothing in the common setup can overwrite it.
std::function<void(FakeUiCore&)> everydayWith(VpnStatus status) {
  return [status](FakeUiCore& f) {
    everyday(f);
    f.vpn.setState(status);
  };
}

// A connect tap whose start the host refuses with this report.
std::function<void(FakeUiCore&, ScreenView&)> failedStart(HostReport report) {
  return [report](FakeUiCore& f, ScreenView& v) {
    // The scripted start has to be in place before the toggle, because the toggle is what asks the
    // host to start and consumes the script. No VPN status is set here, so the home page shows
    // whatever status the before step left.
    f.vpn.scriptStart({{report}, std::nullopt});
    v.app().home()->handleVpnToggle();
  };
}

// A click once the control is on screen and nothing moves (a moving page takes no input).
void click(ScreenView& v, const char* name) {
  // If the control never shows up, nothing is clicked. The picture then lacks what the state
  // expects, and main reports that instead of the click failing silently.
  if (!v.settleShowing(QString::fromLatin1(name))) return;
  // Clicks the centre of the visible item with this object name, in window coordinates, so the
  // click lands where a user's would.
  QTest::mouseClick(&v.view(), Qt::LeftButton, {}, v.centreOf(v.shown(QString::fromLatin1(name))));
  // Waits for the page or dialog the click opened to stop moving, so a following click (inSettings
  // presses up to five times) does not land on a page in motion.
  v.settleTransitions();
}

// Both ignore the fakes and exist only to fit the after-step signature, so a state can pass them
// in directly.
void openLocations(FakeUiCore&, ScreenView& v) { v.app().home()->showLocationSelector(); }
void openSettings(FakeUiCore&, ScreenView& v) { v.app().home()->showSettingsPopup(); }

// The search text is captured by value, because the step runs after this function has returned.
std::function<void(FakeUiCore&, ScreenView&)> search(const QString& text) {
  return [text](FakeUiCore& f, ScreenView& v) {
    openLocations(f, v);
    // The field belongs to a page that is still opening. If it has not appeared by now, find
    // returns null and no text is set, and the expectation on searchField then reports the
    // problem.
    v.settleShowing(QStringLiteral("searchField"));
    // Sets the text property the way typing would, without key events, so the list filters as it
    // does for a user.
    if (QQuickItem* field = v.find(QStringLiteral("searchField"))) field->setProperty("text", text);
  };
}

// Keeps the code as a pointer, which is only safe because every caller passes a string literal.
// Example: inCountry("US", true, true) gives a config outside China, smart mode, and log
// collection stored as already enabled.
std::function<void(FakeUiCore&)> inCountry(const char* code, bool smart, bool logCollection = false) {
  return [code, smart, logCollection](FakeUiCore& f) {
    everyday(f);
    vorn::ClientConfigResponse config;
    config.set_country_code(code);
    f.api.setConfig(config);
    f.user.setSmartCnVpnMode(smart);
    // Log collection is written straight into fake storage, so the settings page reads it as on
    // when it loads, before any page is built.
    if (logCollection) f.storage.values.insert(QStringLiteral("log_collection_enabled"), true);
  };
}

// Opens settings and then clicks the named control as often as asked. Each click waits for its own
// result, so five presses on versionArea arrive as five separate taps.
std::function<void(FakeUiCore&, ScreenView&)> inSettings(const char* control, int presses = 1) {
  return [control, presses](FakeUiCore& f, ScreenView& v) {
    openSettings(f, v);
    for (int i = 0; i < presses; ++i) click(v, control);
  };
}

// Long enough to make the update dialog's change log scroll. It ends with markup whose own words
// say it should not render bold, so the picture shows whether the dialog takes the text as rich
// text.
const char* const kLongChangelog =
    "What's new in 2.0.0\n\n"
    "• Faster connection set-up: the first node answers in about half the time.\n"
    "• Smart routing now knows more domestic sites.\n"
    "• The locations list keeps its order while latencies are measured.\n"
    "• Support chat: send pictures and videos up to 100 MB.\n"
    "• Cluster mode spreads connections more evenly over a location's servers.\n"
    "• Log collection writes smaller files.\n"
    "• Fixed: the app sometimes showed two error dialogs for one failed connection.\n"
    "• Fixed: reconnecting could wait forever when the tunnel did not stop.\n"
    "• Fixed: the unread badge could show an old count.\n"
    "• Many smaller fixes and improvements.\n\n"
    "Thanks for using VornVPN! <b>This is not bold</b>";

// The changelog is captured by value and the forced flag is passed through unchanged into the
// offer.
std::function<void(FakeUiCore&, ScreenView&)> updateOffered(QString changelog, bool forced) {
  return [changelog, forced](FakeUiCore& f, ScreenView& v) {
    // Queues one scripted result for the next update check. Main delays the home screen's own
    // start-up check by an hour, so the check below is the one that takes this result.
    f.updates.checkResults.push_back(
        {UpdateInfo{QStringLiteral("2.0.0"), changelog, QStringLiteral("https://vornvpn.example/VornVPN-2.0.0.deb"), forced},
         true, 1, QStringLiteral("2.0.0")});
    // Starts the check at once instead of waiting for a timer, so the dialog appears while the
    // state settles.
    v.app().home()->checkForUpdate(QStringLiteral("startup"));
  };
}

// Offers the long change log, accepts it, and lets the scripted download run. The progress steps,
// the optional failure and the hold flag must all be set before the click, because the click
// starts the download.
std::function<void(FakeUiCore&, ScreenView&)> updateStarted(std::vector<double> progress,
                                                            std::optional<UpdateFailure> failure, bool hold) {
  return [progress, failure, hold](FakeUiCore& f, ScreenView& v) {
    f.updates.downloadProgress = progress;
    f.updates.downloadFailure = failure;
    // update-progress passes true and expects the progress overlay, with no wait for equal frames.
    // The failure states pass false, so the download goes on to its scripted failure.
    f.updates.holdDownload = hold;
    // The offer and the click both run inside this same after step, because a state has only one
    // after step.
    updateOffered(QString::fromUtf8(kLongChangelog), false)(f, v);
    // On the update dialog this button starts the download, as the progress and failure states
    // show.
    click(v, "dialogButton1");
  };
}

}  // namespace

// The order of this list is the order in which states are drawn, listed by --list, and shown on
// the index page. Each entry is aggregate-initialised in this order: name, description, size,
// locale, before, after. An empty size or locale is filled in by main.
std::vector<ScreenshotState> screenshotStates() {
  std::vector<ScreenshotState> states;
  // The status word the host reports for a stopped tunnel, shared by every failure report below.
  const QString disconnected = QStringLiteral("Disconnected");

  // An empty before step leaves the fakes with no nodes. The expectation marks this state as
  // endless because its spinner never stops.
  states.push_back({"home-allocating", "First start: no node list yet, fastest mode, the spinner runs", {}, {},
                    [](FakeUiCore&) {}, {}});
  states.push_back({"home-disconnected", "A chosen favourite node, 3 unread support messages", {}, {},
                    everydayWith(VpnStatus::disconnected), {}});
  // Holding the generator keeps the connection preparation from finishing after the toggle, so the
  // button stays busy. Its expectation is endless as well.
  states.push_back({"home-busy", "The connection is being prepared (button busy)", {}, {},
                    [](FakeUiCore& f) {
                      everyday(f);
                      f.generator.hold = true;
                    },
                    [](FakeUiCore&, ScreenView& v) { v.app().home()->handleVpnToggle(); }});
  states.push_back({"home-connecting", "Connecting", {}, {}, everydayWith(VpnStatus::connecting), {}});
  states.push_back({"home-connected", "Connected", {}, {}, everydayWith(VpnStatus::connected), {}});
  states.push_back({"home-disconnecting", "Disconnecting", {}, {}, everydayWith(VpnStatus::disconnecting), {}});
  // The reply set here replaces everyday's, which works only because it comes after everyday.
  states.push_back({"home-badge-99plus", "More than 99 unread messages", {}, {},
                    [](FakeUiCore& f) {
                      everyday(f);
                      f.api.setAutomaticRegisterReply(testing::registered(140, 12));
                    },
                    {}});
  // The one home state with its own height. The others use main's 390 x 760.
  states.push_back({"home-compact", "A low window (390 x 480): compact gaps and the smaller button", {390, 480}, {},
                    everydayWith(VpnStatus::connected), {}});
  // Favourites are cleared before the tap, so the star tap starts from no favourites and the snack
  // bar comes up. Main keeps a snack bar on screen for a minute, long enough for the picture.
  states.push_back({"home-snackbar", "The star was tapped: snack bar", {}, {}, everydayWith(VpnStatus::disconnected),
                    [](FakeUiCore& f, ScreenView& v) {
                      f.user.setFavorites({});
                      v.app().home()->onStarTapped();
                    }});
  // With the cause the tunnel manager adds: a link in the place of the config folder.
  states.push_back({"dialog-connection-failed", "The host could not create the tunnel: its config folder is a link", {}, {},
                    everydayWith(VpnStatus::disconnected),
                    failedStart({disconnected, QStringLiteral("GenericCreateTunError"),
                                 QStringLiteral("Failed to create VPN manager: cannot save the tunnel configuration in "
                                                "/home/lin/.config/vornvpn: not a directory")})});
  // An empty detail string, to show the dialog with nothing but its generic text.
  states.push_back({"dialog-connection-failed-nodetail", "A failure of a type the UI does not know, without detail", {},
                    {}, everydayWith(VpnStatus::disconnected),
                    failedStart({disconnected, QStringLiteral("TunnelProviderExited"), QString()})});
  states.push_back({"dialog-admin-required", "vornvpn-tunnel lacks CAP_NET_ADMIN", {}, {},
                    everydayWith(VpnStatus::disconnected),
                    failedStart({disconnected, QStringLiteral("AdminRequired"),
                                 QStringLiteral("vornvpn-tunnel lacks CAP_NET_ADMIN")})});
  // No start is needed: the fake reports the tunnel's end on its own while the home page shows it
  // as connected.
  states.push_back({"dialog-connection-lost", "A connected tunnel stopped: its interface went away", {}, {},
                    everydayWith(VpnStatus::connected), [disconnected](FakeUiCore& f, ScreenView&) {
                      f.vpn.hostReports({disconnected, QStringLiteral("GenericCreateTunError"),
                                         QStringLiteral("The tunnel interface vorn0 was removed")});
                    }});
  // The host's words for a tunnel that ended are said in the user's language.
  states.push_back({"dialog-connection-lost-zh-CN", "The interface went away, in Simplified Chinese", {},
                    QLocale(QLocale::Chinese, QLocale::China), everydayWith(VpnStatus::connected),
                    [disconnected](FakeUiCore& f, ScreenView&) {
                      f.vpn.hostReports({disconnected, QStringLiteral("GenericCreateTunError"),
                                         QStringLiteral("The tunnel interface vorn0 was removed")});
                    }});
  // The same report shape as the lost-interface states, with a detail about the provider being
  // stopped by a signal instead.
  states.push_back({"dialog-connection-lost-killed-zh-TW", "The tunnel helper was killed, in Traditional Chinese", {},
                    QLocale(QLocale::Chinese, QLocale::Taiwan), everydayWith(VpnStatus::connected),
                    [disconnected](FakeUiCore& f, ScreenView&) {
                      f.vpn.hostReports({disconnected, QStringLiteral("GenericCreateTunError"),
                                         QStringLiteral("the tunnel provider exited unexpectedly (signal 9)")});
                    }});
  // The user's stop whose undo could not put the resolver back: the stop shows why, with the
  // provider's English detail (paths among it) inside the user's language.
  const auto stopNotRestored = [disconnected](FakeUiCore& f, ScreenView& v) {
    // Only the stop is scripted, and the toggle on a connected home page asks for a stop, so the
    // one report reaches the user through the stop.
    f.vpn.scriptStop({{disconnected, QStringLiteral("GenericCreateTunError"),
                       QStringLiteral("network settings not fully restored: /etc/resolv.conf is a directory, not a "
                                      "file that its backup can go back into; the backup stays at "
                                      "/var/lib/vornvpn/resolv.conf.backup")}});
    v.app().home()->handleVpnToggle();
  };
  // The same after step is used in three locales, so any difference between these pictures comes
  // from translation alone.
  states.push_back({"dialog-settings-not-restored", "The user's stop left the resolver changed", {}, {},
                    everydayWith(VpnStatus::connected), stopNotRestored});
  states.push_back({"dialog-settings-not-restored-zh-CN", "The same in Simplified Chinese", {},
                    QLocale(QLocale::Chinese, QLocale::China), everydayWith(VpnStatus::connected), stopNotRestored});
  states.push_back({"dialog-settings-not-restored-zh-TW", "The same in Traditional Chinese", {},
                    QLocale(QLocale::Chinese, QLocale::Taiwan), everydayWith(VpnStatus::connected), stopNotRestored});
  // Osaka picked while connected to Tokyo, and the stop before the switch left the resolver
  // changed: that one dialog, and no connect to Osaka, which would fail on the same cause and
  // put "Connection failed" on top of it.
  states.push_back({"dialog-node-switch-not-restored", "A node switch whose stop left the resolver changed: one dialog",
                    {}, {}, everydayWith(VpnStatus::connected), [disconnected](FakeUiCore& f, ScreenView&) {
                      // One shared cause, so the stop's report and the start's report describe the
                      // same underlying problem.
                      const QString why = QStringLiteral(
                          "/etc/resolv.conf is a directory, not a file that its backup can go back into; the backup "
                          "stays at /var/lib/vornvpn/resolv.conf.backup");
                      f.vpn.scriptStop({{disconnected, QStringLiteral("GenericCreateTunError"),
                                         QStringLiteral("network settings not fully restored: ") + why}});
                      // The start is scripted to fail as well. If the app went on to connect after
                      // the failed stop, a second errorDialog would appear, and main reports two
                      // errorDialogs shown at once.
                      f.vpn.scriptStart({{{disconnected, QStringLiteral("GenericCreateTunError"),
                                           QStringLiteral("earlier settings could not be removed: ") + why}},
                                         std::nullopt});
                      // Selecting another node while connected is what sets off the stop and the
                      // switch that follows.
                      f.user.selectVpnNode(testing::sampleNodeByCode("JP-OSA-1"));
                    }});
  // A configuration folder that cannot be written: its cause, and no word of security software.
  states.push_back({"dialog-vpn-settings-unsaved", "The VPN settings cannot be saved: a read-only config folder", {}, {},
                    everydayWith(VpnStatus::disconnected),
                    failedStart({disconnected, QStringLiteral("GenericCreateTunError"),
                                 QStringLiteral("Failed to create VPN manager: cannot save the tunnel configuration in "
                                                "/home/lin/.config/vornvpn: Read-only file system (errno 30)")})});
  states.push_back({"dialog-vpn-settings-unsaved-zh-CN", "The same in Simplified Chinese", {},
                    QLocale(QLocale::Chinese, QLocale::China), everydayWith(VpnStatus::disconnected),
                    failedStart({disconnected, QStringLiteral("GenericCreateTunError"),
                                 QStringLiteral("Failed to create VPN manager: cannot save the tunnel configuration in "
                                                "/home/lin/.config/vornvpn: Read-only file system (errno 30)")})});
  // Shows the home page alone in Simplified Chinese, so the connected screen's text can be checked
  // in that locale without a dialog on top.
  states.push_back({"home-zh-CN", "Simplified Chinese, connected", {}, QLocale(QLocale::Chinese, QLocale::China),
                    everydayWith(VpnStatus::connected), {}});
  // The start-up stopped before the screens: the window holds its reason alone.
  const auto startupFailed = [](Reason why) {
    // The reason is captured by value, since the same Reason is handed to several states.
    return [why](FakeUiCore& f, ScreenView& v) {
      // Hides the normal screens so that only the failure content shows, as it does when start-up
      // stops early.
      v.root()->setVisible(false);
      // Draws the failure into the window's content item instead of as a page, so nothing from the
      // home page's navigation is involved.
      showStartupFailure(f.tr, why, *v.view().contentItem());
    };
  };
  // A wrapping reason: the outer key says what failed, and the inner file reason names the path
  // and the system error behind it.
  const Reason readOnlyHome = Reason::wrapping(QStringLiteral("startup_noSettingsFolder"), QString(),
                                               fileReason(QStringLiteral("/home/lin/.local"), EROFS));
  // The before step does nothing, because a failed start-up never gets as far as the fakes' data.
  states.push_back({"startup-failed", "A home that cannot be written: VornVPN cannot start", {}, {}, [](FakeUiCore&) {},
                    startupFailed(readOnlyHome)});
  states.push_back({"startup-failed-zh-TW", "The same in Traditional Chinese", {},
                    QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan), [](FakeUiCore&) {},
                    startupFailed(readOnlyHome)});
  states.push_back({"startup-failed-service", "The local service could not be started", {},
                    QLocale(QLocale::Chinese, QLocale::China), [](FakeUiCore&) {},
                    startupFailed(Reason(QStringLiteral("startup_noService"), {}, QString()))});
  // The same wrapping shape with a long file path, which the layout check must not find cut off.
  const Reason settingsUnsaved =
      Reason::wrapping(QStringLiteral("startup_settingsUnsaved"), QString(),
                       fileReason(QStringLiteral("/home/lin/.local/share/vornvpn/VornVPN/VornVPNMain.gs"), ENOSPC));
  states.push_back({"startup-failed-disk-full", "A first start on a full disk: the settings cannot be saved", {}, {},
                    [](FakeUiCore&) {}, startupFailed(settingsUnsaved)});
  states.push_back({"startup-failed-disk-full-zh-TW", "The same in Traditional Chinese", {},
                    QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan), [](FakeUiCore&) {},
                    startupFailed(settingsUnsaved)});
  // The host's own start-up failed before the UI could run.
  states.push_back({"startup-failed-runtime-folder", "A file in the place of the runtime folder", {}, {},
                    [](FakeUiCore&) {},
                    startupFailed(hostStartupReason({QStringLiteral("runtimeFolder"), QStringLiteral("/run/user/1000/vornvpn"),
                                                     QStringLiteral("notADirectory"), 0, QString()}))});
  // A long temporary path in a narrow window, in Simplified Chinese, so the layout check looks for
  // wrapped or cut text.
  states.push_back({"startup-failed-instance-lock-zh-CN", "The instance lock on a read-only disk, a long path", {},
                    QLocale(QLocale::Chinese, QLocale::China), [](FakeUiCore&) {},
                    startupFailed(hostStartupReason({QStringLiteral("singleInstance"),
                                                     QStringLiteral("/tmp/vornvpn-1000-Xq3vZ9/instance.lock"), QString(),
                                                     EROFS, QString()}))});

  // Needs no before step: with no nodes the list stays empty.
  states.push_back({"locations-empty", "Locations before any node list has arrived", {}, {},
                    [](FakeUiCore&) {}, openLocations});
  // A second favourite is added after everyday so that favourites take up more than one row at the
  // top.
  states.push_back({"locations-latency", "Sorted by latency: favourites, bars in three colours, failed, unmeasured, the selected node",
                    {}, {},
                    [](FakeUiCore& f) {
                      everyday(f);
                      f.user.setFavorites({QStringLiteral("JP-TYO-1"), QStringLiteral("US-NYC-1")});
                    },
                    openLocations});
  states.push_back({"locations-regions", "Grouped by region", {}, {},
                    [](FakeUiCore& f) {
                      everyday(f);
                      f.user.setGroupByRegions(true);
                    },
                    openLocations});
  // Goes through search, which opens the locations page itself, so no separate openLocations is
  // needed.
  states.push_back({"locations-search", "Searching for \"jp\"", {}, {}, everydayWith(VpnStatus::disconnected),
                    search(QStringLiteral("jp"))});
  states.push_back({"locations-search-none", "A search that matches nothing", {}, {},
                    everydayWith(VpnStatus::disconnected), search(QStringLiteral("zzz"))});
  states.push_back({"locations-fastest", "Fastest mode on: no node selected", {}, {},
                    [](FakeUiCore& f) {
                      everyday(f);
                      f.user.setFastestMode(true);
                    },
                    openLocations});
  // Smart selected in China. settings-global differs only by passing false, so the two pictures
  // show the two routing choices side by side.
  states.push_back({"settings-cn", "Settings in China: routing block, smart selected", {}, {}, inCountry("CN", true),
                    openSettings});
  states.push_back({"settings-global", "Settings in China: global selected", {}, {}, inCountry("CN", false), openSettings});
  states.push_back({"settings-other-country", "Elsewhere: no routing block; log collection on", {}, {},
                    inCountry("US", true, true), openSettings});
  // Each dialog is reached through settings by clicking its control, so it opens over the settings
  // page the way it does for a user.
  states.push_back({"dialog-cluster-info", "Cluster mode explained", {}, {}, inCountry("CN", true), inSettings("clusterInfo")});
  states.push_back({"dialog-device-id-copied", "The device ID was copied", {}, {}, inCountry("CN", true),
                    inSettings("copyDeviceId")});
  // Five presses with a wait after each. Fewer presses would leave the log restart dialog
  // unopened, and the expectation would fail.
  states.push_back({"dialog-log-restart", "Five presses on the version line", {}, {}, inCountry("CN", true),
                    inSettings("versionArea", 5)});
  states.push_back({"update-dialog", "A newer version with a long change log", {}, {}, everydayWith(VpnStatus::connected),
                    updateOffered(QString::fromUtf8(kLongChangelog), false)});
  states.push_back({"update-dialog-forced", "A forced update: no \"later\"", {}, {}, everydayWith(VpnStatus::connected),
                    updateOffered(QStringLiteral("This version fixes a security problem."), true)});
  states.push_back({"update-dialog-empty-changelog", "A newer version without change log", {}, {},
                    everydayWith(VpnStatus::connected), updateOffered(QString(), false)});
  // One progress step of 0.125 with the download held, so the overlay stays at that value while
  // the picture is taken.
  states.push_back({"update-progress", "Downloading: 12.5 % shows 13", {}, {}, everydayWith(VpnStatus::connected),
                    updateStarted({0.125}, std::nullopt, true)});
  // The checker's own reason for a signed package of another version than the one offered.
  states.push_back({"update-failed", "The download failed: the failure dialog over the home screen", {}, {},
                    everydayWith(VpnStatus::connected),
                    updateStarted({0.3}, UpdateReasons::versionMismatch(QStringLiteral("0.0.1"), QStringLiteral("2.0.0")),
                                  false)});
  states.push_back({"update-failed-zh-CN", "The same failure in Simplified Chinese", {}, QLocale(QLocale::Chinese, QLocale::China),
                    everydayWith(VpnStatus::connected),
                    updateStarted({0.3}, UpdateReasons::versionMismatch(QStringLiteral("0.0.1"), QStringLiteral("2.0.0")),
                                  false)});
  // The download fails first. Turning URL opening off comes after that failure and before the
  // click, so only the download page request is refused.
  states.push_back({"update-download-page-failed", "The download page asked for, but no program opens it", {}, {},
                    everydayWith(VpnStatus::connected),
                    [](FakeUiCore& f, ScreenView& v) {
                      updateStarted({0.3}, UpdateReasons::versionMismatch(QStringLiteral("0.0.1"), QStringLiteral("2.0.0")),
                                    false)(f, v);
                      f.platform.canOpenUrls = false;
                      // On the failure dialog this button asks for the download page. With URL
                      // opening off, the result expected is a further errorDialog.
                      click(v, "dialogButton0");
                    }});
  states.push_back({"locations-zh-TW", "Traditional Chinese, sorted by latency", {}, QLocale(QLocale::Chinese, QLocale::Taiwan),
                    everydayWith(VpnStatus::connected), openLocations});
  // The chat states come last. Their expectations are in the map below alongside these.
  appendChatStates(states);
  return states;
}

// Main looks up each state's name here. A state that is missing, or that names nothing, is
// reported as a problem. The optional second value, true, means main takes the picture once
// transitions end, without waiting for two equal frames.
QHash<QString, ScreenshotExpectation> screenshotExpectations() {
  // Each list holds object names of items that must be on screen. A single-name list like these is
  // the page alone.
  const QStringList home{QStringLiteral("vpnHomePage")};
  const QStringList locations{QStringLiteral("vpnLocationsPage")};
  const QStringList settings{QStringLiteral("settingsPage")};
  const QStringList room{QStringLiteral("chatRoomPage")};
  // Takes the list by value, so appending leaves the shared page lists unchanged. Example:
  // with(home, "unreadBadge") gives vpnHomePage and unreadBadge, and home still has one name.
  auto with = [](QStringList names, const char* more) {
    names.append(QString::fromLatin1(more));
    return names;
  };
  // Brace lists such as {{"errorDialog"}} build a one-name list. Lists of two names, such as
  // mediaViewerPage with viewerImage, need every name to show.
  return {
      {"home-allocating", {home, true}},
      {"home-disconnected", {with(home, "unreadBadge")}},
      {"home-busy", {with(home, "connectButtonSpinner"), true}},
      {"home-connecting", {home, true}},
      {"home-connected", {home}},
      {"home-disconnecting", {home, true}},
      {"home-badge-99plus", {with(home, "unreadBadge")}},
      {"home-compact", {home}},
      {"home-snackbar", {with(home, "snackBar")}},
      {"dialog-connection-failed", {{"errorDialog"}}},
      {"dialog-connection-failed-nodetail", {{"errorDialog"}}},
      {"dialog-admin-required", {{"errorDialog"}}},
      {"dialog-connection-lost", {{"errorDialog"}}},
      {"dialog-connection-lost-zh-CN", {{"errorDialog"}}},
      {"dialog-connection-lost-killed-zh-TW", {{"errorDialog"}}},
      {"dialog-settings-not-restored", {{"errorDialog"}}},
      {"dialog-settings-not-restored-zh-CN", {{"errorDialog"}}},
      {"dialog-settings-not-restored-zh-TW", {{"errorDialog"}}},
      {"dialog-node-switch-not-restored", {{"errorDialog"}}},
      {"dialog-vpn-settings-unsaved", {{"errorDialog"}}},
      {"dialog-vpn-settings-unsaved-zh-CN", {{"errorDialog"}}},
      {"update-download-page-failed", {{"errorDialog"}}},
      {"home-zh-CN", {home}},
      {"startup-failed", {{"startupFailed"}}},
      {"startup-failed-zh-TW", {{"startupFailed"}}},
      {"startup-failed-service", {{"startupFailed"}}},
      {"startup-failed-disk-full", {{"startupFailed"}}},
      {"startup-failed-disk-full-zh-TW", {{"startupFailed"}}},
      {"startup-failed-runtime-folder", {{"startupFailed"}}},
      {"startup-failed-instance-lock-zh-CN", {{"startupFailed"}}},
      {"locations-empty", {locations}},
      {"locations-latency", {locations}},
      {"locations-regions", {locations}},
      {"locations-search", {with(locations, "searchField")}},
      {"locations-search-none", {with(locations, "searchField")}},
      {"locations-fastest", {locations}},
      {"settings-cn", {with(settings, "routingBlock")}},
      {"settings-global", {with(settings, "routingBlock")}},
      {"settings-other-country", {settings}},
      {"dialog-cluster-info", {{"clusterInfoDialog"}}},
      {"dialog-device-id-copied", {{"deviceIdCopiedDialog"}}},
      {"dialog-log-restart", {{"logRestartDialog"}}},
      {"update-dialog", {{"updateDialog"}}},
      {"update-dialog-forced", {{"updateDialog"}}},
      {"update-dialog-empty-changelog", {{"updateDialog"}}},
      {"update-progress", {{"progressOverlayBody"}, true}},
      {"update-failed", {{"errorDialog"}}},
      {"update-failed-zh-CN", {{"errorDialog"}}},
      {"locations-zh-TW", {locations}},
      {"chat-loading", {{"chatLoading"}, true}},
      {"chat-error", {{"chatConnectionFailed"}}},
      {"chat-register", {{"chatRegisterForm"}}},
      {"chat-register-error", {{"chatRegisterError"}}},
      {"chat-register-submitting", {{"chatRegisterSpinner"}, true}},
      {"chat-home-user", {{"chatHomePage"}}},
      {"chat-home-admin", {{"chatHomePage"}}},
      {"room-group", {room}},
      {"room-reply-bar", {with(room, "replyBar")}},
      {"room-actions-admin", {{"messageActions"}}},
      {"room-actions-user", {{"messageActions"}}},
      {"room-user-actions", {{"userActions"}}},
      {"room-transfer-confirm", {{"transferDialog"}}},
      {"room-empty", {with(room, "noMessages")}},
      {"room-private", {with(room, "sendLogButton")}},
      {"room-progress", {{"progressHudText"}, true}},
      {"room-untrusted-text", {room}},
      {"fulltext-page", {{"fullTextPage"}}},
      {"user-detail", {{"userDetailPage"}}},
      {"user-detail-no-devices", {{"userDetailPage", "noDevices"}}},
      {"room-group-zh-CN", {room}},
      {"room-media", {room}},
      {"room-upload", {{"progressHudText"}, true}},
      {"room-file-too-large", {with(room, "chatSnackBar")}},
      {"room-open-refused", {{"openRefusedDialog"}}},
      {"room-file-picker", {{"filePicker", "pickerEntry_Receipts"}}},
      {"room-file-picker-zh-CN", {{"filePicker", "pickerEntry_Receipts"}}},
      {"room-save-dialog", {{"filePicker", "pickerFileName"}}},
      {"room-save-replace", {{"replaceDialog"}}},
      {"room-video-unavailable", {with(room, "chatSnackBar")}},
      {"viewer-image", {{"mediaViewerPage", "viewerImage"}}},
      {"viewer-broken", {{"mediaViewerPage", "viewerBroken"}}},
      {"video-downloading", {{"videoPlayerPage", "videoSpinner"}, true}},
      {"video-playing", {{"videoPlayerPage", "videoControls"}, true}},
      {"video-failed", {{"videoPlayerPage", "videoError"}}},
      {"video-download-failed", {{"videoPlayerPage", "videoFailureReason"}}},
      {"chat-register-unreachable-zh-TW", {{"chatRegisterError"}}},
      {"room-send-unreachable", {with(room, "chatSnackBar")}},
      {"room-media-cache-refused", {with(with(room, "imageFailureReason"), "posterFailureReason")}},
      {"viewer-cache-refused", {{"mediaViewerPage", "viewerFailureReason"}}},
      {"room-open-no-program", {with(room, "chatSnackBar")}},
  };
}

}  // namespace vorn::ui
