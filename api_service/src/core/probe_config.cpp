/*
 * Builds the probe run's QUIC client configuration: TLS with ALPN h3 and a verifier that accepts
 * any certificate, plus a fixed transport profile. It returns an error when TLS setup fails or the
 * idle timeout is out of range.
 */
#include "core/probe_config.h"

#include "core/skip_server_verification.h"
#include "link/quic_client.h"

namespace vorn::api {

Result<ferrule::proto::ClientConfig, std::string> make_probe_config(const ProbeSettings& settings) {
  using ferrule::proto::VarInt;
  auto tls = make_tls_config({"h3"}, std::make_shared<SkipServerVerification>());
  if (!tls) return err(std::move(tls).error());
  ferrule::proto::TransportConfig t;
  auto idle = ferrule::proto::IdleTimeout::try_from(settings.idle_timeout);
  if (!idle) return err(std::string("idle timeout out of range"));
  t.max_idle_timeout = *idle;
  // No keep-alives: a probe connection is closed as soon as its handshake completes.
  t.keep_alive_interval.reset();
  t.initial_rtt = settings.initial_rtt;
  t.initial_max_streams_bidi = VarInt::from_u32(0);
  t.initial_max_streams_uni = VarInt::from_u32(0);
  t.stream_receive_window = VarInt::from_u32(0);
  t.connection_receive_window = VarInt::from_u32(65'536);
  t.send_window = 65'536;
  ferrule::proto::ClientConfig config(*tls);
  config.transport = std::make_shared<const ferrule::proto::TransportConfig>(std::move(t));
  return config;
}

}  // namespace vorn::api
