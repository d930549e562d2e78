// Asks a window to close the way a window manager does when its close button is pressed: a
// client message of the kind WM_PROTOCOLS carrying WM_DELETE_WINDOW. The process tests' Xvfb
// runs no window manager, and Debian's xdotool can only destroy a window, which is no request
// an application may answer.
//
//   vorn-test-close-window WINDOW     the window's id (as `xdotool search` prints it); DISPLAY
//                                     names the X server
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  const auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  const xcb_atom_t found = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const unsigned long window = argc == 2 ? std::strtoul(argv[1], &end, 0) : 0;
  if (argc != 2 || end == argv[1] || *end != '\0' || window == 0) {
    std::fprintf(stderr, "usage: %s WINDOW\n", argv[0]);
    return 2;
  }
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection) != 0) {
    std::fprintf(stderr, "cannot connect to the X server\n");
    xcb_disconnect(connection);
    return 1;
  }
  const xcb_atom_t protocols = atom(connection, "WM_PROTOCOLS");
  const xcb_atom_t delete_window = atom(connection, "WM_DELETE_WINDOW");
  xcb_client_message_event_t event;
  std::memset(&event, 0, sizeof event);
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = static_cast<xcb_window_t>(window);
  event.type = protocols;
  event.data.data32[0] = delete_window;
  event.data.data32[1] = XCB_CURRENT_TIME;
  const auto sent = xcb_send_event_checked(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT,
                                           reinterpret_cast<const char*>(&event));
  xcb_generic_error_t* error = xcb_request_check(connection, sent);
  const int status = error == nullptr && protocols != XCB_ATOM_NONE && delete_window != XCB_ATOM_NONE ? 0 : 1;
  if (error != nullptr) std::fprintf(stderr, "the X server refused the message (error %d)\n", error->error_code);
  std::free(error);
  xcb_disconnect(connection);
  return status;
}
