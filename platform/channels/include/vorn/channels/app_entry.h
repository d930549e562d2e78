// How the host application starts the UI library: it loads the library from its own
// directory and calls this entry once, on the main thread, after its own channels exist.
#pragma once

class QQmlEngine;
class QQuickWindow;

namespace vorn::channels {
class BinaryMessenger;
}

extern "C" {
// What the UI library tells the host besides its entry's result. The library keeps a copy.
struct VornAppHost {
  // The window says why something failed that the process must end with status 1 for, as it
  // does after the host's own start-up's failures; the host ends it so once the window is
  // closed. So far: the UI's start-up could not go on (a step that failed, during the entry or
  // after it), or the tunnel that closing the window stopped could not put back the network
  // settings it had changed. Called on the main thread, maybe more than once.
  void (*failure_shown)(void* context);
  void* context;
};

// Builds the UI in `window` with `engine` and talks to the host over `messenger` (the UI's
// end of the bus). Returns 0 when the UI's start-up is under way; any other value makes the
// host show a failure of its own.
using VornAppEntry = int (*)(QQmlEngine* engine, QQuickWindow* window,
                             vorn::channels::BinaryMessenger* messenger, const VornAppHost* host);

// Why the host's own start-up could not go on before the UI could be started (no usable
// runtime directory, no single-instance lock, ...): the UI library says it in `window` in the
// user's language, as it says its own start-up's failures. Every text is UTF-8.
struct VornStartupFailure {
  // What could not be done: one of the vorn::channels::kStartupFailure* names.
  const char* what;
  // The file or folder at fault, or "".
  const char* path;
  // Why what is at `path` was refused: a folder ("notADirectory", "otherOwner",
  // "openToOthers"), or what stands where a socket belongs ("directoryNotSocket",
  // "fileNotSocket", "linkNotSocket", "fifoNotSocket", "notASocket"); "" when the system's
  // error says why.
  const char* refusal;
  // The system's error (errno), 0 when none.
  int error_number;
  // The host's English words for it, as its log has them.
  const char* log;
};
// Returns 0 when the window says why.
using VornAppFailureEntry = int (*)(QQuickWindow* window, const VornStartupFailure* failure);
}

namespace vorn::channels {

inline constexpr const char* kAppLibraryFile = "libvornvpn_app.so";
inline constexpr const char* kAppEntrySymbol = "vornvpn_app_entry";
inline constexpr const char* kAppFailureEntrySymbol = "vornvpn_app_startup_failed";

// The runtime directory (the socket's and the instance lock's place) cannot be used.
inline constexpr const char* kStartupFailureRuntimeFolder = "runtimeFolder";
// Another instance holds the lock but does not answer.
inline constexpr const char* kStartupFailureSilentInstance = "silentInstance";
// The single-instance lock or the activation socket cannot be set up.
inline constexpr const char* kStartupFailureSingleInstance = "singleInstance";
// Anything else of the host's (its log's words are the cause).
inline constexpr const char* kStartupFailureHost = "host";

}  // namespace vorn::channels
