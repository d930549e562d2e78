// The support chat as the screens' QML reaches it (`app.chat`): the chat home's state for a
// page, the rich document of a message's text, and what the chat is set up with.
#pragma once

#include <QObject>

#include "pages/chat/chat_settings.h"
#include "pages/core/ui_core.h"

class QQuickTextDocument;

namespace vorn::ui {

class ChatScreens : public QObject {
  Q_OBJECT
  Q_PROPERTY(int snackBarMs READ snackBarMs CONSTANT)
  Q_PROPERTY(int scrollToNewestMs READ scrollToNewestMs CONSTANT)
  Q_PROPERTY(int scrollToMessageMs READ scrollToMessageMs CONSTANT)
  // False where the video page's module is missing (set before the chat's QML loads).
  Q_PROPERTY(bool videoPlayable READ videoPlayable CONSTANT)

 public:
  explicit ChatScreens(UiCore& core, ChatSettings settings = {}, QObject* parent = nullptr);

  // Before the chat's QML is loaded.
  static void registerTypes();

  // The module found missing at start-up stays missing whatever the settings say.
  void setSettings(const ChatSettings& settings) {
    settings_ = settings;
    if (!missing_video_module_.isEmpty()) settings_.missingVideoModule = missing_video_module_;
  }
  const ChatSettings& settings() const { return settings_; }
  int snackBarMs() const { return static_cast<int>(settings_.timings.snackBar.count()); }
  int scrollToNewestMs() const { return static_cast<int>(settings_.timings.scrollToNewest.count()); }
  int scrollToMessageMs() const { return static_cast<int>(settings_.timings.scrollToMessage.count()); }
  bool videoPlayable() const { return settings_.missingVideoModule.isEmpty(); }
  void setMissingVideoModule(const QString& module) {
    missing_video_module_ = module;
    settings_.missingVideoModule = module;
  }

  // The chat home's state, owned by `owner` (the page).
  Q_INVOKABLE QObject* createHome(QObject* owner);
  // Fills a text view's document with the text's runs, in the bubble's or the full-screen
  // page's sizes.
  Q_INVOKABLE void renderMarkup(QQuickTextDocument* document, const QString& text, bool fullScreen);

 private:
  UiCore& core_;
  ChatSettings settings_;
  QString missing_video_module_;
};

}  // namespace vorn::ui
