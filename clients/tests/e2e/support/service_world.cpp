/*
 * Builds the end-to-end setup and runs the local service as a child process. ServiceWorld creates
 * a test PKI, a DNS server that resolves the API host to loopback, and an API server that uses the
 * good certificate and has a scripted configuration reply. It then fills in the facade options,
 * whose start hook launches a ServiceProcess. start() creates the facade, waits for its start
 * callback and adds any child's listen error to the result, while requestsOf reads back what the
 * API server received. The destructor drops the facade and the children before the runtime
 * directory that holds the socket is removed.
 */
#include "e2e/support/service_world.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <QFileInfo>

#include "support/facade_world.h"
#include "support/process_wait.h"
#include "support/wait.h"

namespace vorn::ui::test {

using namespace std::chrono_literals;

ServiceProcess::ServiceProcess(const QString& socket, std::uint16_t dnsPort, const QString& caFile) {
  // Forwarded channels send the child's own output into the test's output.
  process_.setProcessChannelMode(QProcess::ForwardedChannels);
  process_.start(QStringLiteral(VORN_UI_TEST_SERVICE_EXE), {socket, QString::number(dnsPort), caFile});
  // The facade's start function returns only when the service can take its connection, as
  // the host's in-process entry does; the facade's own short connect schedule then holds.
  if (auto listening = waitUntilListening(process_, socket); !listening) start_error_ = listening.error();
}

ServiceProcess::~ServiceProcess() {
  if (!running()) return;
  // A stopped child does not act on the terminate signal until it is continued, so it is resumed
  // first; if it has not exited after 5 s it is killed.
  resume();
  process_.terminate();
  if (!process_.waitForFinished(5000)) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

void ServiceProcess::kill() {
  process_.kill();
  process_.waitForFinished(5000);
}

// SIGSTOP freezes the child without closing its socket, so the client sees silence rather than a
// disconnect.
void ServiceProcess::pause() {
  ::kill(static_cast<pid_t>(pid()), SIGSTOP);
}

void ServiceProcess::resume() {
  ::kill(static_cast<pid_t>(pid()), SIGCONT);
}

vorn::ClientConfigResponse testConfig() {
  vorn::ClientConfigResponse config;
  config.set_country_code("CN");
  config.set_country("China");
  config.set_my_ip("198.51.100.7");
  config.set_smart_cn_vpn_mode(true);
  auto& nodes = *config.mutable_nodes_response()->mutable_nodes_by_country();
  auto* jp = nodes["JP"].add_nodes();
  jp->set_code("JP1");
  jp->set_ip("203.0.113.1");
  auto* us = nodes["US"].add_nodes();
  us->set_code("US1");
  us->set_ip("203.0.113.2");
  return config;
}

ServiceWorld::ServiceWorld() {
  EXPECT_TRUE(runtime_.isValid());
  auto made = peers::TestPki::create();
  EXPECT_TRUE(made.has_value());
  pki = std::make_unique<peers::TestPki>(std::move(*made));
  auto certs = pki->standard();
  EXPECT_TRUE(certs.has_value());

  peers::DnsOptions dns_options;
  // The service resolves the API host through this server, which answers with loopback, where the
  // API server listens.
  dns_options.records[kApiHost] = {"127.0.0.1"};
  dns = std::make_unique<peers::DnsServer>(std::move(dns_options));
  EXPECT_TRUE(dns->start().has_value());

  peers::ApiOptions api_options;
  api_options.quic.cert_file = certs->good.cert_file;
  api_options.quic.key_file = certs->good.key_file;
  server = std::make_unique<peers::ApiServer>(std::move(api_options));
  EXPECT_TRUE(server->start().has_value());
  vorn::PbMessage config;
  *config.mutable_client_config_response() = testConfig();
  server->script(vorn::CLIENT_CONFIG, peers::Answer::reply(config));

  // The socket lives in this world's own temporary directory, so separate worlds never share a
  // path.
  socketPath = runtime_.path() + QStringLiteral("/vv.s");
  options.server = UiSettings{QString::fromLatin1(kApiHost), server->port()};
  options.ipc = fastIpcSettings();
  options.device = testDevice();
  options.runtimeDir = runtime_.path();
  options.start = [this](const char* path) {
    ++starts;
    // The facade must hand its start hook the same path that the children listen on.
    EXPECT_EQ(QString::fromUtf8(path), socketPath);
    if (launchOnStart) launch();
  };
}

ServiceWorld::~ServiceWorld() {
  // This runs before the members are destroyed: the facade and the children go first, so the
  // temporary directory with the socket is removed only once nothing uses it.
  api.reset();
  services.clear();
}

ServiceProcess& ServiceWorld::launch() {
  // Each launch appends a process, and service() returns the latest one, so after a relaunch the
  // earlier child stays owned until the world ends.
  services.push_back(std::make_unique<ServiceProcess>(socketPath, dns->port(), QString::fromStdString(pki->ca_file())));
  EXPECT_EQ(services.back()->startError(), QString()) << "the service did not listen";
  return *services.back();
}

::testing::AssertionResult ServiceWorld::start(const QString& secureId) {
  auto made = VornApi::create(ui.api(), options);
  if (!made) return ::testing::AssertionFailure() << "VornApi::create: " << made.error().toStdString();
  api = std::move(*made);
  std::optional<Result<void, QString>> done;
  api->start(secureId, [&done](Result<void, QString> r) { done = std::move(r); });
  waitUntil([&] { return done.has_value(); }, 60s);
  ::testing::AssertionResult result = done && *done ? ::testing::AssertionSuccess() : ::testing::AssertionFailure();
  if (!done) {
    result << "the facade's start did not report within 60 s";
  } else if (!*done) {
    result << "the facade's start failed: " << done->error().toStdString();
  }
  for (const auto& s : services) {
    if (!s->startError().isEmpty()) result << "; " << s->startError().toStdString();
  }
  return result;
}

std::vector<vorn::PbMessage> ServiceWorld::requestsOf(vorn::MessageType type) const {
  std::vector<vorn::PbMessage> out;
  for (const auto& r : server->requests()) {
    // Requests the server could not decode are skipped.
    if (r.decoded && r.message.type() == type) out.push_back(r.message);
  }
  return out;
}

}  // namespace vorn::ui::test
