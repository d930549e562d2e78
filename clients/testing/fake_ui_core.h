// A whole UI core of fakes, for tests and the screenshot program: `core()` hands the screens
// the interfaces, the members let the caller script and inspect each part.
#pragma once

#include <QLocale>
#include <memory>

#include "pages/core/ui_core.h"
#include "src/utils/node_name_localizer.h"
#include "src/utils/tr.h"
#include "testing/fake_api_facade.h"
#include "testing/fake_chat_api.h"
#include "testing/fake_services.h"
#include "testing/fake_user_state.h"
#include "testing/fake_vpn_control.h"

namespace vorn::ui::testing {

class FakeUiCore {
 public:
  explicit FakeUiCore(const QLocale& locale = QLocale(QLocale::English, QLocale::UnitedStates));

  UiCore& core() { return core_; }

  FakeVpnControl vpn;
  FakeApiFacade api;
  FakeUserState user;
  FakeSettingsStore storage;
  FakeUpdateService updates;
  FakePlatformBridge platform;
  RecordingLog log;
  FakeClock clock;
  FakeConfigGenerator generator{user};
  Tr tr;
  NodeNameLocalizer names;
  // The support chat: an in-process chat world that this device (the user's secure id)
  // talks to; other fakes' chats can share it.
  vorn::peers::ChatWorld chatWorld{chatWorldOptions(clock)};
  FakeChatApi chat{chatWorld, user.secureId()};
  FakeDiagnostics diagnostics;

 private:
  UiCore core_;
};

}  // namespace vorn::ui::testing
