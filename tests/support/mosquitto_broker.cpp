#include "mosquitto_broker.h"

#include "headless_server.h"
#include "wait_for.h"

#include <QFile>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool Accepts(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

} // namespace

MosquittoBroker::MosquittoBroker(const QByteArray &extra)
    : m_port(FreeLoopbackPort())
{
    // Started as root, the broker would switch to its own user, which may not read the
    // test's files; it stays who the test is.
    const passwd *self = ::getpwuid(::getuid());
    QFile config(m_dir.filePath(QStringLiteral("mosquitto.conf")));
    if (config.open(QIODevice::WriteOnly))
        config.write("listener " + QByteArray::number(m_port) + " 127.0.0.1\npersistence false\n"
                     + (self ? "user " + QByteArray(self->pw_name) + "\n" : QByteArray())
                     + (extra.contains("password_file") ? QByteArray() : QByteArray("allow_anonymous true\n"))
                     + QByteArray(extra).replace("{folder}", QFile::encodeName(m_dir.path())));
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

MosquittoBroker::~MosquittoBroker()
{
    Stop();
}

bool MosquittoBroker::Start()
{
    m_process.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), m_dir.filePath(QStringLiteral("mosquitto.conf"))});
    if (!m_process.waitForStarted())
        return false;
    return WaitFor([&] { return m_process.state() == QProcess::Running && Accepts(m_port); }, 10000);
}

void MosquittoBroker::Stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(m_process.processId()), SIGTERM);
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

QByteArray MosquittoBroker::Log()
{
    return m_process.readAll();
}

namespace {

void StartPublisher(QProcess &publisher, const MosquittoBroker &broker, const QStringList &arguments)
{
    publisher.start(QStringLiteral("mosquitto_pub"),
                    QStringList{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                QString::number(broker.Port())}
                        + arguments);
}

} // namespace

bool MosquittoPublish(const MosquittoBroker &broker, const QStringList &arguments)
{
    QProcess publish;
    StartPublisher(publish, broker, arguments);
    return publish.waitForFinished(10000) && publish.exitStatus() == QProcess::NormalExit && publish.exitCode() == 0;
}

void StartPublishingLines(QProcess &publisher, const MosquittoBroker &broker, const QString &topic, const QString &lines)
{
    publisher.setStandardInputFile(lines);
    StartPublisher(publisher, broker, {QStringLiteral("-t"), topic, QStringLiteral("-l")});
}
