// What atamg takes as its own certificate (SIP_CERTFILE): labelled files made with OpenSSL here,
// the good one beside each way a file can fail, and the context it serves with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "mg/sip_tls.hpp"
#include "sandbox.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

extern "C" {
#include <re.h>
}
#undef min
#undef max

namespace {

// Generates throwaway keys and certificates in memory, writes them to sandbox files in different
// combinations and modes, and checks how the TLS code judges them. make_pair produces the PEM
// text, with bio_text draining each memory buffer, and the tests join the pieces into whole files.
// The first test asks cert_file_problem for its reason, where an empty string means the file is
// usable. The second passes file paths through one reused settings object to sip_tls_alloc, then
// reads the sandbox's log, which gathers the lines of all its rows.
struct pem_pair {
    std::string cert, key, locked_key;  // locked: under the passphrase "pw"
};

// Takes ownership of the BIO. The pointer from BIO_get_mem_data points into the BIO's own buffer,
// so the text must be copied before BIO_free; callers then reuse their variable for a new BIO.
std::string bio_text(BIO* b) {
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

// A self-signed certificate for 127.0.0.1 and its key, in PEM.
pem_pair make_pair() {
    pem_pair out;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    // The signature covers the fields set above, so signing comes last; a later change to any of
    // them would invalidate it.
    X509_sign(x, key, EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    out.cert = bio_text(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.key = bio_text(b);
    b = BIO_new(BIO_s_mem());
    char pw[] = "pw";
    // The length 2 counts "pw" without its terminating zero. Passing a cipher is what encrypts
    // this copy; the plain key above passes none.
    PEM_write_bio_PrivateKey(b, key, EVP_aes_128_cbc(), reinterpret_cast<unsigned char*>(pw), 2, nullptr, nullptr);
    out.locked_key = bio_text(b);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

TEST(sip_tls, a_certificate_file_is_taken_only_whole_and_private) {
    ata::test::sandbox box;
    // The second pair supplies a well-formed key that belongs to a different certificate, so that
    // row can fail only on the mismatch.
    const pem_pair ours = make_pair(), other = make_pair();
    struct row {
        const char* label;
        std::string content;  // empty: no file at all
        mode_t mode;
        const char* problem;  // a part of the reason; "" the file is good
    } rows[] = {
        {"certificate and key", ours.cert + ours.key, 0600, ""},
        {"key first", ours.key + ours.cert, 0400, ""},
        {"readable by the group", ours.cert + ours.key, 0640, "open to group or others (mode 0640)"},
        {"writable by others", ours.cert + ours.key, 0602, "open to group or others (mode 0602)"},
        {"no file", "", 0600, "No such file or directory"},
        {"the certificate alone", ours.cert, 0600, "holds no private key"},
        {"the key alone", ours.key, 0600, "holds no certificate"},
        {"another's key", ours.cert + other.key, 0600, "is not its certificate's"},
        {"a key under a passphrase", ours.cert + ours.locked_key, 0600, "under a passphrase"},
        {"not PEM", "certificate: yes\n", 0600, "holds no certificate"},
    };
    int n = 0;
    for (const row& r : rows) {
        // Each row gets its own file, cert0.pem, cert1.pem and so on, so the "no file" row finds
        // nothing left by an earlier one.
        const std::string path = box.path("/etc/cert" + std::to_string(n++) + ".pem");
        if (!r.content.empty()) {
            // write_file takes a path inside the sandbox, while path already carries the sandbox
            // root, so the root's length is cut off the front.
            box.write_file(path.substr(box.path("").size()), r.content);
            ASSERT_EQ(chmod(path.c_str(), r.mode), 0);
        }
        const std::string why = ata::mg::cert_file_problem(path);
        if (*r.problem == '\0')
            EXPECT_EQ(why, "") << r.label;
        else
            EXPECT_NE(why.find(r.problem), std::string::npos) << r.label << ": " << why;
        // Whatever the reason, not a byte of the file in it.
        EXPECT_EQ(why.find("BEGIN"), std::string::npos) << r.label;
    }
    box.mkdirs("/etc/dir.pem");
    EXPECT_EQ(ata::mg::cert_file_problem(box.path("/etc/dir.pem")), "not a regular file");
}

// The context serves only with a usable file; a bad one is logged with the path, not fatal.
TEST(sip_tls, the_context_serves_with_a_good_file_and_logs_a_bad_one) {
    ata::test::sandbox box;
    // Being static, the library's initialisation runs once per process even if the test is
    // repeated.
    static const int init = libre_init();
    ASSERT_EQ(init, 0);
    const pem_pair ours = make_pair();
    box.write_file("/etc/good.pem", ours.cert + ours.key);
    // Same content as good.pem; only the mode set below differs, so the mode alone decides the
    // refusal.
    box.write_file("/etc/open.pem", ours.cert + ours.key);
    ASSERT_EQ(chmod(box.path("/etc/good.pem").c_str(), 0600), 0);
    ASSERT_EQ(chmod(box.path("/etc/open.pem").c_str(), 0644), 0);
    box.write_file("/etc/ca.pem", ours.cert);
    ata::mg::tls_settings cfg;
    cfg.server_host = "127.0.0.1";
    cfg.cafile = box.path("/etc/ca.pem");
    struct {
        std::string file;
        bool serving;
    } rows[] = {{"", false}, {box.path("/etc/good.pem"), true}, {box.path("/etc/open.pem"), false}};
    for (const auto& r : rows) {
        cfg.certfile = r.file;
        struct tls* t = nullptr;
        // Starts as the opposite of the expected value, so the check passes only if the call
        // really wrote the flag.
        bool serving = !r.serving;
        EXPECT_EQ(ata::mg::sip_tls_alloc(&t, cfg, &serving), 0) << r.file;
        EXPECT_EQ(serving, r.serving) << r.file;
        mem_deref(t);
    }
    EXPECT_TRUE(box.logged("FAILED: SIP_CERTFILE " + box.path("/etc/open.pem") + ": "));
    EXPECT_FALSE(box.logged("SIP_CERTFILE " + box.path("/etc/good.pem")));
    EXPECT_FALSE(box.logged("PRIVATE KEY"));
}

}  // namespace
