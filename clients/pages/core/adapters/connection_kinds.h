// Connectivity as the screens hear it, worked out from the path monitor's report: the kinds
// of the usable links that hold a global address, or `none` alone when there is no such
// link. The tunnel's own device never counts: while connected it would stand for a network
// that only exists through the others.
#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <string>

#include "pages/core/platform_bridge.h"
#include "vorn/path_monitor/path.h"

namespace vorn::ui {

// The kind of a link by its name (wireless, Ethernet, other).
using LinkKindOf = std::function<ConnectionKind(const std::string& name)>;

// The kind the system gives the link: wifi for a wireless device, ethernet for an Ethernet
// one, other for the rest (and for a link it cannot tell).
ConnectionKind systemLinkKind(const std::string& name);

// Not loopback, link-local, unspecified or multicast: an address others can reach.
bool isGlobalAddress(const QString& addressWithPrefix);

// Whether `name` is a device made from `pattern`, in which "%d" stands for the number the
// kernel picks ("vorn%d": vorn0, vorn12).
bool matchesInterfacePattern(const std::string& name, const std::string& pattern);

// The path without the links made from `tunnelPattern`: what a change must touch to count.
nw::Path withoutTunnel(const nw::Path& path, const std::string& tunnelPattern);

// One entry per kind, in the order the links come; [none] when no link counts.
QList<ConnectionKind> connectionKinds(const nw::Path& path, const LinkKindOf& kindOf = systemLinkKind);

}  // namespace vorn::ui
