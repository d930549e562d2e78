/*
 * Puts the identifier's rules on top of the bridge's keychain calls. A read that fails, stores
 * nothing or stores empty text gives none. A stored value is reported in upper case, and when it
 * was not upper case it is first written back in that form. A failed write is logged only, and the
 * caller still gets the upper-case value.
 */
#include "services/platform_utils.h"

#include "vorn_vpn_kit/src/utils/logger.h"

namespace vorn::ui {
namespace {

const QString kTag = QStringLiteral("PLATFORM_UTILS");

}  // namespace

void PlatformUtils::getSecureId(std::function<void(std::optional<QString>)> done) {
  bridge_.keychainRead([this, done = std::move(done)](Result<std::optional<QString>, QString> read) {
    if (!read) {
      Logger::w(QStringLiteral("从 Keychain 获取 SecureID 失败: ") + read.error(), kTag);
      return done(std::nullopt);
    }
    // Empty text counts as nothing stored, the same as a missing item.
    if (!*read || (*read)->isEmpty()) return done(std::nullopt);
    const QString stored = **read;
    const QString upper = stored.toUpper();
    auto finish = [done, upper] {
      Logger::i(QStringLiteral("从 Keychain 读取 SecureID 成功"), kTag);
      done(upper);
    };
    // An already upper-case value needs no write. For example, "ab12" becomes "AB12" and is
    // written back, while "AB12" returns at once.
    if (upper == stored) return finish();
    bridge_.keychainWrite(upper, [finish](Result<void, QString> written) {
      if (written) {
        Logger::i(QStringLiteral("Keychain SecureID 已标准化为大写"), kTag);
      } else {
        Logger::w(QStringLiteral("写入 Keychain 失败: ") + written.error(), kTag);
      }
      // Runs whether or not the write worked, so done is always called exactly once.
      finish();
    });
  });
}

void PlatformUtils::writeSecureIdToKeychain(const QString& id, std::function<void()> done) {
  // Writing upper case here keeps later reads from needing the repair in getSecureId.
  bridge_.keychainWrite(id.toUpper(), [done = std::move(done)](Result<void, QString> written) {
    if (written) {
      Logger::i(QStringLiteral("SecureID 已写入 Keychain"), kTag);
    } else {
      Logger::w(QStringLiteral("写入 Keychain 失败: ") + written.error(), kTag);
    }
    // done is optional here, unlike in getSecureId.
    if (done) done();
  });
}

}  // namespace vorn::ui
