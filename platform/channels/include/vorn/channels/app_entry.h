// How the host application starts the UI library: it loads the library from its own
// directory and calls this entry once, on the main thread, after its own channels exist.
#pragma once

class QQmlEngine;
class QQuickWindow;

namespace vorn::channels {
class BinaryMessenger;
}

extern "C" {
// Builds the UI in `window` with `engine` and talks to the host over `messenger` (the UI's
// end of the bus). Returns 0 when the UI started; any other value makes the host quit.
using VornAppEntry = int (*)(QQmlEngine* engine, QQuickWindow* window,
                             vorn::channels::BinaryMessenger* messenger);
}

namespace vorn::channels {

inline constexpr const char* kAppLibraryFile = "libvornvpn_app.so";
inline constexpr const char* kAppEntrySymbol = "vornvpn_app_entry";

}  // namespace vorn::channels
