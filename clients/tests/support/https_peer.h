// The scripted HTTPS test server (tests/peers/tools/https_server.py) as a child process:
// started with a certificate, driven by one command per line (see the peers' README).
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "support/peer_process.h"

namespace vorn::ui::test {

class HttpsPeer {
 public:
  HttpsPeer(const QString& certFile, const QString& keyFile);

  bool ready() const { return process_.ready(); }
  const QString& startError() const { return process_.startError(); }
  int port() const { return process_.port(); }
  // "https://127.0.0.1:<port>"
  QString origin() const;
  // Sends one command; the data lines of its answer, or none when it failed.
  std::optional<QStringList> command(const QString& line) { return process_.command(line); }
  // The requests so far: one "REQUEST method= path= ms= accept= connection= query=" line each.
  QStringList requests();

 private:
  PeerProcess process_;
};

}  // namespace vorn::ui::test
