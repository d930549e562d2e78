/*
 * Builds what the user detail page shows from one user-info response. The constructor formats the
 * header values once and turns each device, in the order received, into a QVariantMap through
 * device(). device() uses row() for the fact rows, speedChipColor for the chips and platformIcon
 * for the card's icon. The getters only return stored copies, except avatar colour and initials,
 * which are derived from the user id on each call. Tr supplies the translated texts and zone the
 * shown dates and times.
 */
#include "pages/chat/user_detail_model.h"

#include "pages/chat/chat_time.h"
#include "pages/chat/chat_user.h"
#include "src/utils/tr.h"

namespace vorn::ui {
namespace {

QVariantMap row(const QString& icon, const QString& caption, const QString& value) {
  return {{QStringLiteral("icon"), icon}, {QStringLiteral("caption"), caption}, {QStringLiteral("value"), value}};
}

// Missing facts are left out rather than shown blank: the version suffix, each row and speedHeader
// appear only when their source is set. A device with only os_type "Windows" and os_version "11"
// gets subtitle "Windows 11", no rows, no chips and an empty speedHeader.
QVariantMap device(const vorn::ChatDeviceInfo& d, const Tr& tr, const QTimeZone& zone) {
  const QString model = qs(d.device_model());
  const QString name = qs(d.device_name());
  // Type and version are joined by a space even when one of them is empty.
  QString subtitle = qs(d.os_type()) + QLatin1Char(' ') + qs(d.os_version());
  if (!d.app_version().empty()) subtitle += QStringLiteral("  ·  v") + qs(d.app_version());

  QString vpn;
  if (d.is_vpn_connected()) {
    // The connected node is named by its name, or by its IP when the name is empty.
    const QString node = d.connected_node_name().empty() ? qs(d.connected_node_ip()) : qs(d.connected_node_name());
    vpn = QStringLiteral("VPN: %1 (%2)").arg(node, qs(d.connected_node_country()));
  } else {
    vpn = tr.t(QStringLiteral("profile_vpnDisconnected"));
  }

  QVariantList rows;
  if (!d.client_ip().empty()) {
    QString ip = qs(d.client_ip());
    if (!d.country().empty()) ip += QStringLiteral("  ·  ") + qs(d.country());
    rows.append(row(QStringLiteral("\ue80b"), QStringLiteral("IP"), ip));
  }
  if (!d.language().empty()) rows.append(row(QStringLiteral("\ue8e2"), QStringLiteral("Lang"), qs(d.language())));
  if (!d.time_zone().empty()) rows.append(row(QStringLiteral("\ue8b5"), QStringLiteral("TZ"), qs(d.time_zone())));
  // A last_active of 0 or less drops the Active row; the time is shown in the given zone.
  if (d.last_active() > 0) rows.append(row(QStringLiteral("\ue889"), QStringLiteral("Active"), fmtDateTime(d.last_active(), zone)));

  QVariantList chips;
  // Takes results in the order received and stops at kChipLimit: 25 results give 20 chips, while
  // speedHeader still counts all 25.
  for (int i = 0; i < d.node_speeds_size() && i < UserDetailModel::kChipLimit; ++i) {
    const auto& s = d.node_speeds(i);
    const QString node = s.node_name().empty() ? qs(s.node_ip()) : qs(s.node_name());
    // A negative ping is a failed probe and reads ✗; the same value picks the grey chip colour.
    const QString value = s.ping_ms() < 0 ? QStringLiteral("✗") : QStringLiteral("%1ms").arg(s.ping_ms());
    chips.append(QVariantMap{{QStringLiteral("text"), node + QLatin1Char(' ') + value},
                             {QStringLiteral("color"), speedChipColor(s.ping_ms())}});
  }

  // The title falls back from model to name to the translated unknown-device text.
  return {
      {QStringLiteral("icon"), platformIcon(qs(d.os_type()))},
      {QStringLiteral("title"), !model.isEmpty() ? model : !name.isEmpty() ? name : tr.t(QStringLiteral("profile_unknownDevice"))},
      {QStringLiteral("subtitle"), subtitle},
      {QStringLiteral("connected"), d.is_vpn_connected()},
      {QStringLiteral("vpnText"), vpn},
      {QStringLiteral("rows"), rows},
      {QStringLiteral("deviceId"), qs(d.device_id())},
      {QStringLiteral("speedHeader"),
       d.node_speeds_size() > 0
           ? tr.t(QStringLiteral("profile_speedTest"), QVariantMap{{QStringLiteral("count"), d.node_speeds_size()}})
           : QString()},
      {QStringLiteral("chips"), chips},
  };
}

}  // namespace

// The bounds are half-open: 99 is green, 100 and 199 amber, 200 orange.
QColor speedChipColor(int pingMs) {
  if (pingMs < 0) {
    QColor grey = QColor::fromRgb(0x9E9E9E);
    grey.setAlphaF(0.5f);
    return grey;
  }
  if (pingMs < 100) return QColor::fromRgb(0x4CAF50);
  if (pingMs < 200) return QColor::fromRgb(0xFFC107);
  return QColor::fromRgb(0xFF9800);
}

// Lower-cases the type and looks for substrings, so "MacOS 14" also matches. The Apple test runs
// first, so a type containing both "mac" and "windows" gets that icon. An empty type falls to the
// last return.
QString platformIcon(const QString& osType) {
  const QString os = osType.toLower();
  if (os.contains(QLatin1String("ios")) || os.contains(QLatin1String("mac"))) return QStringLiteral("\ue325");
  if (os.contains(QLatin1String("windows"))) return QStringLiteral("\ue30c");
  return QStringLiteral("\ue324");
}

// devices_header_ counts info.devices_size(), which equals deviceCount() because the loop appends
// every device.
UserDetailModel::UserDetailModel(const vorn::ChatUserInfoResponse& info, const Tr& tr, const QTimeZone& zone,
                                 QObject* parent)
    : QObject(parent),
      user_id_(qs(info.user_id())),
      is_admin_(info.is_admin()),
      first_used_(fmtDate(info.registered_at(), zone)),
      devices_header_(tr.t(QStringLiteral("profile_devicesCount"), QVariantMap{{QStringLiteral("count"), info.devices_size()}})) {
  for (const auto& d : info.devices()) devices_.append(device(d, tr, zone));
}

QColor UserDetailModel::avatarColor() const { return vorn::ui::avatarColor(user_id_); }

QString UserDetailModel::avatarInitials() const { return vorn::ui::avatarInitials(user_id_); }

}  // namespace vorn::ui
