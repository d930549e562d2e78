// The application's version as the UI reports it, and the helpers that normalise and
// compare version texts (the update check compares the server's version with ours).
#pragma once

#include <QString>
#include <optional>

namespace vorn::ui {

// The package's version name and build number; here they come from the build.
struct PackageInfo {
  QString version;
  QString buildNumber;

  static PackageInfo fromBuild();
};

struct AppVersion {
  QString version;
  QString buildNumber;  // may be empty

  // "1.4.2+57", or the version alone without a build number: for machines.
  QString canonical() const;
  // "1.4.2 (57)", or the version alone: for people.
  QString display() const;

  static AppVersion fromPackageInfo(const PackageInfo& info);
  static AppVersion fromPlatform();
  static QString canonicalFromPackageInfo(const PackageInfo& info);

  // "1.4.2 (57)" becomes "1.4.2+57"; any other text is only trimmed.
  static QString normalizeForComparison(const QString& text);
  // The normalised text up to its first "+".
  static QString semverPart(const QString& text);
  // The decimal build number after the first "+", if there is one.
  static std::optional<qint64> buildPart(const QString& text);
  // Semantic Versioning 2.0 precedence, then the build numbers; a text that is no version
  // is never newer.
  static bool isNewerVersion(const QString& remote, const QString& local);
};

}  // namespace vorn::ui
