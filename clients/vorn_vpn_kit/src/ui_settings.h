// Built-in settings of the UI: the API server's host (a build setting) and its port.
#pragma once

#include <QString>

namespace vorn::ui {

struct UiSettings {
  QString apiHost;
  int apiPort = 443;

  // The values this build was made with.
  static UiSettings builtIn();

  // "<host>:443": what the local service and the tunnel connect to.
  QString baseDomain() const;
  // "https://<host>": the update lookup's origin.
  QString baseUrl() const;
};

}  // namespace vorn::ui
