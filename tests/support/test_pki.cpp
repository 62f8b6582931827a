/*
 * Makes the test certificates once per run with the openssl command, in a temporary folder. Shared
 * builds a single TestPki on first call. Its constructor makes a self-signed authority, then a
 * server and a client certificate signed by it, then a self-signed stranger, each with a new P-256
 * key. The steps are joined by &&, so the first failure skips the rest and leaves m_valid false,
 * and RunOpenssl reports that failure to the running test.
 */
#include "test_pki.h"

#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

// Runs the openssl command in `folder`; true when it succeeded.
bool RunOpenssl(const QString &folder, const QStringList &arguments)
{
    QProcess openssl;
    openssl.setWorkingDirectory(folder);
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // A run that does not finish within 30 seconds, crashes or exits nonzero counts as failed;
    // because the channels are merged, readAll gives openssl's error text for the report.
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit
        || openssl.exitCode() != 0) {
        ADD_FAILURE() << "openssl " << arguments.join(u' ').toStdString() << ": "
                      << openssl.readAll().toStdString();
        return false;
    }
    return true;
}

QStringList NewKey(const QString &name)
{
    return {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
            QStringLiteral("-keyout"), name + QStringLiteral(".key")};
}

} // namespace

const TestPki &TestPki::Shared()
{
    // A function-local static is built once, on the first call, and lives until the program exits,
    // so the folder stays for the whole run.
    static const TestPki pki;
    return pki;
}

TestPki::TestPki()
{
    const QString dir = m_dir.path();
    const auto selfSigned = [&](const QString &name, const QString &subject) {
        return RunOpenssl(dir, QStringList{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-days"),
                                           QStringLiteral("2"), QStringLiteral("-subj"), subject,
                                           QStringLiteral("-out"), name + QStringLiteral(".pem")}
                                   + NewKey(name));
    };
    const auto signedByCa = [&](const QString &name, const QString &subject, const QString &altNames) {
        QStringList request{QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-subj"), subject,
                            QStringLiteral("-out"), name + QStringLiteral(".csr")};
        // The client certificate is made without alt names, so no -addext is passed for it.
        if (!altNames.isEmpty())
            request << QStringLiteral("-addext") << QStringLiteral("subjectAltName=") + altNames;
        // The request makes the key and the .csr; signing it with ca.key copies its extensions,
        // such as the alt names, into the certificate, valid for 2 days.
        return RunOpenssl(dir, request + NewKey(name))
            && RunOpenssl(dir, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-days"),
                                QStringLiteral("2"), QStringLiteral("-in"), name + QStringLiteral(".csr"),
                                QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"),
                                QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                                QStringLiteral("-copy_extensions"), QStringLiteral("copyall"),
                                QStringLiteral("-out"), name + QStringLiteral(".pem")});
    };
    // The authority comes first, as both signed certificates read ca.pem and ca.key.
    m_valid = m_dir.isValid() && selfSigned(QStringLiteral("ca"), QStringLiteral("/CN=ha-server test CA"))
        && signedByCa(QStringLiteral("server"), QStringLiteral("/CN=localhost"),
                      QStringLiteral("DNS:localhost,IP:127.0.0.1,IP:::1"))
        && signedByCa(QStringLiteral("client"), QStringLiteral("/CN=client"), QString())
        && selfSigned(QStringLiteral("stranger"), QStringLiteral("/CN=stranger"));
}
