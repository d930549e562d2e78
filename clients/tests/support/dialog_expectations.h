// What a screen showed as its dialogs, in tests of the screens.
#pragma once

#include <gtest/gtest.h>

#include <QList>
#include <QString>
#include <QVariantMap>

namespace vorn::ui::test {

// Exactly one dialog, titled by the translation key `title` with `content` within its text;
// with no `title`, none at all. True when the one dialog is there to look at further.
template <class Translator>
bool expect_only_dialog(const QList<QVariantMap>& dialogs, const Translator& tr, const char* title,
                        const char* content) {
  if (!title) {
    EXPECT_TRUE(dialogs.isEmpty()) << dialogs.first().value("title").toString().toStdString();
    return false;
  }
  EXPECT_EQ(dialogs.size(), 1);
  if (dialogs.size() != 1) return false;
  EXPECT_EQ(dialogs.first().value("title").toString(), tr.t(QString::fromLatin1(title)));
  EXPECT_TRUE(dialogs.first().value("content").toString().contains(QString::fromUtf8(content)))
      << dialogs.first().value("content").toString().toStdString();
  return true;
}

}  // namespace vorn::ui::test
