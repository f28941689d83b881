/*
 * A TLS client on Schannel that does no I/O of its own: the caller feeds it received bytes and
 * sends what it hands back. create acquires the credentials; handshake is called with each arrival
 * until its Step reports done, after the peer's certificate has been checked and the record sizes
 * read. Only then do encrypt and decrypt work; both fail before. State's pending buffer is shared
 * by handshake and decrypt, so bytes received past the handshake's end are decrypted by the next
 * decrypt call. close_notify makes the closing message; peer_certificate gives the server's
 * certificate.
 */
#include "platform/windows/schannel.hpp"

#include <windows.h>
// After windows.h, in this order.
#include <wincrypt.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstring>

#include "platform/windows/wide.hpp"

namespace kc {

namespace {

// Puts the system's text for the status under the given message.
Error schannel_error(std::string what, SECURITY_STATUS status) {
  return Error(std::move(what), {windows_error_text(static_cast<unsigned long>(status))});
}

}  // namespace

// The owned Schannel handles and the buffered input; the destructor frees each handle only if its
// flag says it was made.
struct SchannelClient::State {
  std::wstring server_name;
  bool ip_literal = false;  // then no server name indication goes out
  Trust trust = Trust::SystemAndName;
  CredHandle credentials{};
  bool have_credentials = false;
  CtxtHandle context{};
  bool have_context = false;
  // Set once the handshake has finished and been verified; gates encrypt and decrypt and makes
  // later handshake calls return done at once.
  bool done = false;
  std::string pending;  // received, not yet consumed
  // Header, trailer and largest payload of one record, read at the end of the handshake and used
  // by encrypt.
  SecPkgContext_StreamSizes sizes{};

  ~State() {
    if (have_context) DeleteSecurityContext(&context);
    if (have_credentials) FreeCredentialsHandle(&credentials);
  }

  // One call of InitializeSecurityContextW over `pending`: what it wants sent
  // is appended to `send`; `pending` keeps what it did not consume.
  SECURITY_STATUS step(std::string& send, bool with_input = true) {
    // The second input buffer is where Schannel reports, as SECBUFFER_EXTRA, how many trailing
    // bytes of pending it left unread.
    SecBuffer in[2]{};
    in[0].BufferType = SECBUFFER_TOKEN;
    in[0].pvBuffer = pending.data();
    in[0].cbBuffer = static_cast<unsigned long>(pending.size());
    in[1].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
    // Schannel allocates the output token itself (ISC_REQ_ALLOCATE_MEMORY), so it is copied into
    // send and then freed.
    SecBuffer out[1]{};
    out[0].BufferType = SECBUFFER_TOKEN;
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out};
    constexpr unsigned long wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                     ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                     ISC_REQ_MANUAL_CRED_VALIDATION;
    unsigned long got = 0;
    // The first call has no context and sends no input; later calls continue the context, with
    // pending as input unless with_input is false.
    const SECURITY_STATUS status = InitializeSecurityContextW(
        &credentials, have_context ? &context : nullptr, ip_literal ? nullptr : server_name.data(), wanted, 0, 0,
        have_context && with_input ? &in_desc : nullptr, 0, &context, &out_desc, &got, nullptr);
    // Set after any call, so the destructor deletes the context from then on.
    have_context = true;
    if (out[0].pvBuffer) {
      if (out[0].cbBuffer > 0) send.append(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
      FreeContextBuffer(out[0].pvBuffer);
    }
    if (status == SEC_E_INCOMPLETE_MESSAGE) return status;  // keep it all, wait for more
    // The unread bytes sit at the end of pending; with 100 bytes pending and 30 extra, the first
    // 70 are erased.
    if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0 && in[1].cbBuffer <= pending.size())
      pending.erase(0, pending.size() - in[1].cbBuffer);
    else if (status != SEC_I_INCOMPLETE_CREDENTIALS) pending.clear();
    return status;
  }

  // True when the certificate passes the trust asked for, else an Error naming the reason;
  // Trust::AnyCertificate skips every check.
  Result<bool> verify_peer() const {
    if (trust == Trust::AnyCertificate) return true;
    PCCERT_CONTEXT cert = nullptr;
    SECURITY_STATUS status =
        QueryContextAttributesW(const_cast<CtxtHandle*>(&context), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
    if (status != SEC_E_OK || !cert) return schannel_error("the server sent no certificate", status);
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA chain_para{};
    chain_para.cbSize = sizeof chain_para;
    chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
    chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The certificate's own store lets the chain use intermediates the server sent along with it.
    const bool built =
        CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &chain_para, 0, nullptr, &chain);
    CertFreeCertificateContext(cert);
    if (!built) return Error("the server's certificate cannot be checked", {windows_error_text(GetLastError())});
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    // The SSL policy matches the certificate against server_name, an IP literal included.
    ssl.pwszServerName = const_cast<wchar_t*>(server_name.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof verdict;
    const bool checked = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict);
    std::string reason;
    // The reason is worked out before the chain is freed, since rejection reads its elements.
    if (checked && verdict.dwError != 0) reason = rejection(chain, verdict.dwError);
    CertFreeCertificateChain(chain);
    if (!checked) return Error("the server's certificate cannot be checked", {windows_error_text(GetLastError())});
    if (!reason.empty()) return Error("invalid peer certificate: " + reason);
    return true;
  }

  // The words every system's build uses for why a certificate was refused.
  std::string rejection(PCCERT_CHAIN_CONTEXT chain, DWORD error) const {
    // Maps the policy's error code to a short reason; any other code gets the system's text.
    switch (error) {
      case static_cast<DWORD>(CERT_E_EXPIRED): {
        // Windows has one code for both ends of the validity period.
        const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
        // Looks in the first simple chain for the first element flagged as outside its validity
        // period; a negative result from CertVerifyTimeValidity means its start lies ahead.
        for (DWORD i = 0; simple && i < simple->cElement; ++i) {
          const CERT_CHAIN_ELEMENT* element = simple->rgpElement[i];
          if (!(element->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID)) continue;
          if (CertVerifyTimeValidity(nullptr, element->pCertContext->pCertInfo) < 0) return "not yet valid";
          break;
        }
        return "expired";
      }
      case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT): return "self-signed";
      case static_cast<DWORD>(CERT_E_CHAINING): return "unknown issuer";
      case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return "not valid for " + utf8_from_wide(server_name);
      case static_cast<DWORD>(CRYPT_E_REVOKED): return "revoked";
      default: return windows_error_text(error);
    }
  }
};

SchannelClient::SchannelClient(std::unique_ptr<State> state) : s_(std::move(state)) {}
SchannelClient::SchannelClient(SchannelClient&&) noexcept = default;
SchannelClient& SchannelClient::operator=(SchannelClient&&) noexcept = default;
SchannelClient::~SchannelClient() = default;

// The name is taken as an IP literal when make_address parses it; only TLS 1.2 and 1.3 are
// enabled.
Result<SchannelClient> SchannelClient::create(std::string server_name, Trust trust) {
  auto s = std::make_unique<State>();
  s->server_name = wide_from_utf8(server_name);
  boost::system::error_code not_ip;
  boost::asio::ip::make_address(server_name, not_ip);
  s->ip_literal = !not_ip;
  s->trust = trust;
  SCHANNEL_CRED cred{};
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
  // The certificate is checked here, by the rules of the trust asked for.
  cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  const SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                                           SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr,
                                                           &s->credentials, nullptr);
  if (status != SEC_E_OK) return schannel_error("cannot set up TLS", status);
  s->have_credentials = true;
  return SchannelClient(std::move(s));
}

Result<SchannelClient::Step> SchannelClient::handshake(std::string_view received) {
  State& s = *s_;
  // After the handshake, further calls only report done; received bytes are not taken.
  if (s.done) return Step{{}, true};
  s.pending.append(received);
  Step step;
  for (;;) {
    // The first call goes out with nothing received; later ones need bytes.
    if (s.have_context && s.pending.empty()) return step;
    const SECURITY_STATUS status = s.step(step.send);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return step;
    // Leftover bytes may already hold the server's next message, so another step runs at once.
    if (status == SEC_I_CONTINUE_NEEDED || status == SEC_I_INCOMPLETE_CREDENTIALS) {
      if (s.pending.empty()) return step;
      continue;
    }
    if (status != SEC_E_OK) return schannel_error("TLS handshake failed", status);
    auto verified = s.verify_peer();
    if (!verified) return std::move(verified).error();
    const SECURITY_STATUS sized = QueryContextAttributesW(&s.context, SECPKG_ATTR_STREAM_SIZES, &s.sizes);
    if (sized != SEC_E_OK) return schannel_error("TLS handshake failed", sized);
    s.done = true;
    step.done = true;
    return step;  // what is left in pending is application data
  }
}

// Splits the text into records of at most cbMaximumMessage bytes, each laid out header, data,
// trailer; with a maximum of 16384, 40000 bytes make records of 16384, 16384 and 7232. Empty text
// still makes one record with no data.
Result<std::string> SchannelClient::encrypt(std::string_view plain) {
  State& s = *s_;
  if (!s.done) return Error("TLS is not set up yet");
  std::string out;
  do {
    const size_t n = std::min<size_t>(plain.size(), s.sizes.cbMaximumMessage);
    const size_t at = out.size();
    out.resize(at + s.sizes.cbHeader + n + s.sizes.cbTrailer);
    char* record = out.data() + at;
    std::memcpy(record + s.sizes.cbHeader, plain.data(), n);
    SecBuffer b[4]{};
    b[0] = {s.sizes.cbHeader, SECBUFFER_STREAM_HEADER, record};
    b[1] = {static_cast<unsigned long>(n), SECBUFFER_DATA, record + s.sizes.cbHeader};
    b[2] = {s.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + s.sizes.cbHeader + n};
    b[3] = {0, SECBUFFER_EMPTY, nullptr};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    const SECURITY_STATUS status = EncryptMessage(&s.context, 0, &desc, 0);
    if (status != SEC_E_OK) return schannel_error("TLS encryption failed", status);
    // The trailer may come out shorter than its room.
    out.resize(at + b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
    plain.remove_prefix(n);
  } while (!plain.empty());
  return out;
}

// DecryptMessage works in place inside pending, so the plain text and any extra bytes are copied
// out before pending is replaced; the loop stops on an incomplete record, on close, or when
// pending is empty.
Result<SchannelClient::Decrypted> SchannelClient::decrypt(std::string_view received) {
  State& s = *s_;
  if (!s.done) return Error("TLS is not set up yet");
  s.pending.append(received);
  Decrypted d;
  while (!s.pending.empty() && !d.closed) {
    SecBuffer b[4]{};
    b[0] = {static_cast<unsigned long>(s.pending.size()), SECBUFFER_DATA, s.pending.data()};
    for (int i = 1; i < 4; ++i) b[i].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    // A TLS 1.2 record's first byte is its type; 21 is an alert.
    const bool alert = static_cast<unsigned char>(s.pending.front()) == 21;
    const SECURITY_STATUS status = DecryptMessage(&s.context, &desc, 0, nullptr);
    // An incomplete record stays in pending until more bytes arrive.
    if (status == SEC_E_INCOMPLETE_MESSAGE) break;
    if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED && status != SEC_I_RENEGOTIATE)
      return schannel_error("TLS decryption failed", status);
    std::string extra;
    for (const auto& part : b) {
      if (part.BufferType == SECBUFFER_DATA && part.cbBuffer > 0)
        d.plain.append(static_cast<const char*>(part.pvBuffer), part.cbBuffer);
      if (part.BufferType == SECBUFFER_EXTRA && part.cbBuffer > 0)
        extra.assign(s.pending.data() + s.pending.size() - part.cbBuffer, part.cbBuffer);
    }
    // pending now holds only the bytes after the record just decrypted.
    s.pending = std::move(extra);
    // Windows tells of the server's close_notify; Wine's Schannel hands it
    // over as an alert with nothing in it.
    const bool nothing = std::none_of(std::begin(b), std::end(b), [](const SecBuffer& part) {
      return part.BufferType == SECBUFFER_DATA && part.cbBuffer > 0;
    });
    if (status == SEC_I_CONTEXT_EXPIRED || (status == SEC_E_OK && alert && nothing)) d.closed = true;
    if (status == SEC_I_RENEGOTIATE) {
      // TLS 1.3 after the handshake (session tickets, key updates): the
      // context takes the message; anything it answers goes to the server.
      const SECURITY_STATUS answered = s.step(d.send);
      // The step takes the new pending as its input; an incomplete message ends the loop with the
      // rest kept.
      if (answered != SEC_E_OK && answered != SEC_I_CONTINUE_NEEDED && answered != SEC_E_INCOMPLETE_MESSAGE)
        return schannel_error("TLS renegotiation failed", answered);
      if (answered == SEC_E_INCOMPLETE_MESSAGE) break;
    }
  }
  return d;
}

// Applies the shutdown token, then runs one step with no input to produce the closing message;
// with no context there is nothing to send.
Result<std::string> SchannelClient::close_notify() {
  State& s = *s_;
  if (!s.have_context) return std::string();
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
  SecBufferDesc token_desc{SECBUFFER_VERSION, 1, &token};
  const SECURITY_STATUS applied = ApplyControlToken(&s.context, &token_desc);
  if (applied != SEC_E_OK) return schannel_error("cannot end TLS", applied);
  std::string send;
  const SECURITY_STATUS status = s.step(send, false);
  if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED) return schannel_error("cannot end TLS", status);
  return send;
}

// The certificate's DER bytes, or empty before the handshake is done or when the server sent none.
std::vector<uint8_t> SchannelClient::peer_certificate() const {
  PCCERT_CONTEXT cert = nullptr;
  if (!s_->done || QueryContextAttributesW(&s_->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || !cert)
    return {};
  std::vector<uint8_t> der(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
  CertFreeCertificateContext(cert);
  return der;
}

}  // namespace kc
