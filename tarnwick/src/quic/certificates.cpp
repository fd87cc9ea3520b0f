// Certificates made on the spot: an ECDSA P-256 authority and a server
// certificate it signs, valid from an hour ago for thirty days.
#include <ctime>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <boost/asio/ip/address.hpp>

#include "quic/certificates.hpp"
#include "quic/engine.hpp"

namespace tarnwick::quic {

namespace {

// Builds a two-level chain in memory and returns it as PEM text. The generator makes two key
// pairs, fills and self-signs the authority, then fills the server certificate, adds its names and
// signs it with the authority's key. That order matters, because a signature covers the fields
// present when it is made. GnuTLS objects sit in owning handles, so an early error return releases
// whatever was already created. The authority's private key is not exported and is gone once the
// call returns.
template <class T, void (*Free)(T)>
struct Handle {
  T h = nullptr;
  ~Handle() {
    if (h) Free(h);
  }
};

// Takes over a buffer GnuTLS allocated: the bytes are copied by length, then freed, so the caller
// must not use d.data again.
std::string datum_text(gnutls_datum_t& d) {
  std::string s(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  return s;
}

// Sets the fields both certificates share and leaves signing to the caller; `ca` selects between
// signing certificates and making handshake signatures.
Status fill_certificate(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key, const std::string& cn, unsigned serial,
                        bool ca) {
  const auto now = std::time(nullptr);
  // Big-endian bytes: serial 1 becomes 00 00 00 01.
  unsigned char serial_bytes[4] = {static_cast<unsigned char>(serial >> 24), static_cast<unsigned char>(serial >> 16),
                                   static_cast<unsigned char>(serial >> 8), static_cast<unsigned char>(serial)};
  int rv = 0;
  // The chain stops at the first negative result, so rv holds the error that is reported. The -1
  // sets no path length limit.
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt, serial_bytes, sizeof(serial_bytes))) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, now + 30 * 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                          static_cast<unsigned>(cn.size()))) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt, key)) < 0 || (rv = gnutls_x509_crt_set_basic_constraints(crt, ca, -1)) < 0 ||
      (rv = gnutls_x509_crt_set_key_usage(
           crt, ca ? GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN : GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0)
    return Error{gnutls_text(rv)};
  unsigned char id[64];
  std::size_t id_len = sizeof(id);
  // The identifier is derived from the public key, so the key must be set first. id_len goes in as
  // the buffer's capacity and comes back as the length used.
  if ((rv = gnutls_x509_crt_get_key_id(crt, 0, id, &id_len)) < 0 ||
      (rv = gnutls_x509_crt_set_subject_key_id(crt, id, id_len)) < 0)
    return Error{gnutls_text(rv)};
  return Ok{};
}

}  // namespace

Result<GeneratedCertificates> generate_certificates(const std::string& ca_name, const std::vector<std::string>& names) {
  Handle<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit> ca_key, key;
  Handle<gnutls_x509_crt_t, gnutls_x509_crt_deinit> ca, crt;
  int rv = 0;
  // This encodes the curve itself in the bits argument, rather than a key size from which GnuTLS
  // would choose one.
  const unsigned bits = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1);
  if ((rv = gnutls_x509_privkey_init(&ca_key.h)) < 0 || (rv = gnutls_x509_privkey_init(&key.h)) < 0 ||
      (rv = gnutls_x509_privkey_generate(ca_key.h, GNUTLS_PK_ECDSA, bits, 0)) < 0 ||
      (rv = gnutls_x509_privkey_generate(key.h, GNUTLS_PK_ECDSA, bits, 0)) < 0 ||
      (rv = gnutls_x509_crt_init(&ca.h)) < 0 || (rv = gnutls_x509_crt_init(&crt.h)) < 0)
    return Error{gnutls_text(rv)};
  if (auto st = fill_certificate(ca.h, ca_key.h, ca_name, 1, true); !st) return Error{st.error()};
  // Subject and issuer are the same certificate here, which makes it self-signed.
  if ((rv = gnutls_x509_crt_sign2(ca.h, ca.h, ca_key.h, GNUTLS_DIG_SHA256, 0)) < 0) return Error{gnutls_text(rv)};

  // An empty list gives the common name localhost, and the loop below then adds no alternative
  // names.
  const std::string leaf_cn = names.empty() ? std::string("localhost") : names.front();
  if (auto st = fill_certificate(crt.h, key.h, leaf_cn, 2, false); !st) return Error{st.error()};
  for (const auto& name : names) {
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(name, ec);
    if (!ec && addr.is_v4()) {
      const auto b = addr.to_v4().to_bytes();
      rv = gnutls_x509_crt_set_subject_alt_name(crt.h, GNUTLS_SAN_IPADDRESS, b.data(), b.size(), GNUTLS_FSAN_APPEND);
    } else if (!ec) {
      const auto b = addr.to_v6().to_bytes();
      rv = gnutls_x509_crt_set_subject_alt_name(crt.h, GNUTLS_SAN_IPADDRESS, b.data(), b.size(), GNUTLS_FSAN_APPEND);
    } else {
      rv = gnutls_x509_crt_set_subject_alt_name(crt.h, GNUTLS_SAN_DNSNAME, name.data(),
                                                static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND);
    }
    if (rv < 0) return Error{gnutls_text(rv)};
  }
  unsigned char ca_id[64];
  std::size_t ca_id_len = sizeof(ca_id);
  // The authority key identifier matches the subject key identifier set on the authority, letting
  // verifiers link the two. Signing comes last.
  if ((rv = gnutls_x509_crt_set_key_purpose_oid(crt.h, GNUTLS_KP_TLS_WWW_SERVER, 0)) < 0 ||
      (rv = gnutls_x509_crt_get_key_id(ca.h, 0, ca_id, &ca_id_len)) < 0 ||
      (rv = gnutls_x509_crt_set_authority_key_id(crt.h, ca_id, ca_id_len)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt.h, ca.h, ca_key.h, GNUTLS_DIG_SHA256, 0)) < 0)
    return Error{gnutls_text(rv)};

  GeneratedCertificates out;
  gnutls_datum_t d{};
  if ((rv = gnutls_x509_crt_export2(ca.h, GNUTLS_X509_FMT_PEM, &d)) < 0) return Error{gnutls_text(rv)};
  out.ca_pem = datum_text(d);
  if ((rv = gnutls_x509_crt_export2(crt.h, GNUTLS_X509_FMT_PEM, &d)) < 0) return Error{gnutls_text(rv)};
  out.server_pem = datum_text(d);
  // The null password and the plain flag leave the server key unencrypted.
  if ((rv = gnutls_x509_privkey_export2_pkcs8(key.h, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &d)) < 0)
    return Error{gnutls_text(rv)};
  out.server_key_pem = datum_text(d);
  return out;
}

}  // namespace tarnwick::quic
