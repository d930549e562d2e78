// The caches that Qt and the GL driver would keep on disk for themselves. Nothing of theirs
// may be written under the user's cache before the application has checked its own cache
// directory: Qt's disk cache of compiled QML is off for good (the screens' QML is compiled
// into the UI library), and so is Qt's own cache of shader programs, which Qt keeps in the
// user's shared cache ($XDG_CACHE_HOME/qtshadercache-*) and cannot be told to keep elsewhere.
// Mesa's shader cache goes into $XDG_CACHE_HOME/vornvpn once that has been made (0700) and
// found to be a real directory of this user with no access for others, on a disk with room
// to spare; else it is off.
#pragma once

#include <string>

#include "vorn/result.h"

namespace vorn::host {

// Makes and checks the cache directory and sets the process's environment and Qt's
// attributes for the caches. Called in main before the application object exists, while no
// other thread runs: Mesa reads its variables when the first GL context is made, Qt's QML
// engine its own when it is made. The checked directory, or why Mesa's cache is off.
Result<std::string, std::string> confine_caches();

}  // namespace vorn::host
