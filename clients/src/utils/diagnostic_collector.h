// The diagnostic report support staff get in the chat: the application's version, platform
// facts and what the system's tools say about routes, rules, DNS, proxies and interfaces.
// Only reads; changes nothing on the system.
#pragma once

#include <QObject>
#include <QStringList>
#include <QString>
#include <chrono>
#include <functional>

namespace vorn::ui {

struct DiagnosticSettings {
  // Each tool is killed, with whatever it started, at this limit.
  std::chrono::milliseconds command_limit{10000};
  // The most one section holds: a routing table with a full view of the internet is large,
  // and the report goes into one chat upload.
  qsizetype section_cap = 256 * 1024;
  // Where the tunnel provider writes proxy.env and proxy.pac while it runs: its default state
  // directory, the one the host starts it with.
  QString provider_state_directory = QStringLiteral("/var/lib/vornvpn");
};

// The proxy settings of the desktop session this process runs in, as the report shows them
// after the desktop's own settings: the proxy variables of the environment that are set,
// "name=value" a line, with any password in a URL masked.
QStringList proxyEnvironmentLines();

class DiagnosticCollector {
 public:
  // Runs the tools one after the other and hands the report to `done` on `context`'s
  // thread. Never fails: a tool that is missing or too slow leaves a failure line.
  static void collect(QObject* context, std::function<void(QString)> done, DiagnosticSettings settings = {});
};

}  // namespace vorn::ui
