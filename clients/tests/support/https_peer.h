// The scripted HTTPS test server (tests/peers/tools/https_server.py) as a child process:
// started with a certificate, driven by one command per line (see the peers' README).
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <optional>

namespace vorn::ui::test {

class HttpsPeer {
 public:
  HttpsPeer(const QString& certFile, const QString& keyFile);
  ~HttpsPeer();
  HttpsPeer(const HttpsPeer&) = delete;
  HttpsPeer& operator=(const HttpsPeer&) = delete;

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  // "https://127.0.0.1:<port>"
  QString origin() const;
  // Sends one command; the data lines of its answer, or none when it failed.
  std::optional<QStringList> command(const QString& line);
  // The requests so far: one "REQUEST method= path= ms= accept= connection= query=" line each.
  QStringList requests();

 private:
  std::optional<QString> readLine();

  QProcess process_;
  int port_ = 0;
};

}  // namespace vorn::ui::test
