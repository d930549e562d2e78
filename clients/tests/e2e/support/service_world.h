// The UI core against the real local service: the service runs in a child process (the
// test service program) on a socket in the test's own runtime directory, its link goes to
// the test API server through the test DNS server, verified against the test CA. The API
// facade's start function launches that child, as the host's entry starts the service.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <vector>

#include "support/ui_world.h"
#include "vorn/peers/api_server.h"
#include "vorn/peers/dns_server.h"
#include "vorn/peers/test_pki.h"
#include "vorn_vpn_kit/src/vorn_api.h"

namespace vorn::ui::test {

// Returns once the child listens on `socket`, or has failed to (see startError()).
class ServiceProcess {
 public:
  ServiceProcess(const QString& socket, std::uint16_t dnsPort, const QString& caFile);
  ~ServiceProcess();

  // Why it does not listen (it exited, or not within the start budget); empty when it does.
  const QString& startError() const { return start_error_; }
  qint64 pid() const { return process_.processId(); }
  bool running() const { return process_.state() != QProcess::NotRunning; }
  void kill();
  void pause();
  void resume();

 private:
  QProcess process_;
  QString start_error_;
};

class ServiceWorld {
 public:
  static constexpr auto kApiHost = "api.vorn.test";

  ServiceWorld();
  ~ServiceWorld();

  // Launches another service process on the facade's socket path and returns once it
  // listens there; a service that does not is a failure of the test.
  ServiceProcess& launch();
  ServiceProcess& service() { return *services.back(); }
  // Creates the facade and starts it with this secure id; a failure carries the start's own
  // error and why any service it launched did not listen.
  ::testing::AssertionResult start(const QString& secureId = QStringLiteral("SECURE-ID-0001"));
  // The API server's requests of one type, decoded.
  std::vector<vorn::PbMessage> requestsOf(vorn::MessageType type) const;
  // How many log lines carry this text.
  int logged(const QString& text) { return ui.log().count(text); }

  std::unique_ptr<peers::TestPki> pki;
  std::unique_ptr<peers::DnsServer> dns;
  std::unique_ptr<peers::ApiServer> server;
  UiWorld ui;
  VornApiOptions options;
  // Whether the facade's start function launches a service (else it only counts).
  bool launchOnStart = true;
  int starts = 0;
  QString socketPath;
  std::vector<std::unique_ptr<ServiceProcess>> services;
  std::unique_ptr<VornApi> api;

 private:
  QTemporaryDir runtime_;
};

// A configuration the test API server answers with: country CN, two countries of nodes.
vorn::ClientConfigResponse testConfig();

}  // namespace vorn::ui::test
