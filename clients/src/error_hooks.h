// The UI's two error hooks. Messages of the toolkit (Qt's and QML's warnings, critical and
// fatal messages, from any thread) become error lines "Qt Quick: <message>" with where they
// came from; an error that nothing else handled, such as a failed start-up step, becomes the
// error line "Uncaught Platform Error: <error>" with where it happened. Both reach the
// console and, while log collection is on, the log file.
#pragma once

#include <QString>

namespace vorn::ui {

class ErrorHooks {
 public:
  // Routes the toolkit's messages to the logger until `uninstall` (debug and info messages
  // keep going where they went before).
  static void install();
  static void uninstall();
  static bool installed();

  static void reportUncaught(const QString& error, const QString& where);
};

}  // namespace vorn::ui
