// Address rules of the tunnel configuration's direct list.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "vorn/ip_address.h"

namespace vorn::ui {

// The address when the whole of `text` is a dotted quad: four decimal parts 0-255, no leading
// zeros, nothing around it ("1", "1.2.3", "01.2.3.4", "0x7f.0.0.1" and "1.2.3.4" with a NUL
// after it are not).
std::optional<std::uint32_t> parseDottedQuad(const QString& text);

// The address when the whole of `text` is an IP literal (vorn/ip_address.h).
std::optional<IpAddress> parseIpAddress(const QString& text);

// The canonical text of an IPv4 address given in host byte order.
QString dottedQuad(std::uint32_t address);

// A host address a node can have: not in 0.0.0.0/8, not multicast (224.0.0.0/4), not in
// 240.0.0.0/4 (which holds the broadcast address).
bool isUnicastIpv4(std::uint32_t address);

// 198.18.x.y with y neither 0 nor 255: an answer of the tunnel's own fake DNS.
bool isFakeDnsAddress(std::uint32_t address);

// The host part of "<host>:<port>": "[v6]:port" gives what is between the brackets, else the
// text before the last ":" (when it is not at the start), else the whole text; "" has none.
std::optional<QString> hostOfEndpoint(const QString& endpoint);

}  // namespace vorn::ui
