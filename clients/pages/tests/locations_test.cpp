// The locations screen's sections, order, labels, filter and picks.
#include <gtest/gtest.h>

#include "pages/location_sections.h"
#include "pages/node_ranking.h"
#include "pages/vpn_locations_view_model.h"
#include "support/screens_world.h"
#include "testing/sample_nodes.h"

namespace vorn::ui::test {
namespace {

// Reduces nodes to their codes in the same order, so order assertions compare two QStringLists.
QStringList codes(const std::vector<vorn::VpnNode>& nodes) {
  QStringList out;
  for (const auto& n : nodes) out.append(QString::fromStdString(n.code()));
  return out;
}

// A function-local static builds the English Tr once on first use. All tests then compare titles
// and country names in English.
const Tr& englishTr() {
  static const Tr tr(QLocale(QLocale::English, QLocale::UnitedStates));
  return tr;
}

// The expected order puts E ("success,9", with no latency field) ahead of B (latency 12) and A
// (latency 35). The failed node C comes next, and the unmeasured node D comes last.
TEST(LocationOrderTest, MeasuredByLatencyThenFailedThenUnmeasured) {
  const auto list = nodeList({{"jp", {node("A", "jp", "203.0.113.1", "success,8,35"), node("B", "jp", "203.0.113.2", "success,9,12"),
                                      node("C", "jp", "203.0.113.3", "failed"), node("D", "jp", "203.0.113.4", ""),
                                      node("E", "jp", "203.0.113.5", "success,9")}}});
  // There are no favourites and grouping is off, so a single flat section comes back.
  const auto sections = buildSections(list, {}, false, englishTr());
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(codes(*sections[0].nodes), (QStringList{"E", "B", "A", "C", "D"}));
}

// The nodes carry no results, so their sort keys are equal. They fall back to the country key and
// then to their position within that country. Both insertion orders must give D1, J1, J2, U1, U2.
TEST(LocationOrderTest, EqualKeysKeepCountryKeyAndPositionWhateverTheMapOrder) {
  // The same list built in two insertion orders: protobuf maps may iterate either way.
  const std::vector<std::pair<std::string, std::vector<vorn::VpnNode>>> countries = {
      {"us", {node("U1", "us"), node("U2", "us")}}, {"de", {node("D1", "de")}}, {"jp", {node("J1"), node("J2")}}};
  auto reversed = countries;
  std::reverse(reversed.begin(), reversed.end());
  for (const auto& order : {countries, reversed}) {
    const auto sections = buildSections(nodeList(order), {}, false, englishTr());
    EXPECT_EQ(codes(*sections[0].nodes), (QStringList{"D1", "J1", "J2", "U1", "U2"}));
  }
}

// S1 is a favourite and grouping is on, so the favourites section comes first, then one regions
// section of four countries. The region averages are: United States (100 + 50) / 2 = 75, Germany
// 300, Singapore 300. Germany comes before Singapore by title. Japan goes last despite J1's 20,
// because J2 is unmeasured. Inside United States, U2 (50) comes before U1 (100).
TEST(LocationOrderTest, RegionsByAverageThenTitleAndSlowMembersPullARegionBack) {
  const auto list = nodeList({{"jp", {node("J1", "jp", "1.1.1.1", "success,9,20"), node("J2", "jp", "1.1.1.2", "")}},
                              {"sg", {node("S1", "sg", "1.1.1.3", "success,8,300")}},
                              {"de", {node("D1", "de", "1.1.1.4", "success,8,300")}},
                              {"us", {node("U1", "us", "1.1.1.5", "success,9,100"), node("U2", "us", "1.1.1.6", "success,9,50")}}});
  const auto sections = buildSections(list, {"S1"}, true, englishTr());
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].type, SectionType::favorite);
  EXPECT_EQ(sections[0].title, QStringLiteral("Favourites (1)"));
  // The counts differ by title: the "(4)" here counts sub-sections, while a country title's count,
  // such as "(2)", counts its nodes.
  EXPECT_EQ(sections[1].title, QStringLiteral("Regions (4)"));
  EXPECT_EQ(sections[1].subtitle, QStringLiteral("Grouped by region"));
  QStringList titles;
  for (const auto& sub : *sections[1].subSections) titles.append(sub.title);
  // Equal averages (300) by title; Japan's unmeasured node puts it last.
  EXPECT_EQ(titles, (QStringList{"United States (2)", "Germany (1)", "Singapore (1)", "Japan (2)"}));
  EXPECT_EQ(codes((*sections[1].subSections)[0].nodes), (QStringList{"U2", "U1"}));
}

// A favourite is listed in the favourites section and again among all nine servers. The favourites
// come out as JP-TYO-1 then GB-LON-1, not in the order they were passed.
TEST(LocationOrderTest, FavouritesAreListedTwice) {
  const auto sections = buildSections(testing::sampleNodes(), {"GB-LON-1", "JP-TYO-1"}, false, englishTr());
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(codes(*sections[0].nodes), (QStringList{"JP-TYO-1", "GB-LON-1"}));
  EXPECT_EQ(sections[0].title, QStringLiteral("Favourites (2)"));
  EXPECT_EQ(sections[1].title, QStringLiteral("All servers (9)"));
  EXPECT_TRUE(codes(*sections[1].nodes).contains("GB-LON-1"));
}

// Scores map to bars as 0–2 one bar, 3–4 two, 5–6 three, 7–8 four and 9–10 five. The colour is red
// up to 3, orange from 4 to 6, and brand from 7. A failed result counts as measured, with 0 bars
// and red. An empty result or a non-numeric score is unmeasured.
TEST(SpeedLabelTest, BarsAndColoursByScore) {
  const QColor brand = QColor::fromRgba(0xFF08CFBB), orange = QColor::fromRgba(0xFFFFB156), red = QColor::fromRgba(0xFFFF6B6B);
  struct Case {
    int score, bars;
    QColor colour;
  };
  const Case cases[] = {{0, 1, red},    {1, 1, red},    {2, 1, red},      {3, 2, red},      {4, 2, orange}, {5, 3, orange},
                        {6, 3, orange}, {7, 4, brand},  {8, 4, brand},    {9, 5, brand},    {10, 5, brand}};
  for (const auto& c : cases) {
    // Each result is "success,<score>,40", so only the score varies between cases.
    const SpeedLabel label = speedLabel(SpeedTestResult::parse(QStringLiteral("success,%1,40").arg(c.score)));
    EXPECT_TRUE(label.measured);
    EXPECT_EQ(label.bars, c.bars) << c.score;
    EXPECT_EQ(label.colour, c.colour) << c.score;
  }
  const SpeedLabel failed = speedLabel(SpeedTestResult::parse("failed"));
  EXPECT_TRUE(failed.measured);
  EXPECT_EQ(failed.bars, 0);
  EXPECT_EQ(failed.colour, red);
  EXPECT_FALSE(speedLabel(SpeedTestResult::parse("")).measured);
  EXPECT_FALSE(speedLabel(SpeedTestResult::parse("success,x,1")).measured);
}

// "jp" in either case finds X through its name "AJPX Relay" and T through its jp country. "japan"
// and "germany" match by English country name, and "BERL" matches Berlin's name. Filtering leaves
// the regions title at "Regions (3)". "zzz" leaves no section at all, and an empty query keeps
// every section. An unknown code "xx" is named by its upper-cased form.
TEST(LocationFilterTest, NameCodeOrCountryNameCaseInsensitiveTitlesUnchanged) {
  vorn::VpnNode tokyo = node("T", "jp");
  tokyo.set_name("Tokyo");
  vorn::VpnNode ajpx = node("X", "us");
  ajpx.set_name("AJPX Relay");
  vorn::VpnNode berlin = node("B", "de");
  berlin.set_name("Berlin");
  const auto sections = buildSections(nodeList({{"jp", {tokyo}}, {"us", {ajpx}}, {"de", {berlin}}}), {"B"}, true, englishTr());
  struct Case {
    QString query;
    QStringList nodes;  // of the regions section
  };
  const Case cases[] = {{"jp", {"X", "T"}}, {"JP", {"X", "T"}}, {"japan", {"T"}}, {"BERL", {"B"}}, {"germany", {"B"}}, {"zzz", {}}};
  for (const auto& c : cases) {
    const auto filtered = filterSections(sections, c.query, englishTr());
    QStringList found;
    for (const auto& s : filtered) {
      // Only the regions section is read. The favourites section also holds B, and skipping it
      // keeps B from being counted twice.
      if (s.type != SectionType::country) continue;
      EXPECT_EQ(s.title, QStringLiteral("Regions (3)")) << c.query.toStdString();
      for (const auto& sub : *s.subSections) found += codes(sub.nodes);
    }
    found.sort();
    QStringList expected = c.nodes;
    expected.sort();
    EXPECT_EQ(found, expected) << c.query.toStdString();
  }
  EXPECT_TRUE(filterSections(sections, "zzz", englishTr()).empty());
  EXPECT_EQ(filterSections(sections, "", englishTr()).size(), sections.size());
  EXPECT_EQ(countryName(englishTr(), "xx"), QStringLiteral("XX"));
  EXPECT_EQ(countryName(englishTr(), "jp"), QStringLiteral("Japan"));
}

// model is declared after fakes, so it is destroyed first and never outlives the core it was built
// on.
struct LocationsWorld {
  LocationsWorld() { model = std::make_unique<VpnLocationsViewModel>(fakes.core()); }
  testing::FakeUiCore fakes;
  std::unique_ptr<VpnLocationsViewModel> model;
};

// The model recomputes its sections on each change in the fakes (a new node list, grouping, a
// favourite) without being recreated. After dispose() it stops following: turning grouping off
// leaves the last section still grouped.
TEST(LocationsViewModelTest, FollowsEveryNodeListWithoutReopening) {
  LocationsWorld w;
  EXPECT_TRUE(w.model->sections().empty());
  EXPECT_EQ(w.model->rows()->rowCount(), 0);
  w.fakes.api.setNodes(testing::sampleNodesUnmeasured());
  ASSERT_EQ(w.model->sections().size(), 1u);
  EXPECT_EQ(codes(*w.model->sections()[0].nodes).first(), "DE-FRA-1");  // unmeasured: by country key
  w.fakes.api.setNodes(testing::sampleNodes());
  // With measured results JP-TYO-1 leads. The unmeasured list instead fell back to country-key
  // order.
  EXPECT_EQ(codes(*w.model->sections()[0].nodes).first(), "JP-TYO-1");
  w.fakes.user.setGroupByRegions(true);
  EXPECT_TRUE(w.model->sections()[0].subSections.has_value());
  w.fakes.user.toggleFavoriteNode("SG-SIN-1");
  EXPECT_EQ(w.model->sections()[0].type, SectionType::favorite);
  w.model->setSearchQuery("sing");
  // "sing" keeps both the favourites section holding SG-SIN-1 and the regions section, hence 2.
  EXPECT_EQ(w.model->filteredSections().size(), 2u);
  w.model->dispose();
  w.fakes.user.setGroupByRegions(false);
  EXPECT_TRUE(w.model->sections().back().subSections.has_value());  // no longer following
}

// Fastest mode is on. Picking the current node only asks to close: it makes no user calls and
// leaves fastest mode on. Picking another node selects it, then turns fastest mode off in that
// order, and asks to close again.
TEST(LocationsViewModelTest, PickingTheCurrentNodeClosesWithoutChangeAnotherSelectsIt) {
  LocationsWorld w;
  w.fakes.api.setNodes(testing::sampleNodes());
  w.fakes.user.setCurrent({testing::sampleNodeByCode("JP-TYO-1"), NodeSelectionReason::automatic});
  int closes = 0;
  QObject::connect(w.model.get(), &VpnLocationsViewModel::closeRequested, [&] { ++closes; });
  w.model->handleNodeSelection(testing::sampleNodeByCode("JP-TYO-1"));  // fastest mode is on
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(w.fakes.user.calls().isEmpty());
  EXPECT_TRUE(w.fakes.user.fastestMode());
  w.model->handleNodeSelection(testing::sampleNodeByCode("SG-SIN-1"));
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(w.fakes.user.calls(), (QStringList{"selectVpnNode:SG-SIN-1", "setFastestMode:false"}));
  EXPECT_EQ(w.fakes.user.currentNodeWithReason().code(), "SG-SIN-1");
}

// In fastest mode no row is marked, even though JP-OSA-1 is current. Once fastest mode is off,
// exactly that row carries SelectedRole.
TEST(LocationsViewModelTest, RowsMarkTheSelectedNodeOnlyOutsideFastestMode) {
  LocationsWorld w;
  w.fakes.api.setNodes(testing::sampleNodes());
  w.fakes.user.setCurrent({testing::sampleNodeByCode("JP-OSA-1"), NodeSelectionReason::automatic});
  auto selected = [&] {
    QStringList out;
    auto* rows = w.model->rows();
    for (int i = 0; i < rows->rowCount(); ++i) {
      if (rows->data(rows->index(i), LocationRowsModel::SelectedRole).toBool())
        out.append(rows->data(rows->index(i), LocationRowsModel::NodeCodeRole).toString());
    }
    return out;
  };
  EXPECT_TRUE(selected().isEmpty());
  w.fakes.user.setFastestMode(false);
  EXPECT_EQ(selected(), QStringList{"JP-OSA-1"});
}

}  // namespace
}  // namespace vorn::ui::test
