// The C entry the UI binds by name in its own process.
#include "entry/service_host.h"
#include "vorn/api/service.h"

extern "C" __attribute__((visibility("default"))) void vorn_api_start(const char* socket_path) {
  // The outcome is logged; the UI learns of a failure when it cannot connect.
  (void)vorn::api::ServiceHost::instance()->start(socket_path);
}
