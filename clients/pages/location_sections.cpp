/*
 * Builds the locations sections: a favourites section first when any favourite is in the list,
 * then one country section, either flat or grouped into one sub-section per localized country
 * name. Nodes come in orderedNodes order and every sort is stable on speedKey, so equal keys keep
 * that order. filterSections keeps the same section shapes and only narrows their nodes.
 */
#include "pages/location_sections.h"

#include <algorithm>
#include <limits>
#include <map>

#include "pages/node_ranking.h"
#include "src/utils/node_list.h"
#include "src/utils/tr.h"

namespace vorn::ui {
namespace {

QString codeOf(const vorn::VpnNode& node) { return QString::fromStdString(node.country_code()); }

// Stable: nodes with equal keys keep the list's order (countries by key, then position).
void sortBySpeed(std::vector<vorn::VpnNode>& nodes) {
  // A lower speedKey sorts first; equal keys keep their input order.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const vorn::VpnNode& a, const vorn::VpnNode& b) { return speedKey(a) < speedKey(b); });
}

// `q` arrives already lower-cased from filterSections, so each side is lowered before the
// substring test.
bool matches(const vorn::VpnNode& node, const QString& q, const Tr& tr) {
  return QString::fromStdString(node.name()).toLower().contains(q) || codeOf(node).toLower().contains(q) ||
         countryName(tr, codeOf(node)).toLower().contains(q);
}

std::vector<vorn::VpnNode> matching(const std::vector<vorn::VpnNode>& nodes, const QString& q, const Tr& tr) {
  std::vector<vorn::VpnNode> out;
  std::copy_if(nodes.begin(), nodes.end(), std::back_inserter(out), [&](const vorn::VpnNode& n) { return matches(n, q, tr); });
  return out;
}

}  // namespace

QString countryName(const Tr& tr, const QString& code) {
  // A result that is empty or equal to the code counts as no translation: "us" then shows as "US";
  // an empty code stays empty.
  const QString name = code.isEmpty() ? QString() : tr.t(code);
  return name.isEmpty() || name == code ? code.toUpper() : name;
}

std::vector<VpnSection> buildSections(const vorn::VpnNodesResponse& list, const QStringList& favorites,
                                      bool groupByRegions, const Tr& tr) {
  std::vector<vorn::VpnNode> all;
  // Copied so the sorts and moves below leave the node list untouched.
  for (const vorn::VpnNode* node : orderedNodes(list)) all.push_back(*node);

  std::vector<VpnSection> sections;
  std::vector<vorn::VpnNode> favourite;
  // Favourites match on the node code, not the country code, and a favourite node also stays in
  // the country section below.
  std::copy_if(all.begin(), all.end(), std::back_inserter(favourite),
               [&](const vorn::VpnNode& n) { return favorites.contains(QString::fromStdString(n.code())); });
  if (!favourite.empty()) {
    sortBySpeed(favourite);
    sections.push_back({SectionType::favorite,
                        tr.t(QStringLiteral("vpn_favorites"), QVariantMap{{"count", static_cast<int>(favourite.size())}}),
                        tr.t(QStringLiteral("vpn_favoriteServers")), favourite, std::nullopt});
  }

  if (!groupByRegions) {
    // Flat view: every node in one section, ranked by speed key.
    sortBySpeed(all);
    const int count = static_cast<int>(all.size());
    sections.push_back({SectionType::country, tr.t(QStringLiteral("vpn_allRegions"), QVariantMap{{"count", count}}),
                        tr.t(QStringLiteral("vpn_sortedByPing")), std::move(all), std::nullopt});
    return sections;
  }

  // Groups by localized country name, in the order of their first node.
  std::vector<QString> order;
  // Keyed by localized name, so two codes that localize to the same name share one sub-section;
  // `order` keeps first-seen order for the walk below.
  std::map<QString, std::vector<vorn::VpnNode>> groups;
  for (const auto& node : all) {
    const QString name = countryName(tr, codeOf(node));
    auto [it, added] = groups.try_emplace(name);
    if (added) order.push_back(name);
    it->second.push_back(node);
  }
  struct Group {
    double average;
    VpnSubSection sub;
  };
  std::vector<Group> built;
  for (const QString& name : order) {
    std::vector<vorn::VpnNode>& nodes = groups[name];
    double sum = 0;
    for (const auto& n : nodes) sum += speedKey(n);
    const double average = nodes.empty() ? std::numeric_limits<double>::max() : sum / static_cast<double>(nodes.size());
    sortBySpeed(nodes);
    // Example: three nodes named Germany give the title "Germany (3)".
    const QString title = name + QStringLiteral(" (") + QString::number(nodes.size()) + QStringLiteral(")");
    built.push_back({average, {title, std::move(nodes)}});
  }
  // Lower average first; equal averages fall back to the title, and since titles come from
  // distinct map keys no two compare equal.
  std::stable_sort(built.begin(), built.end(), [](const Group& a, const Group& b) {
    if (a.average != b.average) return a.average < b.average;
    return a.sub.title < b.sub.title;
  });
  std::vector<VpnSubSection> subs;
  for (auto& g : built) subs.push_back(std::move(g.sub));
  const int groupCount = static_cast<int>(subs.size());
  sections.push_back({SectionType::country, tr.t(QStringLiteral("vpn_regions"), QVariantMap{{"count", groupCount}}),
                      tr.t(QStringLiteral("vpn_groupedByRegion")), std::nullopt, std::move(subs)});
  return sections;
}

std::vector<VpnSection> filterSections(const std::vector<VpnSection>& sections, const QString& query, const Tr& tr) {
  const QString q = query.toLower();
  // An empty query returns every section as built.
  if (q.isEmpty()) return sections;
  std::vector<VpnSection> out;
  for (const auto& section : sections) {
    VpnSection kept = section;
    bool empty = true;
    if (section.nodes) {
      kept.nodes = matching(*section.nodes, q, tr);
      // A section is dropped when nothing in it matched; sub-sections with no match are dropped
      // one by one, and their titles keep the counts they were built with.
      empty = kept.nodes->empty();
    }
    if (section.subSections) {
      std::vector<VpnSubSection> subs;
      for (const auto& sub : *section.subSections) {
        auto nodes = matching(sub.nodes, q, tr);
        if (!nodes.empty()) subs.push_back({sub.title, std::move(nodes)});
      }
      empty = subs.empty();
      kept.subSections = std::move(subs);
    }
    if (!empty) out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace vorn::ui
