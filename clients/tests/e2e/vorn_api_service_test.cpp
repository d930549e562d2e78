// The API facade and its IPC client against the real local service in a child process, and
// once in this process through the real lookup of the service's entry.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "e2e/support/service_world.h"
#include "support/text.h"
#include "support/wait.h"
#include "vorn/api/service.h"
#include "vorn_vpn_kit/src/utils/app_version.h"

namespace vorn::ui::test {
namespace {

using namespace std::chrono_literals;

TEST(VornApiWithService, TheServicesPushesReachTheStateAndARestartedUiStartsWithThem) {
  ServiceWorld w;
  ASSERT_TRUE(w.start(q("SECURE-ID-0001")));
  EXPECT_EQ(w.starts, 1);
  ASSERT_TRUE(waitUntil([&] { return w.ui.api().hasConfig() && w.ui.api().nodeCount() == 2; }, 60s));
  EXPECT_EQ(w.ui.api().configCountryCode(), q("CN"));

  // The handshake's facts as the API server sees them in the configuration request.
  const auto fetches = w.requestsOf(vorn::CLIENT_CONFIG);
  ASSERT_GE(fetches.size(), 1u);
  const vorn::ClientConfigRequest& r = fetches[0].client_config_request();
  EXPECT_EQ(r.device_id(), "SECURE-ID-0001");
  EXPECT_EQ(r.os_type(), "Linux");
  EXPECT_EQ(r.os_version(), "TestOS 1.0");
  EXPECT_EQ(r.device_model(), "Model-1");
  EXPECT_EQ(r.app_version(), AppVersion::fromPlatform().canonical().toStdString());
  EXPECT_EQ(r.language(), "zh-Hans");

  // A new run of the UI has both before it reaches the service.
  w.api.reset();
  w.ui.storage().sync();
  w.ui.restart();
  EXPECT_TRUE(w.ui.api().hasConfig());
  EXPECT_EQ(w.ui.api().configCountryCode(), q("CN"));
  EXPECT_EQ(w.ui.api().nodeCount(), 2);
}

TEST(VornApiWithService, AStoppedServiceMissesItsPingsAndTheUiReconnectsOnceItRuns) {
  ServiceWorld w;
  w.options.ipc.ping_interval = 300ms;
  w.options.ipc.ping_answer = 200ms;
  w.options.ipc.reconnect = {10, 50ms};
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(waitUntil([&] { return w.logged(q("[VornAPI] LOCAL_START succeeded")) == 1; }));
  w.service().pause();
  ASSERT_TRUE(waitUntil([&] { return w.logged(q("[uds-client] keepalive timeout, forcing disconnect")) >= 1; }, 60s));
  w.service().resume();
  ASSERT_TRUE(waitUntil([&] { return w.logged(q("[VornAPI] LOCAL_START succeeded")) >= 2; }, 60s))
      << "waiting for the handshake again once the service runs";
  EXPECT_TRUE(waitUntil([&] { return w.api->isConnected(); }));
  EXPECT_EQ(w.starts, 1);
}

TEST(VornApiWithService, AKilledAndRestartedServiceGetsTheHandshakeAgainUnderANewId) {
  ServiceWorld w;
  w.options.ipc.reconnect = {10, 100ms};
  w.options.ipc.reconnect_slow = {50, 100ms};
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(waitUntil([&] { return w.ui.api().hasConfig(); }, 60s));
  EXPECT_TRUE(w.ui.log().has(q("[uds-client] response: type=LOCAL_START, req_id=1")));
  const std::size_t fetches = w.requestsOf(vorn::CLIENT_CONFIG).size();
  w.service().kill();
  ASSERT_TRUE(waitUntil([&] { return !w.api->isConnected(); }));
  w.launch();
  ASSERT_TRUE(waitUntil([&] { return w.logged(q("[VornAPI] LOCAL_START succeeded")) == 2; }, 60s))
      << "waiting for the handshake with the relaunched service";
  EXPECT_TRUE(w.ui.log().has(q("[uds-client] response: type=LOCAL_START, req_id=2")));
  // Every handshake makes the service fetch the configuration again.
  EXPECT_TRUE(waitUntil([&] { return w.requestsOf(vorn::CLIENT_CONFIG).size() > fetches; }, 60s));
  EXPECT_EQ(w.starts, 1);
}

TEST(VornApiWithService, AServiceGoneForGoodIsStartedAgainAfterSixtyFailedAttempts) {
  ServiceWorld w;
  w.options.ipc.after_restart = {20, 100ms};
  ASSERT_TRUE(w.start());
  w.service().kill();
  // A sanitizer-built service takes seconds to start on a loaded machine.
  ASSERT_TRUE(waitUntil([&] { return w.logged(q("[VornAPI] LOCAL_START succeeded")) == 2; }, 60s))
      << "waiting for the handshake with the service started again";
  EXPECT_EQ(w.starts, 2);
  EXPECT_EQ(w.logged(q("[uds-client] reconnect failed after 60 attempts, restarting server as fallback")), 1);
  const QStringList lines = w.ui.log().messages(q("IPC"));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& l) {
    return l.startsWith(q("[ipc-client] post-restart reconnected on attempt "));
  }));
}

TEST(VornApiWithService, WithoutAServiceTheStartFailsAfterTwentyAttempts) {
  ServiceWorld w;
  w.launchOnStart = false;
  ASSERT_FALSE(w.start());
  EXPECT_EQ(w.starts, 1);
  EXPECT_EQ(w.ui.log().messages(q("IPC")).filter(q("[ipc-client] connect attempt ")).size(), 20);
}

TEST(VornApiInProcess, TheFacadeFindsTheServicesEntryByNameAndStartsIt) {
  ServiceWorld w;
  vorn::api::ServiceSettings settings;
  settings.trust_roots_pem = w.pki->ca_pem();
  settings.link.resolver = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), w.dns->port());
  settings.core.fetch_start_delay = 20ms;
  settings.worker_threads = 2;
  vorn::api::configure_service(std::move(settings));
  w.options.start = nullptr;  // looked up in this program, which exports it as the host does
  // The entry returns before its thread listens: the facade's own tries are all the wait
  // there is, so they span seconds on a busy machine.
  w.options.ipc.connect = {20, 500ms};
  ASSERT_TRUE(w.start());
  EXPECT_EQ(w.starts, 0);
  EXPECT_TRUE(w.ui.log().has(q("[VornAPI] LOCAL_START succeeded")));
  ASSERT_TRUE(waitUntil([&] { return w.ui.api().hasConfig(); }, 60s));
  w.api->dispose();
  vorn::api::stop_service();
}

}  // namespace
}  // namespace vorn::ui::test
