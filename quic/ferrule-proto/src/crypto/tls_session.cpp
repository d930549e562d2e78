// The TLS client of a QUIC connection on GnuTLS's QUIC interface: handshake messages are
// handed to us per encryption level instead of being written as records, received CRYPTO
// bytes are pushed in per level, and traffic secrets arrive through a callback.
#include <gnutls/gnutls.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ferrule/proto/crypto/packet_protection.h"
#include "ferrule/proto/crypto/tls.h"
#include "vorn/oslog/log.h"

namespace ferrule::proto::crypto {

namespace {

// The log target used for every message in this file.
constexpr std::string_view kLog = "ferrule_proto::crypto";
// TLS 1.3 only; no middlebox-compatibility mode, so no ChangeCipherSpec is ever sent.
// The suites are those QUIC packet protection implements.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";
// The QUIC transport parameters extension code point, registered in start for ClientHello and
// EncryptedExtensions.
constexpr int kTransportParametersExt = 0x39;
// TLS alert codes, which Code::crypto turns into transport error codes.
constexpr uint8_t kAlertUnexpectedMessage = 10;
constexpr uint8_t kAlertNoApplicationProtocol = 120;
// The handshake-message type byte that scan_for_key_update rejects in 1-RTT CRYPTO data.
constexpr uint8_t kHandshakeKeyUpdate = 24;

// Maps GnuTLS's negotiated cipher back to a QUIC suite; on_secret treats nullopt as fatal.
std::optional<CipherSuite> suite_of(gnutls_cipher_algorithm_t c) {
  switch (c) {
    case GNUTLS_CIPHER_AES_128_GCM: return CipherSuite::kAes128GcmSha256;
    case GNUTLS_CIPHER_AES_256_GCM: return CipherSuite::kAes256GcmSha384;
    case GNUTLS_CIPHER_CHACHA20_POLY1305: return CipherSuite::kChacha20Poly1305Sha256;
    default: return std::nullopt;
  }
}

// The trailing return covers values outside the enum.
gnutls_record_encryption_level_t level_of(SpaceId s) {
  switch (s) {
    case SpaceId::kInitial: return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
    case SpaceId::kHandshake: return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
    case SpaceId::kData: return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
  }
  return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
}

std::optional<SpaceId> space_of(gnutls_record_encryption_level_t l) {
  switch (l) {
    case GNUTLS_ENCRYPTION_LEVEL_INITIAL: return SpaceId::kInitial;
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE: return SpaceId::kHandshake;
    case GNUTLS_ENCRYPTION_LEVEL_APPLICATION: return SpaceId::kData;
    default: return std::nullopt;  // early data is never offered
  }
}

// The enum value indexes the three per-space arrays, and write_handshake adds one to reach the
// next space, so it relies on kInitial, kHandshake and kData being consecutive in that order.
size_t idx(SpaceId s) { return static_cast<size_t>(s); }

}  // namespace

// GnuTLS handles and the ALPN list, built once by create and shared by every session. Only
// allocated handles are freed, so a create that fails partway releases what it got.
struct QuicClientConfig::Shared {
  gnutls_certificate_credentials_t creds = nullptr;
  gnutls_priority_t priority = nullptr;
  std::vector<std::string> alpn;
  ~Shared() {
    if (priority != nullptr) gnutls_priority_deinit(priority);
    if (creds != nullptr) gnutls_certificate_free_credentials(creds);
  }
};

namespace {

// One client handshake. GnuTLS never touches a socket: its outgoing handshake bytes collect per
// space in outgoing_ through on_handshake_message, received CRYPTO data comes in through
// read_handshake, and secrets land per space in secrets_ through on_secret, for write_handshake to
// turn into keys. Callbacks reach this object through the session and transport pointers, so it
// must stay at one address while s_ exists.
class TlsSession final : public Session {
 public:
  TlsSession(Variant variant, std::shared_ptr<QuicClientConfig::Shared> shared,
             std::shared_ptr<const ServerCertVerifier> verifier, std::string server_name,
             std::vector<uint8_t> local_params)
      : variant_(variant),
        shared_(std::move(shared)),
        verifier_(std::move(verifier)),
        server_name_(std::move(server_name)),
        local_params_(std::move(local_params)) {}

  // s_ stays null when gnutls_init failed.
  ~TlsSession() override {
    if (s_ != nullptr) gnutls_deinit(s_);
  }

  // Sets up the GnuTLS session and produces the ClientHello. False when GnuTLS refused.
  bool start(bool send_sni) {
    // GNUTLS_NO_END_OF_EARLY_DATA keeps GnuTLS from producing an EndOfEarlyData message.
    if (gnutls_init(&s_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) < 0) return fail_setup("init");
    // Set before the first handshake step, since every callback finds the session object through
    // this pointer.
    gnutls_session_set_ptr(s_, this);
    if (gnutls_priority_set(s_, shared_->priority) < 0) return fail_setup("priority");
    if (gnutls_credentials_set(s_, GNUTLS_CRD_CERTIFICATE, shared_->creds) < 0) {
      return fail_setup("credentials");
    }
    gnutls_handshake_set_secret_function(s_, &TlsSession::on_secret);
    gnutls_handshake_set_read_function(s_, &TlsSession::on_handshake_message);
    gnutls_alert_set_read_function(s_, &TlsSession::on_alert);
    // Pull always reports EAGAIN, so gnutls_handshake returns GNUTLS_E_AGAIN instead of waiting on
    // a transport; push reports every record as written and discards it.
    gnutls_transport_set_pull_function(s_, &TlsSession::no_pull);
    gnutls_transport_set_push_function(s_, &TlsSession::no_push);
    gnutls_transport_set_ptr(s_, this);
    // on_verify runs the configured ServerCertVerifier during the handshake.
    gnutls_session_set_verify_function(s_, &TlsSession::on_verify);
    // The flags let the extension be sent in ClientHello and accepted in EncryptedExtensions.
    const int ext = gnutls_session_ext_register(
        s_, "quic_transport_parameters", kTransportParametersExt, GNUTLS_EXT_TLS,
        &TlsSession::on_ext_recv, &TlsSession::on_ext_send, nullptr, nullptr, nullptr,
        GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
    if (ext < 0) return fail_setup("transport parameters extension");
    if (!shared_->alpn.empty()) {
      // The datums point into shared_->alpn, which this session keeps alive, and carry explicit
      // lengths.
      std::vector<gnutls_datum_t> protos;
      for (const std::string& p : shared_->alpn) {
        protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                          static_cast<unsigned>(p.size())});
      }
      if (gnutls_alpn_set_protocols(s_, protos.data(), static_cast<unsigned>(protos.size()), 0) < 0) {
        return fail_setup("ALPN");
      }
    }
    // SNI is sent only when send_sni is true, which start_session sets for names that are not IP
    // literals.
    if (send_sni &&
        gnutls_server_name_set(s_, GNUTLS_NAME_DNS, server_name_.data(), server_name_.size()) < 0) {
      return fail_setup("server name");
    }
    // The first step writes the ClientHello through on_handshake_message into outgoing_ for
    // kInitial, then stops for want of server data. Any result other than AGAIN or INTERRUPTED
    // counts as failure here, including 0.
    const int rv = gnutls_handshake(s_);
    if (rv != GNUTLS_E_AGAIN && rv != GNUTLS_E_INTERRUPTED) return fail_setup(gnutls_strerror(rv));
    return true;
  }

  // ---- Session ----

  vorn::Result<Keys, CryptoError> initial_keys(const ConnectionId& dst_cid, Side side) const override {
    // Initial keys depend only on the variant and the destination CID, so they are available
    // before GnuTLS has seen any server data.
    return crypto::initial_keys(variant_, dst_cid, side);
  }

  // Returns nullopt until read_handshake has reported handshake data; protocol stays unset when no
  // ALPN was selected.
  std::optional<HandshakeData> handshake_data() const override {
    if (!got_handshake_data_) return std::nullopt;
    HandshakeData d;
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(s_, &proto) == 0) {
      d.protocol = Bytes::copy_from(std::span<const uint8_t>(proto.data, proto.size));
    }
    return d;
  }

  // Also called by on_verify to get the chain for the verifier.
  std::optional<std::vector<Bytes>> peer_identity() const override {
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s_, &n);
    if (certs == nullptr || n == 0) return std::nullopt;
    std::vector<Bytes> out;
    for (unsigned i = 0; i < n; ++i) {
      out.push_back(Bytes::copy_from(std::span<const uint8_t>(certs[i].data, certs[i].size)));
    }
    return out;
  }

  // Always false, because this client never offers early data.
  std::optional<bool> early_data_accepted() const override { return false; }

  bool is_handshaking() const override { return !handshake_done_; }

  // Returns true on only one call: the first one after ALPN is known or the handshake has
  // finished. Later calls return false, so the caller fetches handshake_data once.
  vorn::Result<bool, TransportError> read_handshake(SpaceId level,
                                                    std::span<const uint8_t> data) override {
    // The scan runs before the bytes reach GnuTLS, so a KeyUpdate is rejected without being
    // processed.
    if (level == SpaceId::kData) {
      // QUIC replaces TLS key updates with its own (RFC 9001 §6): a KeyUpdate message is a
      // protocol error, and GnuTLS must never see one.
      if (scan_for_key_update(data)) {
        return vorn::err(TransportError(Code::crypto(kAlertUnexpectedMessage),
                                        "TLS KeyUpdate message in 1-RTT CRYPTO data"));
      }
    }
    // Queues the bytes at their encryption level; the handshake step that follows consumes them
    // and may emit replies and secrets through the callbacks.
    int rv = gnutls_handshake_write(s_, level_of(level), data.data(), data.size());
    if (rv < 0) return vorn::err(tls_error(rv));
    // Once the handshake has finished, 1-RTT data is only queued, with no further handshake step.
    if (!handshake_done_) {
      rv = gnutls_handshake(s_);
      if (rv == 0) {
        handshake_done_ = true;
        // When ALPN was offered, a finished handshake with no selected protocol fails with the
        // no_application_protocol alert code.
        if (!shared_->alpn.empty()) {
          gnutls_datum_t proto{};
          if (gnutls_alpn_get_selected_protocol(s_, &proto) != 0) {
            return vorn::err(TransportError(Code::crypto(kAlertNoApplicationProtocol),
                                            "no application protocol negotiated"));
          }
        }
      } else if (rv != GNUTLS_E_AGAIN && rv != GNUTLS_E_INTERRUPTED) {
        return vorn::err(tls_error(rv));
      }
    }
    // Handshake data has already been reported.
    if (got_handshake_data_) return false;
    gnutls_datum_t proto{};
    const bool alpn_known = gnutls_alpn_get_selected_protocol(s_, &proto) == 0;
    // ALPN becomes known when the server's EncryptedExtensions is processed, which can happen
    // before the handshake finishes.
    if (alpn_known || handshake_done_) {
      got_handshake_data_ = true;
      return true;
    }
    return false;
  }

  // Returns nullopt until the server's extension has arrived. The bytes are parsed again on every
  // call, and a parse failure becomes a TransportError.
  std::optional<vorn::Result<TransportParameters, TransportError>> transport_parameters() const override {
    if (!peer_params_) return std::nullopt;
    auto p = TransportParameters::read(Side::kClient, *peer_params_);
    if (!p) return vorn::Result<TransportParameters, TransportError>(vorn::err(to_transport_error(p.error())));
    return vorn::Result<TransportParameters, TransportError>(std::move(*p));
  }

  // Moves every queued byte for level into out. It then hands out keys for the next space, once
  // both of that space's secrets exist and the keys have not been given before. For example, a
  // call for kInitial can return Handshake keys.
  std::optional<Keys> write_handshake(SpaceId level, std::vector<uint8_t>& out) override {
    std::vector<uint8_t>& pending = outgoing_[idx(level)];
    out.insert(out.end(), pending.begin(), pending.end());
    pending.clear();
    if (level == SpaceId::kData) return std::nullopt;
    const SpaceId next = static_cast<SpaceId>(idx(level) + 1);
    LevelSecrets& ls = secrets_[idx(next)];
    if (ls.handed_out || !ls.read || !ls.write) return std::nullopt;
    // Later levels may already have handshake bytes waiting; they come out once the
    // connection has moved up to them.
    ls.handed_out = true;
    // From the client side, the client slot holds our write secret and the server slot holds the
    // read secret.
    TrafficSecrets ts{ls.suite, *ls.write, *ls.read};
    auto keys = ts.keys(Side::kClient);
    if (!keys) {
      VLOG_ERROR(kLog, "deriving {} keys failed", to_string(next));
      return std::nullopt;
    }
    // The first key-update generation is derived when the 1-RTT keys go out; if that fails,
    // next_secrets_ stays empty and next_1rtt_keys returns nullopt.
    if (next == SpaceId::kData) {
      auto n = ts.next();
      if (n) next_secrets_ = std::move(*n);
    }
    return std::move(*keys);
  }

  // Returns keys for the stored generation and moves the store on one step: the first call gives
  // the generation after the initial 1-RTT keys, the next call the one after that. On any failure
  // the store is left as it was.
  std::optional<KeyPair<PacketKey>> next_1rtt_keys() override {
    if (!next_secrets_) return std::nullopt;
    auto keys = next_secrets_->packet_keys(Side::kClient);
    auto advanced = next_secrets_->next();
    if (!keys || !advanced) {
      VLOG_ERROR(kLog, "deriving the next 1-RTT keys failed");
      return std::nullopt;
    }
    next_secrets_ = std::move(*advanced);
    return std::move(*keys);
  }

  // Uses only the variant, not the state of the TLS session.
  bool is_valid_retry(const ConnectionId& orig_dst_cid, std::span<const uint8_t> header,
                      std::span<const uint8_t> payload) const override {
    return crypto::is_valid_retry(variant_, orig_dst_cid, header, payload);
  }

  vorn::Result<void, ExportKeyingMaterialError> export_keying_material(
      std::span<uint8_t> out, std::string_view label, std::span<const uint8_t> context) const override {
    // Rejected with an error: a zero-length output, and any call before the handshake has
    // finished.
    if (out.empty()) {
      VLOG_DEBUG(kLog, "export_keying_material with zero-length output");
      return vorn::err(ExportKeyingMaterialError{});
    }
    if (!handshake_done_) return vorn::err(ExportKeyingMaterialError{});
    const int rv = gnutls_prf_rfc5705(s_, label.size(), label.data(), context.size(),
                                      reinterpret_cast<const char*>(context.data()), out.size(),
                                      reinterpret_cast<char*>(out.data()));
    if (rv < 0) return vorn::err(ExportKeyingMaterialError{});
    return {};
  }

 private:
  // The secrets for one space as on_secret recorded them. Each direction is set only when its
  // callback pointer is non-null, and keys are handed out once both are present.
  struct LevelSecrets {
    CipherSuite suite = CipherSuite::kAes128GcmSha256;
    std::optional<Secret> read;   // the server's
    std::optional<Secret> write;  // ours
    bool handed_out = false;
  };

  // Valid only after start has stored this object as the session pointer.
  static TlsSession* self(gnutls_session_t s) { return static_cast<TlsSession*>(gnutls_session_get_ptr(s)); }

  bool fail_setup(std::string_view what) {
    VLOG_ERROR(kLog, "TLS session set-up failed: {}", what);
    return false;
  }

  // The text is the verifier's message when on_verify failed, otherwise GnuTLS's error string. The
  // alert is the first one read from the peer, otherwise GnuTLS's mapping of rv.
  TransportError tls_error(int rv) {
    std::string text = verify_error_.empty() ? std::string(gnutls_strerror(rv)) : verify_error_;
    int alert = alert_ ? int{*alert_} : -1;
    if (alert < 0) {
      int level = 0;
      alert = gnutls_error_to_alert(rv, &level);
    }
    // A negative mapping means no alert, so the error becomes a protocol violation instead of a
    // crypto error code.
    TransportError e = alert >= 0 && alert <= 255
                           ? TransportError(Code::crypto(static_cast<uint8_t>(alert)), text)
                           : TransportError::protocol_violation("TLS error: " + text);
    // Keeps the text and the raw GnuTLS code alongside the transport error.
    e.crypto = std::make_shared<const CryptoCause>(CryptoCause{std::move(text), rv});
    return e;
  }

  // Follows the handshake-message framing of the 1-RTT CRYPTO stream (type, 24-bit length).
  bool scan_for_key_update(std::span<const uint8_t> data) {
    // The state persists across calls, so headers and bodies split over CRYPTO chunks are
    // followed; the bytes must arrive in stream order with no gaps or repeats.
    size_t i = 0;
    while (i < data.size()) {
      if (app_body_left_ > 0) {
        const size_t n = std::min<uint64_t>(app_body_left_, data.size() - i);
        app_body_left_ -= n;
        i += n;
        continue;
      }
      // Collects the four header bytes: the type, then a 24-bit big-endian length.
      app_header_[app_header_len_++] = data[i++];
      if (app_header_len_ < 4) continue;
      app_header_len_ = 0;
      if (app_header_[0] == kHandshakeKeyUpdate) return true;
      // For example, header 04 00 01 2c skips the next 300 body bytes, while a header whose first
      // byte is 0x18 (24) returns true.
      app_body_left_ = (uint64_t{app_header_[1]} << 16) | (uint64_t{app_header_[2]} << 8) | app_header_[3];
    }
    return false;
  }

  // ---- GnuTLS callbacks ----

  static int on_secret(gnutls_session_t s, gnutls_record_encryption_level_t level,
                       const void* read, const void* write, size_t size) {
    // Initial secrets from GnuTLS are ignored, because initial_keys derives them from the
    // destination CID.
    TlsSession* t = self(s);
    const auto space = space_of(level);
    if (!space || *space == SpaceId::kInitial) return 0;
    // A suite QUIC cannot use makes the callback return -1, which reports failure to GnuTLS.
    const auto suite = suite_of(gnutls_cipher_get(s));
    if (!suite) {
      VLOG_ERROR(kLog, "negotiated a cipher suite QUIC cannot use");
      return -1;
    }
    LevelSecrets& ls = t->secrets_[idx(*space)];
    ls.suite = *suite;
    // The bytes are copied into a Secret; a null pointer means that direction is not installed in
    // this call.
    if (read != nullptr) ls.read = Secret(std::span(static_cast<const uint8_t*>(read), size));
    if (write != nullptr) ls.write = Secret(std::span(static_cast<const uint8_t*>(write), size));
    VLOG_TRACE(kLog, "{} secrets installed", to_string(*space));
    return 0;
  }

  static int on_handshake_message(gnutls_session_t s, gnutls_record_encryption_level_t level,
                                  gnutls_handshake_description_t type, const void* data, size_t size) {
    // Compatibility-mode ChangeCipherSpec records have no place in QUIC.
    if (type == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
    // Levels with no QUIC space, such as early data, are dropped.
    const auto space = space_of(level);
    if (!space) return 0;
    auto& out = self(s)->outgoing_[idx(*space)];
    const auto* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + size);
    return 0;
  }

  static int on_alert(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                      gnutls_alert_description_t desc) {
    TlsSession* t = self(s);
    // Only the first alert is kept, so tls_error reports the one that started the failure.
    if (!t->alert_) t->alert_ = static_cast<uint8_t>(desc);
    return 0;
  }

  // GnuTLS reads nothing from a transport; all input comes through gnutls_handshake_write.
  static ssize_t no_pull(gnutls_transport_ptr_t ptr, void*, size_t) {
    gnutls_transport_set_errno(static_cast<TlsSession*>(ptr)->s_, EAGAIN);
    return -1;
  }
  // Everything GnuTLS sends goes through the message callback; records are dropped.
  static ssize_t no_push(gnutls_transport_ptr_t, const void*, size_t size) {
    return static_cast<ssize_t>(size);
  }

  // Returns -1 to fail the handshake when there is no verifier, no certificate, or a rejected
  // chain. The reason is stored in verify_error_ for tls_error.
  static int on_verify(gnutls_session_t s) {
    TlsSession* t = self(s);
    if (!t->verifier_) {
      t->verify_error_ = "no certificate verifier";
      return -1;
    }
    // The chain comes from GnuTLS, since peer_identity reads it from the session.
    auto chain = t->peer_identity();
    if (!chain) {
      t->verify_error_ = "server sent no certificate";
      return -1;
    }
    auto ok = t->verifier_->verify(*chain, t->server_name_);
    if (!ok) {
      t->verify_error_ = "invalid peer certificate: " + ok.error();
      VLOG_DEBUG(kLog, "{}", t->verify_error_);
      return -1;
    }
    return 0;
  }

  // Appends the encoded local transport parameters and returns their length.
  static int on_ext_send(gnutls_session_t s, gnutls_buffer_t out) {
    TlsSession* t = self(s);
    if (gnutls_buffer_append_data(out, t->local_params_.data(), t->local_params_.size()) < 0) return -1;
    return static_cast<int>(t->local_params_.size());
  }

  // Each arrival overwrites the previous one; the bytes are parsed later in transport_parameters.
  static int on_ext_recv(gnutls_session_t s, const unsigned char* data, size_t len) {
    self(s)->peer_params_ = std::vector<uint8_t>(data, data + len);
    return 0;
  }

  gnutls_session_t s_ = nullptr;
  Variant variant_;
  std::shared_ptr<QuicClientConfig::Shared> shared_;
  std::shared_ptr<const ServerCertVerifier> verifier_;
  std::string server_name_;
  std::vector<uint8_t> local_params_;
  std::optional<std::vector<uint8_t>> peer_params_;
  // Handshake bytes waiting to be sent, one buffer per space, filled by on_handshake_message and
  // drained by write_handshake.
  std::array<std::vector<uint8_t>, 3> outgoing_;
  std::array<LevelSecrets, 3> secrets_;
  // The secrets of the next 1-RTT generation, set when the 1-RTT keys are handed out.
  std::optional<TrafficSecrets> next_secrets_;
  bool got_handshake_data_ = false;
  bool handshake_done_ = false;
  // The first alert read from the peer, used by tls_error.
  std::optional<uint8_t> alert_;
  std::string verify_error_;
  // The framing state of scan_for_key_update for the 1-RTT CRYPTO stream.
  std::array<uint8_t, 4> app_header_{};
  size_t app_header_len_ = 0;
  uint64_t app_body_left_ = 0;
};

}  // namespace

QuicClientConfig::QuicClientConfig(TlsClientSettings settings, std::shared_ptr<Shared> shared)
    : settings_(std::move(settings)), shared_(std::move(shared)) {}
QuicClientConfig::~QuicClientConfig() = default;

// Fails when GnuTLS rejects the priority string, lacks AES-128-GCM, or cannot allocate
// credentials. On any of these, the partly built Shared is released through its destructor.
vorn::Result<std::shared_ptr<QuicClientConfig>, NoInitialCipherSuite> QuicClientConfig::create(
    TlsClientSettings settings) {
  auto shared = std::make_shared<Shared>();
  const char* where = nullptr;
  if (gnutls_priority_init(&shared->priority, kPriority, &where) < 0) {
    return vorn::err(NoInitialCipherSuite{true});
  }
  // Initial packets are always protected with AES-128-GCM (RFC 9001 §5).
  if (gnutls_cipher_get_id("AES-128-GCM") == GNUTLS_CIPHER_UNKNOWN) {
    return vorn::err(NoInitialCipherSuite{false});
  }
  if (gnutls_certificate_allocate_credentials(&shared->creds) < 0) {
    return vorn::err(NoInitialCipherSuite{true});
  }
  // A copy is kept in Shared so every session offers the same list and checks for a selected
  // protocol.
  shared->alpn = settings.alpn_protocols;
  return std::shared_ptr<QuicClientConfig>(new QuicClientConfig(std::move(settings), std::move(shared)));
}

// Rejects versions that have no known variant, and names that are neither IP literals nor DNS
// names. The local transport parameters are encoded once and travel in the ClientHello extension.
vorn::Result<std::unique_ptr<Session>, ConnectError> QuicClientConfig::start_session(
    uint32_t version, std::string_view server_name, const TransportParameters& params) const {
  const auto variant = variant_for_version(version);
  if (!variant) return vorn::err(ConnectError(ConnectError::UnsupportedVersion{}));
  const bool ip = is_ip_literal(server_name);
  if (!ip && !is_dns_name(server_name)) {
    return vorn::err(ConnectError(ConnectError::InvalidServerName{std::string(server_name)}));
  }
  std::vector<uint8_t> encoded;
  params.write(encoded);
  auto session = std::make_unique<TlsSession>(*variant, shared_, settings_.verifier,
                                              std::string(server_name), std::move(encoded));
  // SNI is omitted for IP literals. A session whose start failed is still returned after logging.
  if (!session->start(!ip)) {
    // Our own priority string and credentials: GnuTLS refusing them is a build fault, and
    // the connection would only time out; say so loudly.
    VLOG_ERROR(kLog, "internal invariant failure: TLS client refused its own configuration");
  }
  return std::unique_ptr<Session>(std::move(session));
}

}  // namespace ferrule::proto::crypto
