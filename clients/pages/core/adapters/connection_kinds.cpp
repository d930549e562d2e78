/*
 * Classifies the links in the path monitor's report. withoutTunnel drops links whose names fit the
 * tunnel pattern. connectionKinds then keeps links with at least one global address and asks
 * kindOf for each one's kind. systemLinkKind reads /sys/class/net. Where a link's directory is
 * missing, no check succeeds and it counts as other.
 */
#include "pages/core/adapters/connection_kinds.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <algorithm>

namespace vorn::ui {

ConnectionKind systemLinkKind(const std::string& name) {
  const QString dir = QStringLiteral("/sys/class/net/") + QString::fromStdString(name);
  // Checked before the type file because Wi-Fi devices also report the Ethernet type there.
  if (QDir(dir + QStringLiteral("/wireless")).exists() || QDir(dir + QStringLiteral("/phy80211")).exists()) {
    return ConnectionKind::wifi;
  }
  QFile type(dir + QStringLiteral("/type"));
  // ARPHRD_ETHER
  if (type.open(QIODevice::ReadOnly) && type.readAll().trimmed() == "1") return ConnectionKind::ethernet;
  return ConnectionKind::other;
}

bool isGlobalAddress(const QString& addressWithPrefix) {
  // Drops any "/prefix" before parsing; text that does not parse as an address gives false.
  const QHostAddress address(addressWithPrefix.section(QLatin1Char('/'), 0, 0));
  if (address.isNull()) return false;
  return !address.isLoopback() && !address.isLinkLocal() && !address.isMulticast() &&
         address != QHostAddress::AnyIPv4 && address != QHostAddress::AnyIPv6;
}

bool matchesInterfacePattern(const std::string& name, const std::string& pattern) {
  const auto hole = pattern.find("%d");
  if (hole == std::string::npos) return name == pattern;
  const std::string head = pattern.substr(0, hole), tail = pattern.substr(hole + 2);
  // The "<=" demands at least one character in place of %d, so "vorn" does not match "vorn%d"
  // while "vorn0" does.
  if (name.size() <= head.size() + tail.size()) return false;
  if (name.compare(0, head.size(), head) != 0) return false;
  if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
  const std::string number = name.substr(head.size(), name.size() - head.size() - tail.size());
  // Only digits may fill the hole: "vornx" fails here even though its head and tail match.
  return number.find_first_not_of("0123456789") == std::string::npos;
}

nw::Path withoutTunnel(const nw::Path& path, const std::string& tunnelPattern) {
  nw::Path kept = path;
  std::erase_if(kept.interfaces, [&](const nw::PathInterface& link) {
    return matchesInterfacePattern(link.name, tunnelPattern);
  });
  return kept;
}

QList<ConnectionKind> connectionKinds(const nw::Path& path, const LinkKindOf& kindOf) {
  QList<ConnectionKind> kinds;
  for (const auto& link : path.interfaces) {
    const bool reachable = std::any_of(link.addresses.begin(), link.addresses.end(), [](const std::string& a) {
      return isGlobalAddress(QString::fromStdString(a));
    });
    // A link with no global address is skipped whatever its kind.
    if (!reachable) continue;
    const ConnectionKind kind = kindOf(link.name);
    // Keeps first-seen order without repeats: links of kinds wifi, ethernet, wifi give [wifi,
    // ethernet].
    if (!kinds.contains(kind)) kinds.append(kind);
  }
  if (kinds.isEmpty()) kinds.append(ConnectionKind::none);
  return kinds;
}

}  // namespace vorn::ui
