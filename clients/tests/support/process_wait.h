// Waiting for a child process to be ready: the event it gives (a line it prints, a socket
// it listens on) within a budget of seconds, and when it does not come, the reason in words
// (its exit, or what was still missing) for the test's failure message.
#pragma once

#include <QProcess>
#include <QString>
#include <chrono>

#include "vorn/result.h"

namespace vorn::ui::test {

// A sanitizer build of a program that loads Qt and protobuf needs up to 2 s to start on an
// idle machine and far more on a busy one: the budget for any child to become ready.
inline constexpr std::chrono::milliseconds kChildStartLimit{std::chrono::seconds(60)};

// Waits until `process` listens at `path`; otherwise why not (it exited, or the limit passed).
Result<void, QString> waitUntilListening(QProcess& process, const QString& path,
                                         std::chrono::milliseconds limit = kChildStartLimit);

// The next line `process` prints on its standard output, trimmed; otherwise why there is none.
Result<QString, QString> readLineOf(QProcess& process, std::chrono::milliseconds limit = kChildStartLimit);

}  // namespace vorn::ui::test
