// Picks a node's display name for the platform's language: Simplified or Traditional
// Chinese when the node carries one, else its plain name. The language key is fixed when
// the localizer is made, so a change of the system language shows after a restart.
#pragma once

#include <QLocale>
#include <QString>

#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui {

class NodeNameLocalizer {
 public:
  // "zh-Hans", "zh-Hant" or "en".
  static QString languageKeyFor(const QLocale& locale);

  // The process's localizer, for the system locale.
  static NodeNameLocalizer& instance();

  explicit NodeNameLocalizer(const QLocale& locale) : key_(languageKeyFor(locale)) {}

  const QString& languageKey() const { return key_; }
  QString localizedName(const vorn::VpnNode& node) const;

 private:
  QString key_;
};

}  // namespace vorn::ui
