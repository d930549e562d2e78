/*
 * Connects the chat's C++ types to its QML. The constructor registers every chat type under the
 * VornVPN.Chat 1.0 module, so building a ChatScreens before the chat's QML loads is enough.
 * createHome builds the home page's state with this object's core and settings, and renderMarkup
 * fills a text view's document from a message's text.
 */
#include "pages/chat/chat_screens.h"

#include <QQmlEngine>
#include <QQuickTextDocument>

#include "pages/chat/bubble_shape.h"
#include "pages/chat/chat_home_page_state.h"
#include "pages/chat/chat_message_model.h"
#include "pages/chat/chat_register_page_state.h"
#include "pages/chat/chat_room_page_state.h"
#include "pages/chat/markup_document.h"
#include "pages/chat/media_picture.h"
#include "pages/chat/user_detail_model.h"

namespace vorn::ui {

ChatScreens::ChatScreens(UiCore& core, ChatSettings settings, QObject* parent)
    : QObject(parent), core_(core), settings_(std::move(settings)) {
  registerTypes();
}

void ChatScreens::registerTypes() {
  // The static flag makes every call after the first do nothing, so each new ChatScreens and each
  // direct call can register safely.
  static bool done = false;
  if (done) return;
  done = true;
  // QML shows this reason if a page tries to create one of the uncreatable types, which only C++
  // makes.
  const auto why = QStringLiteral("made by the chat");
  qmlRegisterUncreatableType<ChatScreens>("VornVPN.Chat", 1, 0, "ChatScreens", why);
  qmlRegisterUncreatableType<ChatHomePageState>("VornVPN.Chat", 1, 0, "ChatHomeState", why);
  qmlRegisterUncreatableType<ChatRegisterPageState>("VornVPN.Chat", 1, 0, "ChatRegisterState", why);
  qmlRegisterUncreatableType<ChatRoomPageState>("VornVPN.Chat", 1, 0, "ChatRoomState", why);
  qmlRegisterUncreatableType<ChatMessageModel>("VornVPN.Chat", 1, 0, "ChatMessages", why);
  qmlRegisterUncreatableType<ChatRoomMedia>("VornVPN.Chat", 1, 0, "ChatRoomMedia", why);
  qmlRegisterUncreatableType<MediaFetch>("VornVPN.Chat", 1, 0, "MediaFetch", why);
  qmlRegisterUncreatableType<VideoPageState>("VornVPN.Chat", 1, 0, "VideoPageState", why);
  qmlRegisterUncreatableType<FilePicker>("VornVPN.Chat", 1, 0, "FilePicker", why);
  qmlRegisterUncreatableType<UserDetailModel>("VornVPN.Chat", 1, 0, "UserDetail", why);
  // BubbleShape and MediaPicture are the only types QML may instantiate itself.
  qmlRegisterType<BubbleShape>("VornVPN.Chat", 1, 0, "BubbleShape");
  qmlRegisterType<MediaPicture>("VornVPN.Chat", 1, 0, "MediaPicture");
}

// The state is parented to `owner`, so Qt deletes it together with the page.
QObject* ChatScreens::createHome(QObject* owner) { return new ChatHomePageState(core_, settings_, owner); }

void ChatScreens::renderMarkup(QQuickTextDocument* document, const QString& text, bool fullScreen) {
  // Without a document, for example a null view, nothing is drawn.
  if (!document || !document->textDocument()) return;
  buildMarkdownText(*document->textDocument(), text, fullScreen ? MarkupStyle::fullScreen() : MarkupStyle::bubble());
}

}  // namespace vorn::ui
