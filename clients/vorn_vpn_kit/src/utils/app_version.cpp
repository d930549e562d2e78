/*
 * Builds the reported version texts and decides whether a remote version is newer. Texts are first
 * normalised, then split at "+" into a semantic-version part and a build number. The
 * semantic-version part is parsed into a SemVer and compared by Semantic Versioning precedence.
 * Numeric parts are compared as digit strings, so their length is unbounded. The build number is
 * consulted only when the two versions have equal precedence.
 */
#include "vorn_vpn_kit/src/utils/app_version.h"

#include <QRegularExpression>
#include <QStringList>
#include <array>

#include "vorn_vpn_kit/src/utils/decimal.h"

namespace vorn::ui {
namespace {

struct SemVer {
  std::array<QString, 3> core;  // digits without leading zeros
  QStringList prerelease;       // empty: a release
};

bool allDigits(const QString& s) {
  if (s.isEmpty()) return false;
  for (const QChar c : s) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  return true;
}

// The last digit is always kept, so "000" becomes "0" and "007" becomes "7".
QString withoutLeadingZeros(const QString& digits) {
  qsizetype i = 0;
  while (i + 1 < digits.size() && digits[i] == QLatin1Char('0')) ++i;
  return digits.mid(i);
}

// Numbers of any length compare by their digits, so no version text can overflow.
int compareNumbers(const QString& a, const QString& b) {
  const QString x = withoutLeadingZeros(a);
  const QString y = withoutLeadingZeros(b);
  // With zeros stripped, the longer number is larger: "10" against "9" gives 1. Numbers of equal
  // length compare correctly digit by digit.
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return x.compare(y);
}

std::optional<SemVer> parseSemVer(const QString& text) {
  // Minor and patch may be missing, and build metadata after "+" is matched but thrown away. A
  // prefix such as "v1.2" or any spaces make the text no version.
  static const QRegularExpression pattern(QStringLiteral(
      "^([0-9]+)(?:\\.([0-9]+))?(?:\\.([0-9]+))?"
      "(?:-([0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*))?"
      "(?:\\+([0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*))?$"));
  const auto match = pattern.match(text);
  if (!match.hasMatch()) return std::nullopt;
  SemVer v;
  for (int i = 0; i < 3; ++i) {
    const QString part = match.captured(i + 1);
    // Missing parts count as zero, so "1.4" compares as 1.4.0.
    v.core[static_cast<std::size_t>(i)] = part.isEmpty() ? QStringLiteral("0") : part;
  }
  // "1.0.0-rc.1" yields the identifiers "rc" and "1".
  if (const QString pre = match.captured(4); !pre.isEmpty()) v.prerelease = pre.split(QLatin1Char('.'));
  return v;
}

int comparePrerelease(const QStringList& a, const QStringList& b) {
  // A release ranks above any of its pre-releases.
  if (a.isEmpty() || b.isEmpty()) return a.isEmpty() == b.isEmpty() ? 0 : (a.isEmpty() ? 1 : -1);
  for (qsizetype i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = allDigits(a[i]);
    const bool nb = allDigits(b[i]);
    int c = 0;
    if (na && nb) {
      c = compareNumbers(a[i], b[i]);
    } else if (na != nb) {
      c = na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      // Two alphanumeric identifiers compare by their UTF-16 code units, which is ASCII order for
      // the characters the pattern allows.
      c = a[i].compare(b[i]);
    }
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // When all shared identifiers are equal, the longer list ranks higher, so "alpha" ranks below
  // "alpha.1".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int compare(const SemVer& a, const SemVer& b) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (int c = compareNumbers(a.core[i], b.core[i]); c != 0) return c < 0 ? -1 : 1;
  }
  return comparePrerelease(a.prerelease, b.prerelease);
}

}  // namespace

PackageInfo PackageInfo::fromBuild() {
  return {QStringLiteral(VORNVPN_VERSION_NAME), QStringLiteral(VORNVPN_BUILD_NUMBER)};
}

QString AppVersion::canonical() const {
  return buildNumber.isEmpty() ? version : version + QLatin1Char('+') + buildNumber;
}

QString AppVersion::display() const {
  return buildNumber.isEmpty() ? version : version + QStringLiteral(" (") + buildNumber + QLatin1Char(')');
}

AppVersion AppVersion::fromPackageInfo(const PackageInfo& info) {
  return {info.version, info.buildNumber};
}

AppVersion AppVersion::fromPlatform() {
  return fromPackageInfo(PackageInfo::fromBuild());
}

QString AppVersion::canonicalFromPackageInfo(const PackageInfo& info) {
  return fromPackageInfo(info).canonical();
}

QString AppVersion::normalizeForComparison(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return trimmed;
  // Only up to three numeric parts followed by a numeric build in parentheses match. "1.4.2-rc
  // (57)" stays as it is, and then fails parsing.
  static const QRegularExpression display(QStringLiteral("^([0-9]+(?:\\.[0-9]+){0,2})\\s*\\(([0-9]+)\\)$"));
  if (const auto match = display.match(trimmed); match.hasMatch()) {
    return match.captured(1) + QLatin1Char('+') + match.captured(2);
  }
  return trimmed;
}

QString AppVersion::semverPart(const QString& text) {
  const QString normalized = normalizeForComparison(text);
  const qsizetype plus = normalized.indexOf(QLatin1Char('+'));
  return plus < 0 ? normalized : normalized.left(plus);
}

std::optional<qint64> AppVersion::buildPart(const QString& text) {
  const QString normalized = normalizeForComparison(text);
  const qsizetype plus = normalized.indexOf(QLatin1Char('+'));
  // A trailing "+" with nothing after it counts as having no build number.
  if (plus < 0 || plus + 1 == normalized.size()) return std::nullopt;
  return parseDecimal<qint64>(QStringView(normalized).mid(plus + 1));
}

bool AppVersion::isNewerVersion(const QString& remote, const QString& local) {
  const auto r = parseSemVer(semverPart(remote));
  const auto l = parseSemVer(semverPart(local));
  if (!r || !l) return false;
  // For example, remote "1.4.3" against local "1.4.2+57" is decided here and is newer. Build
  // numbers matter only for equal versions.
  if (const int c = compare(*r, *l); c != 0) return c > 0;
  const auto rb = buildPart(remote);
  const auto lb = buildPart(local);
  // For equal versions, a remote without a build number is never newer. A remote with one beats a
  // local without one, so "1.4.2+58" beats "1.4.2 (57)" and "1.4.2".
  if (!rb) return false;
  if (!lb) return true;
  return *rb > *lb;
}

}  // namespace vorn::ui
