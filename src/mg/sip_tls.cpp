#include "mg/sip_tls.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mg/daemon_msg.hpp"
#include "util/log.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

// libre last: its headers define min and max, which no later header may meet.
extern "C" {
#include <re.h>
// Declared by libre's header only for builds that define USE_OPENSSL, which Debian's is.
struct ssl_ctx_st* tls_openssl_context(const struct tls* tls);
}
#undef min
#undef max

namespace ata::mg {
namespace {

// A key under a passphrase is refused, not asked for on a terminal that a service has not;
// that it was asked for is noted for the log.
int no_passphrase(char*, int, int, void* asked) {
    if (asked != nullptr) *static_cast<bool*>(asked) = true;
    return 0;
}

// What this gateway's server side asks of a client: no certificate. The context's own
// SSL_VERIFY_PEER is for the server atamg connects to, and names SIP_SERVER's host.
int on_client_hello(SSL* ssl, int*, void*) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return SSL_CLIENT_HELLO_SUCCESS;
}

// The certificate chain and key of path on ctx: empty, or why not.
std::string load_cert(SSL_CTX* ctx, const std::string& path) {
    bool asked = false;
    SSL_CTX_set_default_passwd_cb(ctx, no_passphrase);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &asked);
    ERR_clear_error();
    std::string why;
    if (SSL_CTX_use_certificate_chain_file(ctx, path.c_str()) != 1) {
        why = "it holds no certificate in PEM";
    } else if (SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_PEM) != 1) {
        why = asked ? "its private key is under a passphrase" : "it holds no private key in PEM";
        // A key of another certificate is read, then refused.
        while (const unsigned long e = ERR_get_error())
            if (ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH)
                why = "its private key is not its certificate's";
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
        why = "its private key is not its certificate's";
    }
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    ERR_clear_error();
    return why;
}

}  // namespace

std::string cert_file_problem(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if ((st.st_mode & 077) != 0) {
        char why[128];
        std::snprintf(why, sizeof why, "it holds a private key and is open to group or others (mode %04o): chmod 600 it",
                      static_cast<unsigned>(st.st_mode & 07777));
        return why;
    }
    // A scratch context, so that a file that fails half-way leaves nothing on atamg's.
    SSL_CTX* scratch = SSL_CTX_new(TLS_method());
    if (scratch == nullptr) return "OpenSSL has no memory";
    std::string why = load_cert(scratch, path);
    SSL_CTX_free(scratch);
    ERR_clear_error();
    return why;
}

int sip_tls_alloc(struct tls** out, const tls_settings& cfg, bool* serving) {
    *serving = false;
    int err = tls_alloc(out, TLS_METHOD_SSLV23, nullptr, nullptr);
    if (err != 0) return err;
    SSL_CTX* ctx = tls_openssl_context(*out);
    if (!cfg.cafile.empty()) {
        err = tls_add_ca(*out, cfg.cafile.c_str());
        if (err != 0) {
            ATA_LOG(FAILED, "FAILED: SIP_CAFILE %s: %s", cfg.cafile.c_str(), std::strerror(err));
            return err;
        }
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        ATA_LOG(FAILED, "FAILED: the system's CAs cannot be read");
        return EINVAL;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    uint32_t ip = 0;
    const bool literal = parse_ipv4(cfg.server_host, &ip);
    if ((literal ? X509_VERIFY_PARAM_set1_ip_asc(param, cfg.server_host.c_str())
                 : X509_VERIFY_PARAM_set1_host(param, cfg.server_host.c_str(), 0)) != 1)
        return EINVAL;
    if (cfg.certfile.empty()) return 0;
    std::string why = cert_file_problem(cfg.certfile);
    if (why.empty()) why = load_cert(ctx, cfg.certfile);
    if (!why.empty()) {
        ATA_LOG(FAILED, "FAILED: SIP_CERTFILE %s: %s: no TLS listener, calls in come only over the connection to SIP_SERVER",
                cfg.certfile.c_str(), why.c_str());
        return 0;
    }
    SSL_CTX_set_client_hello_cb(ctx, on_client_hello, nullptr);
    *serving = true;
    return 0;
}

}  // namespace ata::mg
