// The UI library's entry: the start-up runs from here, on the host's main thread, and shows
// the root screen in the host's window once the UI core is up.
#include <type_traits>

#include "src/ui_startup.h"
#include "vorn/channels/app_entry.h"

extern "C" __attribute__((visibility("default"))) int vornvpn_app_entry(
    QQmlEngine* engine, QQuickWindow* window, vorn::channels::BinaryMessenger* messenger) {
  return vorn::ui::UiStartup::startIn(engine, window, messenger);
}

// The host finds the entry by name; the type check keeps the two sides in step.
static_assert(std::is_same_v<decltype(&vornvpn_app_entry), VornAppEntry>);
