#pragma once

#include <QByteArray>
#include <QProcess>
#include <QTemporaryDir>

// A real mosquitto broker for one test, on a free loopback port, with its own
// configuration in a temporary folder. Stopping and starting again keeps the port.
class MosquittoBroker
{
public:
    // `extra` is added to the configuration (a password file, TLS, ...); "{folder}" in it
    // stands for the broker's folder.
    explicit MosquittoBroker(const QByteArray &extra = {});
    ~MosquittoBroker();

    // Starts the broker and waits until it takes connections; false when it did not.
    bool Start();
    // Ends the broker (SIGTERM) and waits for it.
    void Stop();
    quint16 Port() const { return m_port; }
    QString Folder() const { return m_dir.path(); }
    // The broker's own log, for a failing test's message.
    QByteArray Log();

private:
    QTemporaryDir m_dir;
    quint16 m_port;
    QProcess m_process;
};

// Runs mosquitto_pub against `broker` with `arguments` after the port; true when it
// succeeded.
bool MosquittoPublish(const MosquittoBroker &broker, const QStringList &arguments);
// Starts mosquitto_pub publishing each line of the file `lines` as a message on `topic`,
// as fast as the broker takes them; `publisher` runs it.
void StartPublishingLines(QProcess &publisher, const MosquittoBroker &broker, const QString &topic, const QString &lines);
