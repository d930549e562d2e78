/*
 * Keeps the registration form's user id, error text and submitting flag as properties that notify
 * on change, and runs the submission. The trimmed id is checked locally, then one register request
 * is sent. Success goes to the registered callback; failure reopens the form with a translated
 * reason.
 */
#include "pages/chat/chat_register_page_state.h"

#include "pages/chat/chat_user.h"
#include "pages/core/chat_api.h"
#include "src/utils/tr.h"

namespace vorn::ui {

ChatRegisterPageState::ChatRegisterPageState(UiCore& core, Registered onRegistered, QObject* parent)
    : QObject(parent), core_(core), on_registered_(std::move(onRegistered)) {}

void ChatRegisterPageState::setUserId(const QString& text) {
  if (user_id_ == text) return;
  user_id_ = text;
  emit userIdChanged();
}

void ChatRegisterPageState::setErrorText(const QString& text) {
  if (error_text_ == text) return;
  error_text_ = text;
  emit errorTextChanged();
}

void ChatRegisterPageState::setSubmitting(bool on) {
  if (submitting_ == on) return;
  submitting_ = on;
  emit submittingChanged();
}

void ChatRegisterPageState::submit() {
  // A submit made while a request is outstanding is ignored, so at most one registration request
  // is in flight.
  if (submitting_) return;
  const QString id = user_id_.trimmed();
  // The checks use the trimmed id, so an id of only spaces counts as empty. Each failing check
  // sets its error and returns before anything is sent.
  if (id.isEmpty()) return setErrorText(core_.tr.t(QStringLiteral("chat_errorEmptyUserId")));
  if (!isValidUserIdLength(id)) return setErrorText(core_.tr.t(QStringLiteral("chat_errorUserIdLength")));
  setSubmitting(true);
  // Clearing the old error here means a retry never shows the previous failure while it waits.
  setErrorText(QString());
  core_.chat.chatRegister(id, this, [this](Result<vorn::ChatRegisterResponse, ApiError> r) {
    if (r) {
      // The home replaces the form; it stays submitting until then.
      on_registered_(*r);
      return;
    }
    setErrorText(core_.tr.t(QStringLiteral("chat_registrationFailed"),
                            QVariantMap{{QStringLiteral("error"), core_.tr.reason(apiReason(r.error()))}}));
    // Only failure drops the submitting flag, so the user can edit the id and submit again.
    setSubmitting(false);
  });
}

}  // namespace vorn::ui
