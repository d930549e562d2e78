// The local API service as its host program sees it: the C entry the UI binds by name, and
// two C++ calls that production never makes — settings before the first start (tests and
// `vornctl serve` point the service at their resolver and trust roots and shrink its
// timings), and a stop that lets such a program exit cleanly.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/api/core_settings.h"
#include "vorn/api/link_settings.h"
#include "vorn/result.h"

// Starts (another) local IPC server on the Unix-domain socket at `socket_path` and returns at
// once. Exported by the program that hosts the service.
extern "C" void vorn_api_start(const char* socket_path);

namespace vorn::api {

struct IpcSettings {
  using ms = std::chrono::milliseconds;
  // The LOCAL_START that must open every connection.
  ms first_frame{30000};
  // A connection that sends no complete frame for this long is closed.
  ms keepalive{30000};
  // Every frame handed to a connection's writer must be taken whole by the UI within
  // `write_stall` plus its size at `write_rate_floor` bytes a second, counted from the moment
  // it was handed over (waiting behind the connection's earlier frames included); otherwise the
  // connection is closed. What a frame holds (its bytes, its request's shares and turn) is so
  // held at most that long by a UI that reads slowly or not at all: a 16 MiB frame 46 s.
  ms write_stall{30000};
  std::size_t write_rate_floor = 1 << 20;
  // Frames of one connection being handled at once; while that many are, the connection is
  // not read, so a client that sends faster than it reads holds bounded memory. A request that
  // waits for its turn (below) leaves its place to the frames behind it, as one of at most
  // `connection_waiting` of its connection and `total_waiting` of the process; beyond those it
  // keeps its place while it waits.
  std::size_t frames_in_flight = 32;
  std::size_t connection_waiting = 256;
  std::size_t total_waiting = 1024;
  // Bytes that request frames may hold, from their header until their handling ends: one
  // connection `connection_bytes`, all connections together `total_bytes`; a frame that does
  // not fit is not read until earlier ones are done. The connection's share takes two of the
  // largest uploads a UI sends (10 MiB); a frame over a share takes all of it. Frames of at
  // most `small_frame` bytes are bounded by their count alone (above). A frame's charge also
  // covers what is made of it: a LOCAL_PING's reply, a forwarded request's id kept for its log
  // lines; an answer is charged as it comes.
  std::size_t connection_bytes = 24 << 20;
  std::size_t total_bytes = 48 << 20;
  std::size_t small_frame = 16 << 10;
  // What a request becomes once parsed is judged from its bytes before they are parsed, and
  // that is what it holds of the shares (a frame of at most `small_frame` bytes that would
  // take more is charged like a large one). A request carries only the envelope's type, id
  // and error and the payload of its type, at most `request_elements` list elements (and
  // unknown fields), and takes at most `request_overhead` beyond its own bytes once parsed;
  // any other is refused unparsed with an error reply.
  std::size_t request_elements = 1024;
  std::size_t request_overhead = 256 << 10;
  // The answers of the API server, up to 10 MiB each, are held from their arrival until they
  // are written. A request whose answer may carry bulk (a media download; a type this service
  // does not know) is forwarded only in its turn, held until its answer has been written: of
  // one connection `connection_forwards`, of all together `total_forwards`. Other answers
  // carry the records the server pages (a page of messages, the rooms, a user's devices) and
  // the request's id, and are bounded with the frames in flight. Meanwhile the connection goes
  // on being read (pings are answered).
  //
  // So, leaving out each connection's three push forwarders, a connection holds at most
  // `connection_bytes` of large frames (with the replies made of them), `frames_in_flight` +
  // `connection_waiting` small frames, a paged answer for each frame in flight and
  // `connection_forwards` bulk answers; the process `total_bytes` of large frames, the small
  // frames and paged answers of its connections (of the waiting frames `total_waiting`) and
  // `total_forwards` bulk answers. A reply is held twice for a moment while it is encoded.
  std::size_t connection_forwards = 4;
  std::size_t total_forwards = 8;
  // Once that many held bytes have been let go and no more for `trim_quiet` (or at the latest
  // `trim_latest` after, however busy the other connections keep the service), the
  // allocator's free memory goes back to the system.
  std::size_t trim_bulk = 16 << 20;
  ms trim_quiet{1000};
  ms trim_latest{3000};
  // A bulk request's turn is taken from a connection that does not read: when another
  // request waits for a turn of the process and the answer of a turn's holder has waited
  // `turn_stall` without its UI taking a byte of it, that connection is closed (an answer cut
  // off inside its frame cannot be withdrawn otherwise); one that keeps taking bytes keeps its
  // turn until the writer's limit. Among the requests that wait, those of connections that have
  // shown that they read go first (they have taken everything written to them, more than their
  // LOCAL_START reply, or are taking the answer of a turn they hold); the others in the order
  // they came.
  ms turn_stall{1000};
  // Failure lines (a request refused, failed or not answered) one connection may log in a
  // window; the lines over are left out and counted. The lines about connections themselves (a
  // handshake that failed, a connection that ended) have a quota of the same size for all
  // connections together, and so do protobuf's own lines.
  std::size_t failure_lines = 60;
  ms failure_window{60000};
  // Connections served at once, over every server of the process; one more is closed as
  // soon as it is accepted.
  std::size_t max_connections = 128;
  // The pause after a failed accept (the process out of descriptors, say), doubled on each
  // failure in a row up to the maximum.
  ms accept_backoff_initial{10};
  ms accept_backoff_max{1000};
};

struct ServiceSettings {
  LinkSettings link;
  CoreSettings core;
  IpcSettings ipc;
  // The API server is verified against these PEM roots instead of the system's store.
  std::optional<std::string> trust_roots_pem;
  // The service's logger from the first start on, at this level ("info", "warn", ...): for a
  // program that hosts the service on its own (`vornctl serve`), whose log must show from its
  // start. Without it, as in the application, the first LOCAL_START names the level.
  std::optional<std::string> log_level;
  std::size_t worker_threads = 0;  // 0: one per processor
};

// Whether `name` is one of the service's log levels: "trace", "debug", "info", "warn" or
// "error", in any case.
bool is_log_level(std::string_view name);

// Takes effect for what the next start builds (the runtime, the core).
void configure_service(ServiceSettings settings);

// vorn_api_start with its outcome: the socket is bound when it returns, or the error (also
// logged) says why not — an unusable directory, a path too long for a socket address, another
// server listening there.
Result<void, std::string> start_service(const std::string& socket_path);

// Closes the link (code 0, "done"), ends every server and connection and then the runtime.
// From a thread outside the service. A later vorn_api_start starts afresh.
void stop_service();

}  // namespace vorn::api
