#pragma once

#include <QString>
#include <QTemporaryDir>

// Certificates made for this test run with the openssl command, in a temporary folder
// that goes with the program: never a key in the repository. An authority ("ca.pem"), a
// server certificate it signed for localhost and 127.0.0.1 ("server.pem", "server.key"),
// a client certificate it signed ("client.pem", "client.key"), and a client certificate
// no authority of ours signed ("stranger.pem", "stranger.key").
class TestPki
{
public:
    // Made on first use; a failure to make them fails the test that asked.
    static const TestPki &Shared();

    QString Path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    bool IsValid() const { return m_valid; }

private:
    TestPki();

    QTemporaryDir m_dir;
    bool m_valid = false;
};
