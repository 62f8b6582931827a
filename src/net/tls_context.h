#pragma once

#include <QString>

#include <memory>
#include <stdexcept>

struct ssl_ctx_st;

// A file of the TLS set-up the server cannot use; the text names the setting and the file.
class ETlsSetupError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The server's side of TLS: its certificate chain and key, and the authority a client's
// certificate must come from when one is asked for. TLS 1.2 or newer with the library's
// secure defaults; no compression, no renegotiation, no session tickets.
class TlsContext
{
public:
    // Reads the PEM files; `clientCa` empty asks clients for no certificate. Throws
    // ETlsSetupError when a file is missing or unreadable, holds no PEM of its kind, or the
    // key does not belong to the certificate. Never asks for a passphrase.
    static std::unique_ptr<TlsContext> Load(const QString &certFile, const QString &keyFile,
                                            const QString &clientCaFile);
    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;

    ssl_ctx_st *Get() const { return m_context; }

private:
    explicit TlsContext(ssl_ctx_st *context) : m_context(context) {}

    ssl_ctx_st *m_context;
};
