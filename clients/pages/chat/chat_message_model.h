// The loaded messages of one room, newest first (row 0 is the newest), with what each bubble
// shows worked out for the screen: side, avatar, sender line, time, reply preview, pinned
// marker, content. Every insert is keyed by the message id: a message that is already loaded
// is replaced where it stands (the own message comes back both in the send reply and as a
// push, in either order), and a new one goes to its place in id order, since pushes and
// replies can arrive in another order than the server made the messages.
#pragma once

#include <QAbstractListModel>
#include <QLocale>
#include <QTimeZone>
#include <functional>
#include <optional>
#include <vector>

#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui {

class Tr;

class ChatMessageModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

 public:
  enum Role {
    MessageIdRole = Qt::UserRole + 1,
    IsSystemRole,
    IsOwnRole,
    SenderIdRole,
    NicknameRole,
    SenderIsAdminRole,
    BadgeTextRole,
    AvatarColorRole,
    AvatarInitialsRole,
    TimeTextRole,
    HasReplyRole,
    ReplyTextRole,
    ReplyToIdRole,
    IsPinnedRole,
    MessageTypeRole,
    ContentRole,
    IsMediaRole,
    // Pictures, videos and files: the paths in the cache's form, the video's label, the file
    // card's name, size text and icon.
    MediaPathRole,
    ThumbnailPathRole,
    VideoLabelRole,
    FileNameRole,
    FileSizeRole,
    FileIconRole,
    FileIconColorRole,
  };

  struct Viewer {
    QString userId;
    QLocale locale;
    QTimeZone zone;
    std::function<QDateTime()> now;
  };

  ChatMessageModel(const Tr& tr, Viewer viewer, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const std::vector<vorn::ChatMessageItem>& messages() const { return messages_; }
  bool isEmpty() const { return messages_.empty(); }
  const vorn::ChatMessageItem* find(qint64 id) const;
  std::optional<int> rowOf(qint64 id) const;

  // A whole first page (a load or reload), in the reply's order.
  void replaceAll(std::vector<vorn::ChatMessageItem> page);
  // An older page after the loaded messages.
  void appendOlder(const std::vector<vorn::ChatMessageItem>& page);
  // A message at its place by id (row 0 when it is the newest), or in place when its id is
  // loaded; the row it stands in.
  int insert(const vorn::ChatMessageItem& message);

 signals:
  void countChanged();
  // Any change of the rows (the pinned bar follows them).
  void messagesChanged();

 private:
  QVariant display(const vorn::ChatMessageItem& m, int role) const;

  const Tr& tr_;
  Viewer viewer_;
  std::vector<vorn::ChatMessageItem> messages_;
};

}  // namespace vorn::ui
