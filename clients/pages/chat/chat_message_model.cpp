/*
 * Backs a QML list of one room's messages, newest first, and works out each bubble's text, side,
 * avatar and media fields on demand in display() from the stored protobuf item. Three calls change
 * the rows: replaceAll resets the whole list, appendOlder adds a page at the end, and insert
 * places one message by id. appendOlder and insert update a message whose id is already loaded
 * instead of adding it again, and all three emit messagesChanged, with countChanged when rows were
 * added or the size changed.
 */
#include "pages/chat/chat_message_model.h"

#include <algorithm>

#include "pages/chat/chat_time.h"
#include "pages/chat/chat_user.h"
#include "pages/chat/markup_document.h"
#include "pages/chat/media_kinds.h"
#include "src/utils/tr.h"

namespace vorn::ui {

ChatMessageModel::ChatMessageModel(const Tr& tr, Viewer viewer, QObject* parent)
    : QAbstractListModel(parent), tr_(tr), viewer_(std::move(viewer)) {
  // Without a clock from the caller, the current local time is used; a supplied `now` replaces it.
  if (!viewer_.now) viewer_.now = [] { return QDateTime::currentDateTime(); };
}

int ChatMessageModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(messages_.size());
}

QHash<int, QByteArray> ChatMessageModel::roleNames() const {
  return {
      {MessageIdRole, "messageId"},     {IsSystemRole, "isSystem"},
      {IsOwnRole, "isOwn"},             {SenderIdRole, "senderId"},
      {NicknameRole, "nickname"},       {SenderIsAdminRole, "senderIsAdmin"},
      {BadgeTextRole, "badgeText"},     {AvatarColorRole, "avatarColor"},
      {AvatarInitialsRole, "avatarInitials"}, {TimeTextRole, "timeText"},
      {HasReplyRole, "hasReply"},       {ReplyTextRole, "replyText"},
      {ReplyToIdRole, "replyToId"},
      {IsPinnedRole, "isPinned"},       {MessageTypeRole, "messageType"},
      {ContentRole, "content"},         {IsMediaRole, "isMedia"},
      {MediaPathRole, "mediaPath"},     {ThumbnailPathRole, "thumbnailPath"},
      {VideoLabelRole, "videoLabel"},   {FileNameRole, "fileName"},
      {FileSizeRole, "fileSize"},       {FileIconRole, "fileIcon"},
      {FileIconColorRole, "fileIconColor"},
  };
}

QVariant ChatMessageModel::data(const QModelIndex& index, int role) const {
  // A row outside the list gives an empty QVariant instead of indexing past the vector.
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  return display(messages_[static_cast<size_t>(index.row())], role);
}

namespace {

bool isMediaType(const QString& type) {
  return type == QLatin1String("image") || type == QLatin1String("video") || type == QLatin1String("file");
}

}  // namespace

QVariant ChatMessageModel::display(const vorn::ChatMessageItem& m, int role) const {
  const QString type = qs(m.message_type());
  switch (role) {
    case MessageIdRole: return QString::number(m.message_id());
    case IsSystemRole: return type == QLatin1String("system");
    // An empty viewer id never marks a message as own, even when the sender id is also empty.
    case IsOwnRole: return !viewer_.userId.isEmpty() && qs(m.sender_id()) == viewer_.userId;
    case SenderIdRole: return qs(m.sender_id());
    case NicknameRole: return qs(m.sender_nickname());
    case SenderIsAdminRole: return m.sender_is_admin();
    // The text is built for every message; whether the sender is an admin is a separate role.
    case BadgeTextRole: return localizedAdmin(viewer_.locale) + QLatin1Char('-') + qs(m.sender_nickname());
    case AvatarColorRole: return avatarColor(qs(m.sender_id()));
    case AvatarInitialsRole: return avatarInitials(qs(m.sender_id()));
    case TimeTextRole: return formatTime(m.created_at(), viewer_.now(), viewer_.zone, tr_.t(QStringLiteral("chat_yesterday")));
    case HasReplyRole: return m.has_reply_to_preview();
    case ReplyTextRole: {
      if (!m.has_reply_to_preview()) return QString();
      const auto& p = m.reply_to_preview();
      // A quoted message with no text is shown by the translated media label.
      const QString body = p.content().empty() ? tr_.t(QStringLiteral("chat_media")) : qs(p.content());
      return qs(p.sender_nickname()) + QStringLiteral(": ") + body;
    }
    case ReplyToIdRole: return QString::number(m.reply_to_msg_id());
    case IsPinnedRole: return m.is_pinned();
    case MessageTypeRole: return type;
    case ContentRole: return bubbleText(qs(m.content()));
    case IsMediaRole: return isMediaType(type);
    case MediaPathRole: return extractMediaPath(qs(m.media_path()));
    case ThumbnailPathRole: return extractMediaPath(qs(m.media_thumbnail_path()));
    case VideoLabelRole: return m.content().empty() ? tr_.t(QStringLiteral("chat_video")) : qs(m.content());
    // The file name, size and icon are each parsed again from the content on every read.
    case FileNameRole: return fileCardParts(qs(m.content())).name;
    case FileSizeRole: return fileCardParts(qs(m.content())).size;
    case FileIconRole: return fileIcon(fileExtension(fileCardParts(qs(m.content())).name)).glyph;
    case FileIconColorRole: return fileIcon(fileExtension(fileCardParts(qs(m.content())).name)).color;
    default: return {};
  }
}

const vorn::ChatMessageItem* ChatMessageModel::find(qint64 id) const {
  for (const auto& m : messages_) {
    if (m.message_id() == id) return &m;
  }
  return nullptr;
}

std::optional<int> ChatMessageModel::rowOf(qint64 id) const {
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (messages_[i].message_id() == id) return static_cast<int>(i);
  }
  return std::nullopt;
}

void ChatMessageModel::replaceAll(std::vector<vorn::ChatMessageItem> page) {
  const auto before = messages_.size();
  beginResetModel();
  messages_ = std::move(page);
  endResetModel();
  // The reset already tells views about the new rows; countChanged is emitted only when the size
  // actually differs.
  if (before != messages_.size()) emit countChanged();
  emit messagesChanged();
}

void ChatMessageModel::appendOlder(const std::vector<vorn::ChatMessageItem>& page) {
  std::vector<vorn::ChatMessageItem> fresh;
  for (const auto& m : page) {
    // The lookup is linear for each message, so a page costs its size times the loaded rows; known
    // ids are updated in place rather than added twice.
    if (auto row = rowOf(m.message_id())) {
      messages_[static_cast<size_t>(*row)] = m;
      emit dataChanged(index(*row), index(*row));
    } else {
      fresh.push_back(m);
    }
  }
  if (!fresh.empty()) {
    const int first = rowCount();
    // New messages of the page go after all loaded rows, in the page's order, with no sort by id.
    beginInsertRows({}, first, first + static_cast<int>(fresh.size()) - 1);
    messages_.insert(messages_.end(), fresh.begin(), fresh.end());
    endInsertRows();
    emit countChanged();
  }
  emit messagesChanged();
}

int ChatMessageModel::insert(const vorn::ChatMessageItem& message) {
  if (auto row = rowOf(message.message_id())) {
    messages_[static_cast<size_t>(*row)] = message;
    emit dataChanged(index(*row), index(*row));
    emit messagesChanged();
    return *row;
  }
  // Rows run from the highest id down: the new row goes before the first older message.
  const auto at = std::find_if(messages_.begin(), messages_.end(), [&](const vorn::ChatMessageItem& m) {
    return m.message_id() < message.message_id();
  });
  const int row = static_cast<int>(at - messages_.begin());
  beginInsertRows({}, row, row);
  messages_.insert(at, message);
  endInsertRows();
  emit countChanged();
  emit messagesChanged();
  return row;
}

}  // namespace vorn::ui
