/*
 * Checks Tr: which of en, zh-CN and zh-TW a locale maps to, how placeholders are filled, and what
 * an unknown key gives. It also checks that all three language files carry the same keys and that
 * QML scripts can call Tr with JavaScript values.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>

#include "src/utils/tr.h"
#include "support/text.h"

namespace vorn::ui::test {
namespace {

TEST(Tr, PicksOneOfTheThreeLanguagesWithEnglishForTheRest) {
  struct Case {
    const char* locale;
    const char* language;
    const char* title;  // "vpn_locationsTitle" there
  };
  // Simplified Chinese maps to zh-CN; the Traditional script and the HK and TW regions map to
  // zh-TW; every other language, Japanese and French here, maps to en.
  const Case cases[] = {
      {"en-US", "en", "Locations"},       {"en-GB", "en", "Locations"},       {"zh-CN", "zh-CN", "选择位置"},
      {"zh-Hans", "zh-CN", "选择位置"},   {"zh-TW", "zh-TW", "選擇位置"},     {"zh-HK", "zh-TW", "選擇位置"},
      {"zh-Hant-TW", "zh-TW", "選擇位置"}, {"ja-JP", "en", "Locations"},       {"fr-FR", "en", "Locations"},
  };
  for (const auto& c : cases) {
    Tr tr(QLocale(q(c.locale)));
    EXPECT_EQ(tr.language(), q(c.language)) << c.locale;
    EXPECT_EQ(tr.t(q("vpn_locationsTitle")), q(c.title)) << c.locale;
  }
}

TEST(Tr, FillsNamedAndPositionalPlaceholders) {
  Tr en(QLocale(q("en")));
  Tr cn(QLocale(q("zh-CN")));
  EXPECT_EQ(en.t(q("serversAvailable"), QVariantMap{{q("serverCount"), 12}}), q("12 servers available"));
  EXPECT_EQ(cn.t(q("serversAvailable"), QVariantMap{{q("serverCount"), 12}}), q("12 个服务器可用"));
  EXPECT_EQ(en.t(q("settings_version"), QVariantMap{{q("version"), q("1.4.2")}, {q("buildNumber"), q("57")}}),
            q("Version 1.4.2 (57)"));
  EXPECT_EQ(en.t(q("downloadFailedReason"), q("timed out")), q("The update could not be downloaded: timed out"));
  // A list fills positional placeholders in order; with only one placeholder, "b" is left over and
  // dropped.
  EXPECT_EQ(en.t(q("downloadFailedReason"), QVariantList{q("a"), q("b")}),
            q("The update could not be downloaded: a"));
  // Values that are not given leave their placeholders as they are.
  EXPECT_EQ(en.t(q("serversAvailable")), q("{serverCount} servers available"));
  EXPECT_EQ(Tr::fill(q("{} and {}"), QVariantList{q("one")}), q("one and {}"));
  // A named value fills every placeholder with its name, so both "{a}" become 1.
  EXPECT_EQ(Tr::fill(q("{a}{a}{b}"), QVariantMap{{q("a"), 1}}), q("11{b}"));
}

TEST(Tr, AnUnknownKeyReadsAsItself) {
  Tr cn(QLocale(q("zh-CN")));
  EXPECT_EQ(cn.t(q("no_such_key")), q("no_such_key"));
  EXPECT_FALSE(cn.exists(q("no_such_key")));
  // Country codes are keys like any other.
  EXPECT_TRUE(cn.exists(q("jp")));
  EXPECT_EQ(cn.t(q("jp")), q("日本"));
  EXPECT_FALSE(cn.exists(q("xx")));  // a country without a name: the screens show the code
}

TEST(Tr, EveryLanguageHasEveryKey) {
  auto keys = [](const char* language) {
    // Reads from the Qt resources built into the test.
    QFile file(q(":/assets/langs/") + q(language) + q(".json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << language;
    QStringList k = QJsonDocument::fromJson(file.readAll()).object().keys();
    k.sort();
    return k;
  };
  const QStringList en = keys("en");
  // Guards the comparisons below: a missing or unparsable file gives an empty list, and two empty
  // lists would compare equal.
  EXPECT_GT(en.size(), 100);
  EXPECT_EQ(keys("zh-CN"), en);
  EXPECT_EQ(keys("zh-TW"), en);
}

TEST(Tr, ServesQmlScripts) {
  // The engine QML bindings run in: JavaScript objects and arrays as arguments.
  QQmlEngine engine;
  Tr tr(QLocale(q("zh-TW")));
  // Keeps the JavaScript engine from deleting this stack object when its wrapper is garbage
  // collected.
  QJSEngine::setObjectOwnership(&tr, QJSEngine::CppOwnership);
  engine.globalObject().setProperty(q("Tr"), engine.newQObject(&tr));
  struct Case {
    const char* script;
    const char* value;
  };
  const Case cases[] = {
      {"Tr.t('vpn_favorites', {count: 3})", "收藏 (3)"},
      {"Tr.t('downloadFailedReason', ['逾時'])", "無法下載更新：逾時"},
      {"Tr.t('downloadFailedReason', '逾時')", "無法下載更新：逾時"},
      {"Tr.t('isConnected')", "已連線"},
      {"Tr.language", "zh-TW"},
  };
  for (const auto& c : cases) {
    const QJSValue value = engine.evaluate(q(c.script));
    // An exception comes back as an error value; its message is shown and the remaining cases are
    // skipped.
    ASSERT_FALSE(value.isError()) << c.script << ": " << value.toString().toStdString();
    EXPECT_EQ(value.toString(), q(c.value)) << c.script;
  }
}

}  // namespace
}  // namespace vorn::ui::test
