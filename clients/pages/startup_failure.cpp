/*
 * Builds the start-up failure notice from the translated reason, parented to the content item that
 * owns it.
 */
#include "pages/startup_failure.h"

#include "src/utils/tr.h"

namespace vorn::ui {

channels::NoticeItem* showStartupFailure(const Tr& tr, const Reason& why, QQuickItem& content) {
  auto* notice =
      new channels::NoticeItem(tr.t(QStringLiteral("startup_failed"), QVariantMap{{QStringLiteral("cause"), tr.reason(why)}}), &content);
  notice->setObjectName(QStringLiteral("startupFailed"));
  return notice;
}

}  // namespace vorn::ui
