// What the staff's user detail page shows of one chat user: the profile header (avatar, id,
// staff badge, first use, number of devices) and one card per device with its platform,
// version, VPN state, network facts and the first 20 latency results as coloured chips. The
// page only displays; it makes no request.
#pragma once

#include <QColor>
#include <QObject>
#include <QTimeZone>
#include <QVariantList>

#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui {

class Tr;

// A latency chip's colour: grey at half opacity for a failed probe (negative), green below
// 100 ms, amber below 200 ms, orange from 200 ms.
QColor speedChipColor(int pingMs);
// The Material icon of a device's platform: phone for iOS and macOS, desktop for Windows,
// Android phone for anything else.
QString platformIcon(const QString& osType);

class UserDetailModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString userId READ userId CONSTANT)
  Q_PROPERTY(bool isAdmin READ isAdmin CONSTANT)
  Q_PROPERTY(QColor avatarColor READ avatarColor CONSTANT)
  Q_PROPERTY(QString avatarInitials READ avatarInitials CONSTANT)
  Q_PROPERTY(QString firstUsed READ firstUsed CONSTANT)
  Q_PROPERTY(int deviceCount READ deviceCount CONSTANT)
  Q_PROPERTY(QString devicesHeader READ devicesHeader CONSTANT)
  Q_PROPERTY(QVariantList devices READ devices CONSTANT)

 public:
  static constexpr int kChipLimit = 20;

  UserDetailModel(const vorn::ChatUserInfoResponse& info, const Tr& tr, const QTimeZone& zone,
                  QObject* parent = nullptr);

  QString userId() const { return user_id_; }
  bool isAdmin() const { return is_admin_; }
  QColor avatarColor() const;
  QString avatarInitials() const;
  QString firstUsed() const { return first_used_; }
  int deviceCount() const { return static_cast<int>(devices_.size()); }
  QString devicesHeader() const { return devices_header_; }
  // Each device: {icon, title, subtitle, connected, vpnText, rows: [{icon, caption, value}],
  // deviceId, speedHeader, chips: [{text, color}]}.
  QVariantList devices() const { return devices_; }

 private:
  QString user_id_;
  bool is_admin_ = false;
  QString first_used_;
  QString devices_header_;
  QVariantList devices_;
};

}  // namespace vorn::ui
