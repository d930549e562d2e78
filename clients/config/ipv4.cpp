/*
 * Parses IP literals by passing the whole UTF-8 text to IpAddress::parse and narrowing the result
 * to IPv4, classifies IPv4 numbers in host byte order by their top or bottom bits, and cuts the
 * host out of an endpoint text.
 */
#include "config/ipv4.h"

#include "vorn/ip_address.h"

namespace vorn::ui {

std::optional<std::uint32_t> parseDottedQuad(const QString& text) {
  const std::optional<IpAddress> address = parseIpAddress(text);
  if (!address || !address->is_v4()) return std::nullopt;
  return address->v4_number();
}

std::optional<IpAddress> parseIpAddress(const QString& text) {
  // Every character of the text, as UTF-8: one that is no part of a literal (a NUL among
  // them) makes it none.
  const QByteArray bytes = text.toUtf8();
  return IpAddress::parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

QString dottedQuad(std::uint32_t address) {
  return QString::fromStdString(IpAddress::v4_from_number(address).to_string());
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
    // A close above 1 needs a character between the brackets: "[::1]:443" gives "::1", while
    // "[]:80" falls through to the colon rule.
    if (close > 1) return endpoint.mid(1, close - 1);
  }
  const qsizetype colon = endpoint.lastIndexOf(QLatin1Char(':'));
  // "host:443" gives "host"; ":443" has its colon at 0 and is returned whole.
  if (colon > 0) return endpoint.left(colon);
  return endpoint;
}

}  // namespace vorn::ui
