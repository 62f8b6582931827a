#include "net/tls_context.h"

#include "platform/setting_file.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// Certificate bundles run to a few hundred kilobytes; more is not a PEM file of ours.
constexpr qint64 kMostFileBytes = 16 * 1024 * 1024;

struct BioFree { void operator()(BIO *bio) const { BIO_free(bio); } };
struct X509Free { void operator()(X509 *x) const { X509_free(x); } };
struct KeyFree { void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// An encrypted key would otherwise have the library ask for its passphrase on the terminal,
// blocking a server that runs unattended.
int NoPassphrase(char *, int, int, void *)
{
    return -1;
}

// The library's reason for the last failure, or `fallback` when it gave none.
std::string LastReason(const char *fallback)
{
    const unsigned long error = ERR_peek_last_error();
    const char *reason = error ? ERR_reason_error_string(error) : nullptr;
    ERR_clear_error();
    return reason ? reason : fallback;
}

class Loader
{
public:
    explicit Loader(SSL_CTX *context) : m_context(context) {}

    [[noreturn]] static void Fail(const char *key, const QString &path, const std::string &what)
    {
        ERR_clear_error();
        throw ETlsSetupError(std::string(key) + "=" + path.toStdString() + ": " + what);
    }

    // The file's PEM text in a memory BIO.
    static BioPtr Open(const char *key, const QString &path, QByteArray &bytes)
    {
        SettingFile file = ReadSettingFile(path, kMostFileBytes);
        if (!file.bytes)
            Fail(key, path, "cannot read it: " + file.error);
        bytes = std::move(*file.bytes);
        return BioPtr(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
    }

    // Every certificate in the PEM text; the first one read with its trust settings.
    static std::vector<X509Ptr> Certificates(const char *key, const QString &path)
    {
        QByteArray bytes;
        const BioPtr bio = Open(key, path, bytes);
        std::vector<X509Ptr> certificates;
        while (X509 *next = PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassphrase, nullptr))
            certificates.emplace_back(next);
        const unsigned long end = ERR_peek_last_error();
        // The loop ends on "no start line" at the end of the text; anything else is damage.
        if (end && ERR_GET_REASON(end) != PEM_R_NO_START_LINE)
            Fail(key, path, "not a readable PEM certificate: " + LastReason("damaged"));
        ERR_clear_error();
        if (certificates.empty())
            Fail(key, path, "no PEM certificate in it");
        return certificates;
    }

    void UseChain(const QString &path)
    {
        std::vector<X509Ptr> chain = Certificates("TLS_CERT", path);
        if (SSL_CTX_use_certificate(m_context, chain.front().get()) != 1)
            Fail("TLS_CERT", path, "the certificate is refused: " + LastReason("unknown reason"));
        for (size_t i = 1; i < chain.size(); ++i) {
            if (SSL_CTX_add1_chain_cert(m_context, chain[i].get()) != 1)
                Fail("TLS_CERT", path, "a chain certificate is refused: " + LastReason("unknown reason"));
        }
    }

    void UseKey(const QString &path, const QString &certPath)
    {
        QByteArray bytes;
        const BioPtr bio = Open("TLS_KEY", path, bytes);
        const std::unique_ptr<EVP_PKEY, KeyFree> key(
            PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
        bytes.fill('\0');           // the key's text does not linger in freed memory
        if (!key)
            Fail("TLS_KEY", path, "no PEM private key in it, or one that needs a passphrase");
        if (SSL_CTX_use_PrivateKey(m_context, key.get()) != 1 || SSL_CTX_check_private_key(m_context) != 1)
            Fail("TLS_KEY", path, "does not belong to the certificate in " + certPath.toStdString());
    }

    void RequireClientCertificates(const QString &path)
    {
        X509_STORE *store = SSL_CTX_get_cert_store(m_context);
        for (const X509Ptr &authority : Certificates("TLS_CLIENT_CA", path)) {
            if (X509_STORE_add_cert(store, authority.get()) != 1
                || SSL_CTX_add_client_CA(m_context, authority.get()) != 1)
                Fail("TLS_CLIENT_CA", path, "a certificate is refused: " + LastReason("unknown reason"));
        }
        SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }

private:
    SSL_CTX *m_context;
};

} // namespace

std::unique_ptr<TlsContext> TlsContext::Load(const QString &certFile, const QString &keyFile,
                                             const QString &clientCaFile)
{
    ERR_clear_error();
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context)
        throw ETlsSetupError("TLS: " + LastReason("cannot set up the library"));
    std::unique_ptr<TlsContext> result(new TlsContext(context));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET
                                     | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // Idle connections give their record buffers back: most of a held session is idle.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_default_passwd_cb(context, NoPassphrase);

    Loader loader(context);
    loader.UseChain(certFile);
    loader.UseKey(keyFile, certFile);
    if (!clientCaFile.isEmpty())
        loader.RequireClientCertificates(clientCaFile);
    return result;
}

TlsContext::~TlsContext()
{
    SSL_CTX_free(m_context);
}
