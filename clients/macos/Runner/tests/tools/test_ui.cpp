// A stand-in for the UI library in vornvpn's process tests. It builds no UI; like the real
// one it binds the local service's entry by name in the host process, and it drives the
// VPN-kit channel as the test's environment says. What it sees goes to standard error,
// which the tests read as the host's log.
//
//   VORN_TEST_UI_API_SOCKET=PATH     call vorn_api_start(PATH)
//   VORN_TEST_UI_VPN_CONFIG=FILE     invoke "startVpn" with the file's text as "vpnConfig"
//                                    (a file, so that the text is in no process's environment)
//   VORN_TEST_UI_SWITCHES=1          once connected, switch fastest mode on and cluster mode off
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QCborMap>
#include <QFile>
#include <QObject>
#include <QQuickWindow>

#include "vorn/channels/app_entry.h"
#include "vorn/channels/method_channel.h"

namespace {

using vorn::channels::MethodCall;
using vorn::channels::MethodChannel;
using vorn::channels::MethodResponse;

void say(const QString& line) {
  std::fprintf(stderr, "test ui: %s\n", line.toUtf8().constData());
  std::fflush(stderr);
}

// Lives with the window, which the host takes down before its channels.
class VpnChannel : public QObject {
 public:
  VpnChannel(vorn::channels::BinaryMessenger& messenger, QObject* parent)
      : QObject(parent), channel_(messenger, QStringLiteral("tech.pinecrestlab.vornvpn_kit/method")) {
    channel_.set_method_call_handler([this](const MethodCall& call) {
      const QCborMap args = call.arguments.toMap();
      const QString state = args.value(QStringLiteral("state")).toString();
      say(QStringLiteral("%1 state=%2 errorType=%3 errorDetail=%4")
              .arg(call.method, state, args.value(QStringLiteral("errorType")).toString(QStringLiteral("null")),
                   args.value(QStringLiteral("errorDetail")).toString(QStringLiteral("null"))));
      if (state == QStringLiteral("Connected") && std::getenv("VORN_TEST_UI_SWITCHES") != nullptr) switch_modes();
      return MethodResponse::success();
    });
  }
  MethodChannel& channel() { return channel_; }

 private:
  void switch_modes() {
    QCborMap on, off;
    on.insert(QStringLiteral("enabled"), true);
    off.insert(QStringLiteral("enabled"), false);
    channel_.invoke_method(QStringLiteral("setFastestMode"), on);
    channel_.invoke_method(QStringLiteral("setClusterEnabled"), off);
  }

  MethodChannel channel_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int vornvpn_app_entry(
    QQmlEngine*, QQuickWindow* window, vorn::channels::BinaryMessenger* messenger, const VornAppHost*) {
  using ApiStart = void (*)(const char*);
  auto api_start = reinterpret_cast<ApiStart>(dlsym(RTLD_DEFAULT, "vorn_api_start"));
  say(api_start != nullptr ? QStringLiteral("found vorn_api_start") : QStringLiteral("no vorn_api_start"));
  if (const char* socket = std::getenv("VORN_TEST_UI_API_SOCKET"); socket != nullptr && api_start != nullptr) {
    api_start(socket);
  }
  auto* vpn = new VpnChannel(*messenger, window);
  if (const char* config = std::getenv("VORN_TEST_UI_VPN_CONFIG"); config != nullptr) {
    QFile file(QString::fromUtf8(config));
    if (!file.open(QIODevice::ReadOnly)) {
      say(QStringLiteral("cannot read %1").arg(file.fileName()));
      return 1;
    }
    QCborMap args;
    args.insert(QStringLiteral("vpnConfig"), QString::fromUtf8(file.readAll()));
    vpn->channel().invoke_method(QStringLiteral("startVpn"), args, [](const MethodResponse& r) {
      say(QStringLiteral("startVpn answered %1").arg(r.is_success() ? QStringLiteral("ok") : QStringLiteral("error")));
    });
  }
  return 0;
}
