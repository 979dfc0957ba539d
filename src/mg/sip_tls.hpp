// atamg's TLS, on libre's OpenSSL context: toward SIP_SERVER OpenSSL's own checks of its
// certificate (the CAs of SIP_CAFILE or the system's, its host name or IP); and, when
// SIP_CERTFILE gives atamg a certificate, the server side for trunks and phones that connect to
// it. Their certificates are not asked for: who may call is checked on the connection's
// address, as over every transport.
#pragma once

#include <string>

struct tls;

namespace ata::mg {

// What TLS is set up with: the settings SIP_CAFILE and SIP_CERTFILE (empty: none), and
// SIP_SERVER's host, whose name or IP its certificate must carry.
struct tls_settings {
    std::string cafile, certfile, server_host;
};

// The context of SIP_TRANSPORT tls in *out: 0, or an error that ends SIP (logged). A
// certificate file that cannot be used is logged and left out: *serving false, and the context
// only connects out, as without one.
int sip_tls_alloc(struct tls** out, const tls_settings& cfg, bool* serving);

// Why the PEM file at path cannot be atamg's certificate, as a log line's reason; empty when it
// can. It must be a regular file open to its owner only (it holds the private key), holding a
// certificate chain and the key of its first certificate, the key not under a passphrase.
std::string cert_file_problem(const std::string& path);

}  // namespace ata::mg
