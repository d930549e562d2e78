// The home screen's state over a UI core of fakes, with timings short enough for tests, and
// helpers for nodes and event-loop waits.
#pragma once

#include <QTest>
#include <chrono>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pages/vpn_home_page_state.h"
#include "support/wait.h"
#include "testing/fake_ui_core.h"

// Readable texts in assertion messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace vorn::ui::test {

using namespace std::chrono_literals;

// Each wait is cut to tens or hundreds of milliseconds, so a test that runs into a limit, such as
// the 300 ms connect attempt, ends quickly; fields not set here keep whatever HomeTimings starts
// them at.
inline HomeTimings shortTimings() {
  HomeTimings t;
  t.spinnerFrame = 20ms;
  t.busyRelease = 20ms;
  t.connectAttempt = 300ms;
  t.disconnectWaitLimit = 300ms;
  t.quitStopLimit = 300ms;
  t.connectivityDebounce = 100ms;
  t.startupUpdateCheck = 20ms;
  t.resumeUpdateCheck = 10ms;
  t.titleTapReset = 200ms;
  return t;
}

inline vorn::VpnNode node(const std::string& code, const std::string& country = "jp", const std::string& ip = "203.0.113.7",
                          const std::string& speed = {}) {
  vorn::VpnNode n;
  n.set_code(code);
  n.set_name("Node " + code);
  n.set_country_code(country);
  n.set_ip(ip);
  n.set_speed_test_result(speed);
  n.mutable_hysteria()->set_port(443);
  n.mutable_hysteria()->set_auth("secret-" + code);
  return n;
}

// Each pair becomes one key of nodes_by_country, with its nodes in the order given; a key given
// twice gets the second list appended to the first, since operator[] returns the entry already
// there.
inline vorn::VpnNodesResponse nodeList(const std::vector<std::pair<std::string, std::vector<vorn::VpnNode>>>& countries) {
  vorn::VpnNodesResponse list;
  for (const auto& [key, nodes] : countries) {
    auto& entry = (*list.mutable_nodes_by_country())[key];
    for (const auto& n : nodes) *entry.add_nodes() = n;
  }
  return list;
}

inline vorn::ClientConfigResponse configFor(const std::string& countryCode) {
  vorn::ClientConfigResponse config;
  config.set_country_code(countryCode);
  return config;
}

// The home state started as the screen starts it: built, then its first frame.
struct HomeWorld {
  explicit HomeWorld(HomeTimings timings = shortTimings()) : timings(timings) {}

  // The signals are connected before initState, so a dialog, snack or locations request emitted
  // while the state starts is recorded too; firstFrame false leaves the state as it is before its
  // first frame is drawn.
  void start(bool firstFrame = true) {
    home = std::make_unique<VpnHomePageState>(fakes.core(), timings);
    QObject::connect(home.get(), &VpnHomePageState::dialogRequested, [this](const QVariantMap& d) { dialogs.append(d); });
    QObject::connect(home.get(), &VpnHomePageState::snackBarRequested, [this](const QString& s) { snacks.append(s); });
    QObject::connect(home.get(), &VpnHomePageState::locationsRequested, [this] { ++locations; });
    home->initState();
    if (firstFrame) home->firstFrameDrawn();
  }

  testing::FakeUiCore fakes;
  HomeTimings timings;
  std::unique_ptr<VpnHomePageState> home;
  // Every dialog, snack text and locations request the home state emitted, in order.
  QList<QVariantMap> dialogs;
  QStringList snacks;
  int locations = 0;
};

}  // namespace vorn::ui::test
