// Reaching the chat's screens in a ScreenView the way a user does: the support button, then
// a room; each step waits until the page is there. Tests and screenshots share it.
#pragma once

#include "pages/chat/chat_home_page_state.h"
#include "pages/chat/chat_room_page_state.h"
#include "testing/screen_view.h"

namespace vorn::ui::testing {

// The chat home's state once its page shows (the support button's page).
ChatHomePageState* openChat(ScreenView& view);
// The room on top of the stack.
ChatRoomPageState* topRoom(ScreenView& view);
ChatRoomPageState* openGroupRoom(ScreenView& view);
ChatRoomPageState* openPrivateChat(ScreenView& view);

}  // namespace vorn::ui::testing
