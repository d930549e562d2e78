#include "config/ipv4.h"

#include <arpa/inet.h>

namespace vorn::ui {

std::optional<std::uint32_t> parseDottedQuad(const QString& text) {
  const QByteArray latin = text.toLatin1();
  if (latin.size() != text.size() || latin.contains('\0')) return std::nullopt;
  in_addr address{};
  if (::inet_pton(AF_INET, latin.constData(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

bool isUnicastIpv4(std::uint32_t address) {
  const std::uint32_t first = address >> 24;
  return first != 0 && first < 224;
}

bool isFakeDnsAddress(std::uint32_t address) {
  const std::uint32_t last = address & 0xff;
  return (address >> 16) == ((198u << 8) | 18u) && last != 0 && last != 255;
}

std::optional<QString> hostOfEndpoint(const QString& endpoint) {
  if (endpoint.isEmpty()) return std::nullopt;
  if (endpoint.startsWith(QLatin1Char('['))) {
    const qsizetype close = endpoint.indexOf(QLatin1Char(']'));
    if (close > 1) return endpoint.mid(1, close - 1);
  }
  const qsizetype colon = endpoint.lastIndexOf(QLatin1Char(':'));
  if (colon > 0) return endpoint.left(colon);
  return endpoint;
}

}  // namespace vorn::ui
