// The life cycle of a connection: Handshake -> Established -> Closed (we closed, repeating
// our CONNECTION_CLOSE) or Draining (the peer closed) -> Drained (gone). A connection is
// "closed" in the wide sense in any of the last three.
#pragma once

#include <optional>
#include <variant>

#include "ferrule/proto/bytes.h"
#include "ferrule/proto/close.h"

namespace ferrule::proto {

struct State {
  struct Handshake {
    // The client has adopted the server's source CID from its first Initial.
    bool peer_cid_fixed = false;
    // Server only: the token a Retry asked the client to echo.
    std::optional<Bytes> expected_retry_token;
    // Client only: the first CRYPTO bytes, kept to rebuild the first flight after a Retry.
    std::optional<Bytes> saved_client_hello;
  };
  struct Established {};
  struct Closed {
    Close reason;  // repeated in every CONNECTION_CLOSE we send
  };
  struct Draining {};
  struct Drained {};

  std::variant<Handshake, Established, Closed, Draining, Drained> value{Handshake{}};

  bool is_handshake() const { return std::holds_alternative<Handshake>(value); }
  bool is_established() const { return std::holds_alternative<Established>(value); }
  bool is_closed_state() const { return std::holds_alternative<Closed>(value); }
  bool is_draining() const { return std::holds_alternative<Draining>(value); }
  bool is_drained() const { return std::holds_alternative<Drained>(value); }
  // Closed, Draining or Drained.
  bool is_closed() const { return value.index() >= 2; }

  const Closed* closed() const { return std::get_if<Closed>(&value); }
  Handshake* handshake() { return std::get_if<Handshake>(&value); }
};

}  // namespace ferrule::proto
