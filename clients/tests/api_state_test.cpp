#include <gtest/gtest.h>

#include <QJsonArray>
#include <QSignalSpy>

#include "support/nodes.h"
#include "support/text.h"
#include "support/ui_world.h"
#include "support/wait.h"

namespace vorn::ui::test {
namespace {

vorn::ClientConfigResponse config(const char* country) {
  vorn::ClientConfigResponse c;
  c.set_country_code(country);
  c.set_max_isp_download_bandwidth(50);
  return c;
}

TEST(ApiState, APushIsPublishedAtOnceAndCachedForTheNextStart) {
  UiWorld world;
  QSignalSpy configs(&world.api(), &ApiState::configChanged);
  QSignalSpy lists(&world.api(), &ApiState::nodesChanged);
  EXPECT_FALSE(world.api().hasConfig());
  world.api().onClientConfig(config("CN"));
  world.api().onVpnNodes(nodeList({{"JP", {node("JP1"), node("JP2")}}, {"US", {node("US1")}}}));
  EXPECT_EQ(configs.count(), 1);
  EXPECT_EQ(lists.count(), 1);
  EXPECT_EQ(world.api().configCountryCode(), q("CN"));
  EXPECT_EQ(world.api().nodeCount(), 3);

  // The cache holds the encoding, one integer per byte.
  const std::string bytes = config("CN").SerializeAsString();
  QJsonArray expected;
  for (const char c : bytes) expected.append(static_cast<unsigned char>(c));
  EXPECT_EQ(world.storage().read(q("configCache")), QJsonValue(expected));

  // The same configuration again changes nothing anyone watches.
  world.api().onClientConfig(config("CN"));
  EXPECT_EQ(configs.count(), 1);

  world.restart();
  ASSERT_TRUE(world.api().config());
  EXPECT_EQ(world.api().config()->country_code(), "CN");
  EXPECT_EQ(world.api().config()->max_isp_download_bandwidth(), 50);
  EXPECT_EQ(world.api().nodeCount(), 3);
}

TEST(ApiState, AnUnreadableCacheIsLoggedAndLeavesTheValueEmpty) {
  struct Case {
    const char* name;
    QJsonValue cached;
  };
  const Case cases[] = {
      {"not a list", QJsonValue(q("AAEC"))},
      {"text element", QJsonArray{8, q("a")}},
      {"fraction", QJsonArray{8, 1.5}},
      {"above a byte", QJsonArray{8, 256}},
      {"negative", QJsonArray{8, -1}},
      {"not a message", QJsonArray{0xff, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UiWorld world;
    (void)world.storage().write(q("configCache"), c.cached);
    world.restart();
    EXPECT_FALSE(world.api().config());
    EXPECT_EQ(world.log().count(q("read configCache from storage failed")), 1);
  }
}

TEST(ApiState, AValueFirstUsedBeforeTheStoreOpensIsSeededLater) {
  UiWorld world;
  world.api().onClientConfig(config("HK"));
  world.storage().sync();

  GlobalStorage storage;
  ApiState api(storage);
  QSignalSpy configs(&api, &ApiState::configChanged);
  EXPECT_FALSE(api.config());
  EXPECT_TRUE(world.log().has(q("access storage failed")));
  ASSERT_TRUE(storage.init(world.settingsDir()).has_value());
  api.seed();
  ASSERT_TRUE(api.config());
  EXPECT_EQ(api.config()->country_code(), "HK");
  EXPECT_EQ(configs.count(), 1);
}

}  // namespace
}  // namespace vorn::ui::test
