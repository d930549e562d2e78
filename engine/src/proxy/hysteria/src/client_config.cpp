/*
 * Builds the three QUIC client configurations of the tunnel client: node links (single or pooled),
 * the API link and fastest-mode probes. Each one fills a TransportConfig and passes it to
 * with_tls, which adds the ALPN and the settings' verifier. Only the node links take their
 * congestion controller from the settings; the API link always uses BBR and the probes set none.
 */
#include "client_config.h"

#include "brimlet/proxy/hysteria/client_state.h"
#include "ferrule/proto/congestion/bbr.h"
#include "ferrule/proto/congestion/brutal.h"
#include "ferrule/proto/crypto/tls.h"

namespace brimlet::hysteria {

namespace {

using ferrule::proto::IdleTimeout;
using ferrule::proto::TransportConfig;
using ferrule::proto::VarInt;

// The TLS side of a link with its transport.
vorn::Result<ferrule::proto::ClientConfig, std::string> with_tls(const char* alpn,
                                                                 const TunnelClientSettings& settings,
                                                                 TransportConfig t) {
  ferrule::proto::crypto::TlsClientSettings tls;
  tls.alpn_protocols = {alpn};
  tls.verifier = settings.verifier;
  auto crypto = ferrule::proto::crypto::QuicClientConfig::create(std::move(tls));
  // When the crypto config cannot be built, its error becomes the returned text and the transport
  // that was passed in is dropped.
  if (!crypto) return vorn::err(crypto.error().to_string());
  ferrule::proto::ClientConfig config(std::move(*crypto));
  config.transport = std::make_shared<const TransportConfig>(std::move(t));
  return config;
}

// An idle duration that IdleTimeout cannot represent gives no idle timeout at all, rather than an
// error.
std::optional<IdleTimeout> idle(Duration d) {
  auto t = IdleTimeout::try_from(d);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

vorn::Result<ferrule::proto::ClientConfig, std::string> build_client_config(
    bool multi, const TunnelClientSettings& settings) {
  TransportConfig t;
  t.max_idle_timeout = idle(settings.node_idle_timeout);
  t.keep_alive_interval = settings.node_keep_alive;
  t.initial_rtt = std::chrono::milliseconds(150);
  // `multi` switches all three windows at once. For example, a pooled link takes 512 streams,
  // 2,097,152 bytes per stream and 6,291,456 bytes per connection.
  t.initial_max_streams_bidi = VarInt::from_u32(multi ? 512 : 1024);
  t.stream_receive_window = VarInt::from_u32(multi ? 2'097'152 : 4'194'304);
  t.connection_receive_window = VarInt::from_u32(multi ? 6'291'456 : 31'457'280);
  t.crypto_buffer_size = 65'536;
  // With kCubic the controller field is left unset, so the transport's own choice applies.
  if (settings.node_congestion == TunnelClientSettings::Congestion::kBrutal) {
    // The Brutal rate is read from the shared upload rate when the config is built, so a later
    // change to that rate reaches only links built afterwards.
    t.congestion_controller = std::make_shared<const ferrule::proto::congestion::BrutalConfig>(
        global_atomics::get_brutal_upload_rate());
  }

  return with_tls("h3", settings, std::move(t));
}

vorn::Result<ferrule::proto::ClientConfig, std::string> build_api_client_config(
    const TunnelClientSettings& settings) {
  TransportConfig t;
  t.max_idle_timeout = idle(settings.api_idle_timeout);
  t.keep_alive_interval = settings.api_keep_alive;
  t.initial_rtt = std::chrono::milliseconds(100);
  t.initial_max_streams_bidi = VarInt::from_u32(10);
  t.congestion_controller = std::make_shared<const ferrule::proto::congestion::BbrConfig>(240'000);
  return with_tls("vornvpn", settings, std::move(t));
}

vorn::Result<ferrule::proto::ClientConfig, std::string> create_probe_config(
    const TunnelClientSettings& settings) {
  TransportConfig t;
  t.max_idle_timeout = idle(settings.probe_idle_timeout);
  // With keep-alive cleared, a probe link that goes quiet ends after probe_idle_timeout.
  t.keep_alive_interval.reset();
  t.initial_rtt = std::chrono::milliseconds(100);
  t.initial_max_streams_bidi = VarInt::from_u32(1);
  t.initial_max_streams_uni = VarInt::from_u32(1);
  t.stream_receive_window = VarInt::from_u32(1024);
  t.connection_receive_window = VarInt::from_u32(1024);
  t.send_window = 1024;
  return with_tls("h3", settings, std::move(t));
}

}  // namespace brimlet::hysteria
