#include "client_config.h"

#include "brimlet/proxy/hysteria/client_state.h"
#include "ferrule/proto/congestion/brutal.h"
#include "ferrule/proto/crypto/tls.h"

namespace brimlet::hysteria {

namespace {

using ferrule::proto::IdleTimeout;
using ferrule::proto::TransportConfig;
using ferrule::proto::VarInt;

}  // namespace

vorn::Result<ferrule::proto::ClientConfig, std::string> build_client_config(
    bool multi, const TunnelClientSettings& settings) {
  ferrule::proto::crypto::TlsClientSettings tls;
  tls.alpn_protocols = {"h3"};
  tls.verifier = settings.verifier;
  auto crypto = ferrule::proto::crypto::QuicClientConfig::create(std::move(tls));
  if (!crypto) return vorn::err(crypto.error().to_string());

  TransportConfig t;
  t.max_idle_timeout = IdleTimeout::try_from(settings.node_idle_timeout).value_or(
      IdleTimeout::from_varint(VarInt::from_u32(8000)));
  t.keep_alive_interval = settings.node_keep_alive;
  t.initial_rtt = std::chrono::milliseconds(150);
  t.initial_max_streams_bidi = VarInt::from_u32(multi ? 512 : 1024);
  t.stream_receive_window = VarInt::from_u32(multi ? 2'097'152 : 4'194'304);
  t.connection_receive_window = VarInt::from_u32(multi ? 6'291'456 : 31'457'280);
  t.crypto_buffer_size = 65'536;
  if (settings.node_congestion == TunnelClientSettings::Congestion::kBrutal) {
    t.congestion_controller = std::make_shared<const ferrule::proto::congestion::BrutalConfig>(
        global_atomics::get_brutal_upload_rate());
  }

  ferrule::proto::ClientConfig config(std::move(*crypto));
  config.transport = std::make_shared<const TransportConfig>(std::move(t));
  return config;
}

}  // namespace brimlet::hysteria
