// Whole datagrams into a connecting client: once as they are (header parsing, routing,
// packets without keys), once as the frames of a server Initial sealed with the
// connection's Initial keys, so that they reach the frame handling.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ferrule/proto/cid_generator.h"
#include "ferrule/proto/crypto/packet_protection.h"
#include "ferrule/proto/crypto/tls.h"
#include "ferrule/proto/endpoint.h"

namespace {

using namespace ferrule::proto;

// The only CID that FixedCids hands out and the only one it validates, so the client's local CID
// is fixed and the sealed Initial below, addressed to it, is routed to this connection.
const ConnectionId kClientCid(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
// The client's first destination CID; the client and sealed_initial both derive their Initial keys
// from it, so a packet sealed with the server-side keys opens at the client.
const ConnectionId kFirstDst(std::vector<uint8_t>{9, 9, 9, 9, 9, 9, 9, 9});
const ConnectionId kServerCid(std::vector<uint8_t>{5, 5, 5, 5});
const SocketAddr kServer = SocketAddr::v4({127, 0, 0, 1}, 443);

// Issues and accepts only kClientCid; cid_len of 8 matches its length.
class FixedCids final : public ConnectionIdGenerator {
 public:
  ConnectionId generate_cid() override { return kClientCid; }
  bool validate(const ConnectionId& cid) const override { return cid == kClientCid; }
  size_t cid_len() const override { return 8; }
  std::optional<Duration> cid_lifetime() const override { return std::nullopt; }
};

struct Client {
  Client() {
    EndpointConfig ec;
    // A fixed seed, like the fixed CIDs, keeps the endpoint's choices the same on every run.
    ec.rng_seed = std::array<uint8_t, 32>{1};
    ec.cid_generator_factory = [] { return std::make_unique<FixedCids>(); };
    endpoint = std::make_unique<Endpoint>(std::make_shared<const EndpointConfig>(ec), false);
    // Static, so the TLS client config is built once per process and shared by every Client.
    static auto tls = crypto::QuicClientConfig::create({{"fuzz"}, nullptr});
    ClientConfig cc(*tls);
    cc.initial_dst_cid_provider = [] { return kFirstDst; };
    // If connect fails, conn stays null and deliver does nothing.
    auto c = endpoint->connect(now, cc, kServer, "localhost");
    if (c) {
      handle = c->first;
      conn = std::move(c->second);
    }
  }

  // Feeds one datagram, then runs every step that reception can trigger: the connection's event,
  // the endpoint-event round trips, application events and sending.
  void deliver(std::vector<uint8_t> d) {
    if (!conn) return;
    std::vector<uint8_t> buf;
    // Only a ToConnection result reaches the connection; any other result, and whatever the
    // endpoint writes into buf, is dropped.
    auto ev = endpoint->handle(now, kServer, std::nullopt, std::nullopt, BytesMut(std::move(d)), buf);
    if (ev) {
      if (auto* to = std::get_if<DatagramEvent::ToConnection>(&ev->value)) conn->handle_event(std::move(to->event));
    }
    // Each endpoint event can produce an event back for the connection; this repeats until the
    // connection has none left.
    while (auto e = conn->poll_endpoint_event()) {
      if (auto back = endpoint->handle_event(handle, std::move(*e))) conn->handle_event(std::move(*back));
    }
    while (conn->poll()) {
    }
    std::vector<uint8_t> out;
    // Up to four transmits of up to four datagrams, so the send path runs on whatever state the
    // input left behind.
    for (int i = 0; i < 4 && conn->poll_transmit(now, 4, out); ++i) out.clear();
  }

  Instant now = Instant{} + std::chrono::seconds(100);
  std::unique_ptr<Endpoint> endpoint;
  ConnectionHandle handle;
  std::unique_ptr<Connection> conn;
};

// A server Initial with packet number 0 whose payload is the raw input, protected with the
// server-side keys for kFirstDst.
std::vector<uint8_t> sealed_initial(const uint8_t* data, size_t size) {
  auto keys = crypto::initial_keys(crypto::Variant::kV1, kFirstDst, Side::kServer);
  if (!keys) return {};
  std::vector<uint8_t> buf;
  Header h = InitialHeader{kClientCid, kServerCid, Bytes(), PacketNumber::for_sending(0, 0), 1};
  PartialEncode pe = h.encode(buf);
  buf.insert(buf.end(), data, data + size);
  while (buf.size() < pe.header_len + 24) buf.push_back(0);
  // Room for the AEAD tag that finish writes.
  buf.resize(buf.size() + crypto::kTagLen);
  if (!pe.finish(buf, keys->header.local.get(), std::pair{uint64_t{0}, keys->packet.local.get()})) return {};
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Caps the size so each input stays quick.
  if (size > 4096) return 0;
  {
    // A fresh client for each pass, so the sealed pass does not start from the state the raw pass
    // left.
    Client c;
    c.deliver(std::vector<uint8_t>(data, data + size));
  }
  {
    Client c;
    c.deliver(sealed_initial(data, size));
  }
  return 0;
}
