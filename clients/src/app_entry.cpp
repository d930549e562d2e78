// The UI library's entry: the start-up runs from here, on the host's main thread, and shows
// the root screen in the host's window once the UI core is up.
#include <type_traits>

#include "src/host_startup_failure.h"
#include "src/ui_startup.h"
#include "vorn/channels/app_entry.h"

extern "C" __attribute__((visibility("default"))) int vornvpn_app_entry(
    QQmlEngine* engine, QQuickWindow* window, vorn::channels::BinaryMessenger* messenger, const VornAppHost* host) {
  return vorn::ui::UiStartup::startIn(engine, window, messenger, host);
}

// The host's own start-up failed before the UI could start: the window says why, as the
// UI's start-up says its own failures.
extern "C" __attribute__((visibility("default"))) int vornvpn_app_startup_failed(QQuickWindow* window,
                                                                                const VornStartupFailure* failure) {
  if (window == nullptr || failure == nullptr) return 1;
  vorn::ui::UiStartup::showHostFailure(*window, vorn::ui::HostStartupFailure::from(*failure));
  return 0;
}

// The host finds the entries by name; the type checks keep the two sides in step.
static_assert(std::is_same_v<decltype(&vornvpn_app_entry), VornAppEntry>);
static_assert(std::is_same_v<decltype(&vornvpn_app_startup_failed), VornAppFailureEntry>);
