// What the host platform gives the UI outside the API facade: the keychain item of the
// secure device identifier, read and written over the host's channel
// "com.vornvpn.app/native_platform" (account "secure_id", service "com.dorvex.vpn1"); images
// re-encoded as JPEG and video thumbnails for the chat; and files handed to the desktop's
// opener.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>

#include "vorn/result.h"
#include "vorn_vpn_kit/src/utils/reason.h"
#include "vorn_vpn_kit/method_invoker.h"

namespace vorn::ui {

struct MediaSettings {
  // The thumbnail tool is killed after this.
  std::chrono::milliseconds thumbnail_limit{30000};
  // The most memory one decoded image may take, in MiB: a small file can claim a huge
  // picture, and decoding it must not take the UI down.
  int image_allocation_limit_mb = 256;
};

enum class OpenResultType { done };

struct OpenFileResult {
  OpenResultType type = OpenResultType::done;
  QString message;
};

class NativePlatformBridge {
 public:
  static constexpr auto kChannel = "com.vornvpn.app/native_platform";
  static constexpr auto kSecureIdKey = "secure_id";
  static constexpr auto kKeychainService = "com.dorvex.vpn1";

  using ReadDone = std::function<void(Result<std::optional<QString>, QString>)>;
  using WriteDone = std::function<void(Result<void, QString>)>;
  // JPEG bytes, or none; runs on `context`'s thread, not at all when `context` is gone.
  using BytesDone = std::function<void(std::optional<QByteArray>)>;

  explicit NativePlatformBridge(MethodInvoker& channel) : channel_(channel) {}

  // The stored identifier, or none; a failing channel is passed on.
  void keychainRead(ReadDone done);
  void keychainWrite(const QString& value, WriteDone done);

  // The image in the file (its format read from the content) as a baseline JPEG of the
  // given quality, scaled down to fit maxWidth x maxHeight when both are given and positive
  // (a positive maxWidth without maxHeight gives none). Decoded off the UI thread.
  static void compressImage(const QString& path, int quality, std::optional<int> maxWidth,
                            std::optional<int> maxHeight, QObject* context, BytesDone done,
                            const MediaSettings& settings = {});
  // The same, synchronously.
  static std::optional<QByteArray> compressImageNow(const QString& path, int quality, std::optional<int> maxWidth,
                                                    std::optional<int> maxHeight, const MediaSettings& settings = {});

  // A JPEG frame of the video, at most 600 pixels on its longer side, made by
  // ffmpegthumbnailer in a private directory below the runtime directory that is gone
  // again before `done` runs.
  static void videoThumbnail(const QString& path, QObject* context, BytesDone done,
                             const MediaSettings& settings = {});

  // Why the opener, once started, did not open what it was given (it found no program, the
  // program failed, it could not be started): logged, and given to `failed` on the event
  // loop, not at all once the `context` given with it is gone.
  using OpenerFailed = std::function<void(const Reason& why)>;

  // Hands a file from the chat to the desktop's opener (xdg-open, not waited for; its exit
  // status reaches `failed`). Only media, PDF, plain text and office documents are opened,
  // judged by their content and their name; anything executable, a script, a desktop entry,
  // an AppImage or a package is refused with an error, as is a file with an execute bit.
  static Result<OpenFileResult, Reason> openFile(const QString& path, QObject* context = nullptr,
                                                 OpenerFailed failed = {});
  // What `openFile` checks before it hands the file on: the refusal, if any.
  static Result<void, Reason> checkOpenable(const QString& path);
  // Hands the update's installer package to the opener. Only for a package whose signature
  // has been verified.
  static Result<OpenFileResult, Reason> openVerifiedInstaller(const QString& path, QObject* context = nullptr,
                                                              OpenerFailed failed = {});
  // Hands an http or https address to the opener, as `openFile` does a file.
  static Result<void, Reason> openUrl(const QUrl& url, QObject* context, OpenerFailed failed);

 private:
  MethodInvoker& channel_;
};

}  // namespace vorn::ui
