// Why the host's start-up cannot go on before the UI runs (no usable runtime directory, no
// single-instance lock, a UI library that does not load), and the window that says so: the
// process does not end with a line on its standard error alone, it shows why in a window of
// the main window's size until the user closes it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "vorn/file_io.h"

class QQuickView;

namespace vorn::host {

struct StartupFailure {
  // What could not be done: one of vorn::channels::kStartupFailure*.
  std::string what;
  // The file or folder at fault, or empty.
  std::filesystem::path path;
  // Why what is at `path` was refused: a folder ("notADirectory", "otherOwner",
  // "openToOthers"), or what stands where a socket belongs ("directoryNotSocket",
  // "fileNotSocket", "linkNotSocket", "fifoNotSocket", "notASocket"); empty when neither.
  std::string refusal;
  // The system's error, 0 when none.
  int error_number = 0;
  // The log's English words.
  std::string log;

  static StartupFailure runtime_folder(const DirectoryRefusal& refusal);
  // A system call on `path` failed with `error_number`; `log` says which.
  static StartupFailure system(std::string what, std::filesystem::path path, int error_number, std::string log);
  static StartupFailure other(std::string what, std::string log);
  // A file of `mode` (lstat's) stands at `path`, where a socket belongs; it is left as it is.
  static StartupFailure not_a_socket(std::string what, std::filesystem::path path, mode_t mode);
};

// Needs the QGuiApplication. The UI library from `app_dir` says why in the user's language;
// when it cannot be loaded, the window says it in the host's English words.
std::unique_ptr<QQuickView> show_startup_failure(const StartupFailure& failure, const std::filesystem::path& app_dir);

}  // namespace vorn::host
