/*
 * Starts the HTTPS peer script under the configured Python with the certificate and key. It hands
 * readiness, the port and commands on to PeerProcess.
 */
#include "support/https_peer.h"

namespace vorn::ui::test {

HttpsPeer::HttpsPeer(const QString& certFile, const QString& keyFile)
    : process_(QStringLiteral(VORN_PYTHON3), {QStringLiteral(VORN_PEER_HTTPS_SCRIPT), QStringLiteral("--cert"), certFile,
                                              QStringLiteral("--key"), keyFile}) {}

QString HttpsPeer::origin() const {
  return QStringLiteral("https://127.0.0.1:%1").arg(process_.port());
}

QStringList HttpsPeer::requests() {
  // A failed command gives the single line "<no answer>", so a test that prints the list still
  // shows something.
  return command(QStringLiteral("requests")).value_or(QStringList{QStringLiteral("<no answer>")});
}

}  // namespace vorn::ui::test
