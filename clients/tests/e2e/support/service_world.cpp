#include "e2e/support/service_world.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <QFileInfo>

#include "support/facade_world.h"
#include "support/wait.h"

namespace vorn::ui::test {

using namespace std::chrono_literals;

ServiceProcess::ServiceProcess(const QString& socket, std::uint16_t dnsPort, const QString& caFile) {
  process_.setProcessChannelMode(QProcess::ForwardedChannels);
  process_.start(QStringLiteral(VORN_UI_TEST_SERVICE_EXE), {socket, QString::number(dnsPort), caFile});
  EXPECT_TRUE(process_.waitForStarted(5000)) << process_.errorString().toStdString();
}

ServiceProcess::~ServiceProcess() {
  if (!running()) return;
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

  socketPath = runtime_.path() + QStringLiteral("/vv.s");
  options.server = UiSettings{QString::fromLatin1(kApiHost), server->port()};
  options.ipc = fastIpcSettings();
  options.device = testDevice();
  options.runtimeDir = runtime_.path();
  options.start = [this](const char* path) {
    ++starts;
    EXPECT_EQ(QString::fromUtf8(path), socketPath);
    if (launchOnStart) launch();
  };
}

ServiceWorld::~ServiceWorld() {
  api.reset();
  services.clear();
}

ServiceProcess& ServiceWorld::launch() {
  services.push_back(std::make_unique<ServiceProcess>(socketPath, dns->port(), QString::fromStdString(pki->ca_file())));
  return *services.back();
}

bool ServiceWorld::start(const QString& secureId) {
  auto made = VornApi::create(ui.api(), options);
  EXPECT_TRUE(made.has_value());
  if (!made) return false;
  api = std::move(*made);
  std::optional<Result<void, QString>> done;
  api->start(secureId, [&done](Result<void, QString> r) { done = std::move(r); });
  EXPECT_TRUE(waitUntil([&] { return done.has_value(); }, 20s));
  return done && *done;
}

std::vector<vorn::PbMessage> ServiceWorld::requestsOf(vorn::MessageType type) const {
  std::vector<vorn::PbMessage> out;
  for (const auto& r : server->requests()) {
    if (r.decoded && r.message.type() == type) out.push_back(r.message);
  }
  return out;
}

}  // namespace vorn::ui::test
