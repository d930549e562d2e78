// Transport knobs shared by the QUIC test servers. The defaults are those of an ordinary,
// well-behaved server; tests shrink or zero them to produce the faults they need.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vorn::peers {

struct QuicOptions {
  // Loopback address to bind (any 127.0.0.x or ::1) and port; port 0 picks a free one.
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  // PEM files of the certificate chain (leaf first) and its key.
  std::string cert_file;
  std::string key_file;

  // Flow-control credit offered to the client: for the whole connection and for each stream
  // the client opens. Credit is handed back as the server consumes data unless the matching
  // return_* flag is off; then the first grant is all the client ever gets. A client stream
  // with no credit at all is invisible until the client announces it (STREAM_DATA_BLOCKED),
  // so to starve streams keep max_stream_data just large enough for the node's
  // authentication request (1024 is) and turn return_stream_credit off.
  std::uint64_t max_data = 16 * 1024 * 1024;
  std::uint64_t max_stream_data = 4 * 1024 * 1024;
  bool return_connection_credit = true;
  bool return_stream_credit = true;
  // Streams the client may have open at once.
  std::uint64_t max_streams_bidi = 256;
  std::uint64_t max_streams_uni = 16;

  std::chrono::milliseconds idle_timeout{30000};
  // Holds back the first packets of every new connection this long before answering.
  std::chrono::milliseconds handshake_delay{0};
  // Closes every connection (application code 0) this long after its handshake; 0 = never.
  std::chrono::milliseconds close_after{0};
  // Answers the first N connection attempts with CONNECTION_REFUSED.
  int refuse_handshakes = 0;
  // Writes a trace of connections and streams to stderr.
  bool verbose = false;
};

}  // namespace vorn::peers
