// The UI library as the process tests build it: the application's own entry and start-up,
// but an installer counts as signed by its publisher when the first example key of RFC 8032
// (section 7.1, TEST 1) signed it, so that a test can serve a signed update to the real
// application. Never installed: the test puts it beside its own copy of vornvpn.
#include <type_traits>

#include "src/ui_startup.h"
#include "vorn/channels/app_entry.h"

extern "C" __attribute__((visibility("default"))) int vornvpn_app_entry(
    QQmlEngine* engine, QQuickWindow* window, vorn::channels::BinaryMessenger* messenger, const VornAppHost* host) {
  vorn::ui::StartupOptions options;
  options.updates.signing_key = QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  return vorn::ui::UiStartup::startIn(engine, window, messenger, host, std::move(options));
}

static_assert(std::is_same_v<decltype(&vornvpn_app_entry), VornAppEntry>);
