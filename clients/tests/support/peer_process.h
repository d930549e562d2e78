// A test peer as a child process (tests/peers/tools): started with its arguments, it prints
// "READY port=N" and then answers one command per line with data lines and "OK" or "ERR".
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <optional>

namespace vorn::ui::test {

class PeerProcess {
 public:
  PeerProcess(const QString& program, const QStringList& arguments);
  // Ends it with "quit", or kills it when it does not go.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool ready() const { return port_ > 0; }
  // Why it is not ready (its exit, or no READY line in time); empty once it is.
  const QString& startError() const { return start_error_; }
  int port() const { return port_; }
  // Sends one command; the data lines of its answer, or none when it failed.
  std::optional<QStringList> command(const QString& line);

 private:
  QProcess process_;
  int port_ = 0;
  QString start_error_;
};

}  // namespace vorn::ui::test
