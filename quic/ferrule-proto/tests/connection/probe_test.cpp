// Probe timeouts: backoff, what probes carry, and the handshake behind the server's
// anti-amplification limit.
#include "harness.h"

namespace ferrule::proto::test {
namespace {

TEST(Probe, TimeoutBacksOffAndEachExpirySendsTwoProbes) {
  Harness h(established());
  h.streams->add(StreamId(0), 500);
  ASSERT_TRUE(h.transmit_once());
  // Before any sample: 333 ms + 4 x 166.5 ms + the peer's 25 ms max ACK delay.
  const Duration base = 333ms + 666ms + 25ms;
  for (uint32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(h.fire_next_timer(), base * (1 << k)) << "expiry " << k;
    EXPECT_EQ(h.conn->pto_count(), k + 1);
    auto probes = h.drain();
    ASSERT_EQ(probes.size(), 2u);
    for (const Datagram& d : probes) {
      ASSERT_EQ(d.packets.size(), 1u);
      EXPECT_TRUE(d.packets[0].has(FrameType::kPing));
    }
  }
  // An ACK resets the backoff once the peer has validated our address.
  const uint64_t largest = h.conn->space(SpaceId::kData).next_packet_number - 1;
  ASSERT_TRUE(h.ack(SpaceId::kData, ranges_of({{largest, largest + 1}})));
  EXPECT_EQ(h.conn->pto_count(), 0u);
}

TEST(Probe, CarriesTheOldestCryptoDataAgain) {
  Harness h;
  h.queue_crypto(SpaceId::kInitial, 300);
  ASSERT_TRUE(h.transmit_once());
  h.fire_next_timer();
  auto probes = h.transmit_once();
  ASSERT_TRUE(probes);
  ASSERT_GE(probes->size(), 1u);
  const DecodedPacket& p = (*probes)[0].packets[0];
  EXPECT_EQ(p.space, SpaceId::kInitial);
  const auto* crypto = p.first<frame::Crypto>();
  ASSERT_NE(crypto, nullptr);
  EXPECT_EQ(crypto->offset, 0u);
  EXPECT_EQ(crypto->data.size(), 300u);
  EXPECT_EQ((*probes)[0].size(), 1200u);
}

TEST(Probe, GoesOutThroughAFullWindowWhileOtherSpacesWait) {
  Harness h(established());
  h.queue_crypto(SpaceId::kHandshake, 200);
  h.controller->window = 0;
  h.conn->space(SpaceId::kData).probes_due = 1;
  auto out = h.transmit_once();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  ASSERT_EQ((*out)[0].packets.size(), 1u);
  EXPECT_EQ((*out)[0].packets[0].space, SpaceId::kData);
  EXPECT_TRUE((*out)[0].packets[0].has(FrameType::kPing));
  EXPECT_FALSE(h.conn->space(SpaceId::kHandshake).pending.crypto_due.empty());
  EXPECT_FALSE(h.conn->application_limited());
  EXPECT_FALSE(h.transmit_once());
}

// The client's Initial is acknowledged, the server's first flight is lost and the server
// may not send more than three times what it received: only a client probe can unblock
// it, although the client has nothing ack-eliciting in flight.
TEST(Probe, HandshakeBehindTheAmplificationLimitCompletes) {
  Harness client;
  Options so;
  so.side = Side::kServer;
  so.handshake_keys = true;
  Harness server(so);

  client.queue_crypto(SpaceId::kInitial, 300);       // ClientHello
  server.queue_crypto(SpaceId::kInitial, 90);        // ServerHello
  server.queue_crypto(SpaceId::kHandshake, 6000);    // certificates and Finished

  for (const Datagram& d : client.drain()) server.receive_datagram(d);

  auto first_flight = server.drain();
  size_t flight_bytes = 0;
  for (const Datagram& d : first_flight) flight_bytes += d.size();
  EXPECT_LE(flight_bytes, 3 * 1200u);
  EXPECT_FALSE(server.conn->space(SpaceId::kHandshake).pending.crypto_due.empty());
  // Only the datagram holding the server's Initial arrives; the rest is lost.
  ASSERT_FALSE(first_flight.empty());
  client.receive_datagram(first_flight[0]);
  client.conn->set_space_keys(SpaceId::kHandshake,
                              space_keys(SpaceId::kHandshake, Side::kClient, ConnectionId(Harness::kDcid)));
  // The client's ACK of it is lost too.
  (void)client.drain();
  EXPECT_EQ(client.conn->path().in_flight.ack_eliciting, 0u);
  ASSERT_TRUE(client.conn->timers().is_set(Timer::kLossDetection));

  const Instant start = client.now;
  for (int round = 0; round < 100; ++round) {
    const bool done =
        client.crypto_received[static_cast<size_t>(SpaceId::kHandshake)].size() == 1 &&
        client.crypto_received[static_cast<size_t>(SpaceId::kHandshake)].min() == 0u &&
        client.crypto_received[static_cast<size_t>(SpaceId::kHandshake)].max() == 5999u &&
        server.conn->space(SpaceId::kHandshake).in_flight == 0;
    if (done) break;
    auto tc = client.conn->poll_timeout();
    auto ts = server.conn->poll_timeout();
    ASSERT_TRUE(tc || ts) << "no timer left: deadlock in round " << round << " client rx "
                          << client.crypto_received[1].debug_string() << " server hs in flight "
                          << server.conn->space(SpaceId::kHandshake).in_flight << " pending crypto "
                          << server.conn->space(SpaceId::kHandshake).pending.crypto_due.size()
                          << " client hs sent " << client.conn->space(SpaceId::kHandshake).next_packet_number
                          << " server recvd " << server.conn->path().total_recvd << " sent "
                          << server.conn->path().total_sent;
    const Instant next = std::min(tc.value_or(Instant::max()), ts.value_or(Instant::max()));
    client.now = server.now = std::max(next, client.now);
    client.run_timers();
    server.run_timers();
    // Deliver everything both sides send until they fall silent.
    for (int i = 0; i < 20; ++i) {
      auto from_client = client.drain();
      for (const Datagram& d : from_client) server.receive_datagram(d);
      auto from_server = server.drain();
      for (const Datagram& d : from_server) client.receive_datagram(d);
      if (from_client.empty() && from_server.empty()) break;
    }
  }
  EXPECT_EQ(client.crypto_received[static_cast<size_t>(SpaceId::kHandshake)].max(), 5999u);
  EXPECT_EQ(server.conn->space(SpaceId::kHandshake).in_flight, 0u);
  EXPECT_LT(client.now - start, 5s);
  EXPECT_FALSE(client.conn->space(SpaceId::kInitial).has_keys());
}

}  // namespace
}  // namespace ferrule::proto::test
