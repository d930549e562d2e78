// The inline registration form of the chat home: one user id field, its checks, and the
// registration request. On success it hands the reply to the home once; the form then stays
// in its submitting state until the home replaces it.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

#include "pages/core/ui_core.h"
#include "vorn/proto/VornAPI.pb.h"

namespace vorn::ui {

class ChatRegisterPageState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString userId READ userId WRITE setUserId NOTIFY userIdChanged)
  Q_PROPERTY(bool submitting READ submitting NOTIFY submittingChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)

 public:
  using Registered = std::function<void(const vorn::ChatRegisterResponse&)>;

  ChatRegisterPageState(UiCore& core, Registered onRegistered, QObject* parent = nullptr);

  QString userId() const { return user_id_; }
  void setUserId(const QString& text);
  bool submitting() const { return submitting_; }
  QString errorText() const { return error_text_; }

  Q_INVOKABLE void submit();

 signals:
  void userIdChanged();
  void submittingChanged();
  void errorTextChanged();

 private:
  void setErrorText(const QString& text);
  void setSubmitting(bool on);

  UiCore& core_;
  Registered on_registered_;
  QString user_id_;
  bool submitting_ = false;
  QString error_text_;
};

}  // namespace vorn::ui
