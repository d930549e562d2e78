/*
 * Describes a start-up that cannot go on and shows it in the main window. The factories fill the
 * failure's what, path, refusal tag, error number and log line, each for one kind of failure.
 * show_startup_failure makes the main window and loads the UI library's failure entry by name,
 * then hands it a C view of the failure. If the library cannot be loaded, lacks the entry, or the
 * entry returns nonzero, the reason is logged and the host draws its own English notice from the
 * log line instead. The window is shown and returned to the caller either way.
 */
#include "vorn/host/startup_failure.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <QQuickView>

#include "vorn/channels/app_entry.h"
#include "vorn/channels/notice_item.h"
#include "vorn/format.h"
#include "vorn/host/host_application.h"
#include "vorn/host/host_log.h"

namespace vorn::host {
namespace {

// The UI library's failure entry, or why it cannot be had.
Result<VornAppFailureEntry, std::string> failure_entry(const std::filesystem::path& app_dir) {
  const auto path = app_dir / channels::kAppLibraryFile;
  // RTLD_NOW binds every symbol at load, so a library with unresolved symbols fails here with a
  // dlerror message rather than later inside the entry.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return err(vorn::format("cannot load {}: {}", path.string(), dlerror()));
  auto entry = reinterpret_cast<VornAppFailureEntry>(dlsym(library, channels::kAppFailureEntrySymbol));
  if (entry == nullptr) return err(vorn::format("{} has no entry {}", path.string(), channels::kAppFailureEntrySymbol));
  return entry;
}

}  // namespace

StartupFailure StartupFailure::runtime_folder(const DirectoryRefusal& refusal) {
  StartupFailure f;
  f.what = channels::kStartupFailureRuntimeFolder;
  f.path = refusal.path;
  // Each refusal kind but kSystemError becomes a text tag; a system error leaves the tag empty and
  // passes its errno value instead.
  switch (refusal.kind) {
    case DirectoryRefusal::Kind::kNotADirectory: f.refusal = "notADirectory"; break;
    case DirectoryRefusal::Kind::kOtherOwner: f.refusal = "otherOwner"; break;
    case DirectoryRefusal::Kind::kOpenToOthers: f.refusal = "openToOthers"; break;
    case DirectoryRefusal::Kind::kSystemError: f.error_number = refusal.error.value(); break;
  }
  // The e2e start-up test looks for this prefix in the log.
  f.log = "no usable runtime directory: " + refusal.message();
  return f;
}

StartupFailure StartupFailure::system(std::string what, std::filesystem::path path, int error_number, std::string log) {
  StartupFailure f;
  f.what = std::move(what);
  f.path = std::move(path);
  f.error_number = error_number;
  f.log = std::move(log);
  return f;
}

// Only what and log are set; path stays empty.
StartupFailure StartupFailure::other(std::string what, std::string log) {
  StartupFailure f;
  f.what = std::move(what);
  f.log = std::move(log);
  return f;
}

StartupFailure StartupFailure::not_a_socket(std::string what, std::filesystem::path path, mode_t mode) {
  StartupFailure f;
  f.what = std::move(what);
  // The tests run from most to least specific kind, so a mode matching none of them falls to the
  // generic "notASocket".
  f.refusal = S_ISDIR(mode)    ? "directoryNotSocket"
              : S_ISREG(mode)  ? "fileNotSocket"
              : S_ISLNK(mode)  ? "linkNotSocket"
              : S_ISFIFO(mode) ? "fifoNotSocket"
                               : "notASocket";
  // In the words the local service uses for the same case at its own socket's path.
  f.log = vorn::format("cannot listen on {}: {} is there, not a socket; it is left as it is", path.string(),
                       file_kind(mode));
  // Moved only after the log line is formatted, which still reads path; moving it first would
  // leave an empty path in the message.
  f.path = std::move(path);
  return f;
}

std::unique_ptr<QQuickView> show_startup_failure(const StartupFailure& failure, const std::filesystem::path& app_dir) {
  auto window = make_main_window();
  const std::string path = failure.path.string();
  // The pointers borrow from failure and the local path string, so they stay valid only until this
  // function returns.
  const VornStartupFailure given{failure.what.c_str(), path.c_str(), failure.refusal.c_str(), failure.error_number,
                                 failure.log.c_str()};
  auto entry = failure_entry(app_dir);
  // The entry is called only when it was found; a nonzero return counts as a failure to show the
  // notice.
  if (!entry || (*entry)(window.get(), &given) != 0) {
    const std::string why = entry ? std::string("the UI library could not show it") : entry.error();
    host_log().write(oslog::Type::kError, "the start-up's failure is shown in English: " + why);
    // The host's words on white, as the UI library's notice is drawn.
    new channels::NoticeItem(QStringLiteral("VornVPN cannot start: %1.\n\nStart VornVPN again once this is put right.")
                                 .arg(QString::fromStdString(failure.log)),
                             window->contentItem());
  }
  // Shown on both paths, so a window is always left saying why, and the e2e test finds "main
  // window at" in the log.
  window->show();
  return window;
}

}  // namespace vorn::host
