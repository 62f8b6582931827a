#include "core/server_core.h"

#include "core/mqtt_bridge.h"
#include "core/serial_command_context.h"
#include "net/socket_exception.h"
#include "platform/process.h"
#include "platform/text_trim.h"
#include "serial/serial_link.h"
#include "sessions/command_interpreter.h"
#include "sessions/tcp_server.h"

#include <algorithm>

namespace {

// The interpreter's view of one client and the shared serial link.
class ClientCommandContext final : public SerialCommandContext
{
public:
    ClientCommandContext(TTcpSrvClient *client, SerialLink *serial, QByteArray &lineOut)
        : SerialCommandContext(serial), m_client(client), m_lineOut(lineOut) {}

    void SendText(const QByteArray &text) override { m_client->SendText(text); }
    void RequestClose() override { m_client->RequestClose(); }
    // Built in the storage of the last line relayed, which nothing else holds by now: a
    // relayed line then costs no allocation.
    bool WriteLine(const QByteArray &line) override
    {
        m_lineOut.resize(line.size() + 2);
        char *out = std::copy(line.cbegin(), line.cend(), m_lineOut.data());
        out[0] = '\n';
        out[1] = '\r';
        return m_serial->WriteText(m_lineOut);
    }

private:
    TTcpSrvClient *m_client;
    QByteArray &m_lineOut;
};

// Keeps the poll paused for exactly the span of one delivery, whatever happens in it.
class PollingPause
{
public:
    explicit PollingPause(SerialLink *serial) : m_serial(serial) { m_serial->SuspendPolling(); }
    ~PollingPause() { m_serial->ResumePolling(); }
    PollingPause(const PollingPause &) = delete;
    PollingPause &operator=(const PollingPause &) = delete;

private:
    SerialLink *m_serial;
};

} // namespace

ServerCore::ServerCore(QObject *parent)
    : QObject(parent)
    , m_server(new TcpServer(this, this, this))
    , m_serial(new SerialLink(this))
{
    m_started.start();
    m_serial->SetEvents(this);
}

ServerCore::~ServerCore()
{
    // The broker hears "offline" while everything else still stands, and the serial link,
    // closing as it goes, no longer tells a bridge that is gone.
    m_serial->SetEvents(nullptr);
    delete std::exchange(m_mqtt, nullptr);
}

void ServerCore::LoadSettings(const QString &iniPath, const QByteArray &defaultPassword)
{
    ::LoadSettings(m_settings, iniPath, defaultPassword);
    m_serial->SetDevices(m_settings.SerialDevices);
    m_serial->SetLineSettings(m_settings.SerialLine);
    m_serial->SetQueueMax(m_settings.Limits.SerialQueueMax);
    m_server->SetLimits(m_settings.Limits);
    m_server->SetProtocols(m_settings.Network.Tls, m_settings.Network.Telnet);

    delete std::exchange(m_mqtt, nullptr);
    if (m_settings.Mqtt.Enabled())
        m_mqtt = new MqttBridge(iniPath, m_settings.Mqtt, m_settings.Limits.LineMax, m_serial,
                                [this](const QByteArray &text) { AppendLog(text); }, this);
}

void ServerCore::SaveSettings()
{
    m_reserve.Reset();
    struct TakeBack {
        UniqueFd &reserve;
        ~TakeBack() { reserve = ReserveDescriptor(); }
    } takeBack{m_reserve};
    ::SaveSettings(m_settings);
}

void ServerCore::AppendLog(const QByteArray &text)
{
    Q_EMIT LogAppended(text);
}

void ServerCore::Start()
{
    PostStartServer();
    ScanPorts();
    if (m_mqtt)
        m_mqtt->Start();
}

void ServerCore::PostStartServer()
{
    QMetaObject::invokeMethod(this, &ServerCore::RunStartServer, Qt::QueuedConnection);
}

namespace {

// An address and port as people write them: an IPv6 address in brackets.
QByteArray Endpoint(const QByteArray &address, const QByteArray &port)
{
    const QByteArray host = address.isEmpty() ? QByteArrayLiteral("::") : address;
    return (host.contains(':') ? "[" + host + "]" : host) + ":" + port;
}

} // namespace

void ServerCore::RunStartServer()
{
    try {
        StartServer();
    } catch (const ESocketException &error) {
        Q_EMIT CannotListen("cannot listen on " + Endpoint(ListenAddress(), m_settings.Port) + ": "
                            + QByteArray::fromStdString(error.Reason()));
        Q_EMIT ErrorRaised(QString::fromLocal8Bit(error.what()));
    } catch (const std::exception &error) {
        Q_EMIT ErrorRaised(QString::fromLocal8Bit(error.what()));
    }
}

void ServerCore::StartServer()
{
    m_server->Listen(m_settings.Port, ListenAddress());
    AppendLog("Waiting for client...");
    Q_EMIT Listening();
}

QByteArray ServerCore::ListenAddress() const
{
    return m_listenAddress.value_or(m_settings.Network.Bind);
}

void ServerCore::RestartListener(const QByteArray &port)
{
    m_server->Listen(port, ListenAddress());
}

void ServerCore::ScanPorts()
{
    m_serial->ScanPorts();
}

SetupValues ServerCore::CurrentSetupValues() const
{
    return {m_settings.Welcome,    m_server->PortText(),    m_settings.Password,
            m_settings.SmtpServer, m_settings.MailKeyword, m_settings.MailTo};
}

void ServerCore::ApplySetup(const SetupValues &edited)
{
    m_settings.Welcome = TrimControl(edited.Welcome);

    const QByteArray port = TrimControl(edited.Port);
    if (port != m_server->PortText()) {
        // Read only now: the modal dialogs let clients come and go while they were open.
        if (!m_server->Clients().isEmpty())
            TellOfPortChange(m_server->Clients().first(), edited.Port);
        m_settings.Port = port;
        RestartListener(m_settings.Port);
    }

    const bool passwordChanged = m_settings.Password != edited.Password;
    m_settings.Password = edited.Password;
    m_settings.SmtpServer = TrimControl(edited.SmtpServer);
    m_settings.MailKeyword = TrimControl(edited.MailKeyword);
    m_settings.MailTo = TrimControl(edited.MailTo);
    if (passwordChanged)
        Q_EMIT PasswordChanged();
    Q_EMIT SetupApplied();
}

void ServerCore::TellOfPortChange(TTcpSrvClient *client, const QByteArray &typedPort)
{
    client->SendText("Server Change port to " + typedPort);
    client->RequestClose();
}

void ServerCore::ApplySetupWhole(const SetupValues &edited)
{
    const QByteArray port = TrimControl(edited.Port);
    if (port != m_server->PortText()) {
        m_server->MoveListener(port, ListenAddress());
        m_settings.Port = port;
        // Listening there already: ApplySetup finds the port the same and goes on. A first
        // client already closing hears nothing, and the setup goes on all the same.
        if (!m_server->Clients().isEmpty() && m_server->Clients().first()->IsOpen())
            TellOfPortChange(m_server->Clients().first(), edited.Port);
    }
    ApplySetup(edited);
}

ServerCore::MqttState ServerCore::Mqtt() const
{
    if (!m_mqtt)
        return MqttState::Off;
    return m_mqtt->Connected() ? MqttState::Connected : MqttState::NotConnected;
}

const QByteArray &ServerCore::ListenerPortText() const
{
    return m_server->PortText();
}

QByteArray ServerCore::ListeningEndpoint() const
{
    return Endpoint(m_server->LocalAddress(), QByteArray::number(m_server->LocalPort()));
}

QByteArray ServerCore::ListeningLine() const
{
    return "Listening on " + ListeningEndpoint() + ", " + m_server->Mode();
}

void ServerCore::SetLoginTimeoutMs(int milliseconds)
{
    m_server->SetLoginTimeoutMs(milliseconds);
}

void ServerCore::ClientLine(TTcpSrvClient *client)
{
    const QByteArray &line = client->Line();
    // The busiest log entry, built in the storage of the last one, which no receiver keeps.
    static constexpr QByteArrayView kReceived("Received : '");
    m_receivedEntry.resize(kReceived.size() + line.size() + 1);
    char *out = std::copy(kReceived.begin(), kReceived.end(), m_receivedEntry.data());
    out = std::copy(line.cbegin(), line.cend(), out);
    *out = '\'';
    AppendLog(m_receivedEntry);
    ClientCommandContext context(client, m_serial, m_controllerLine);
    ExecuteCommand(line, context);
}

void ServerCore::OpenFailed(int number, const QString &device, const QByteArray &reason)
{
    Q_EMIT PortNotOpened("COM" + QByteArray::number(number + 1) + " = " + device.toLocal8Bit() + ": " + reason);
}

void ServerCore::PortChanged()
{
    if (m_mqtt)
        m_mqtt->PortChanged();
    Q_EMIT SerialChanged();
}

void ServerCore::ReceiveData(const char *data, qsizetype size)
{
    PollingPause pause(m_serial);
    if (m_mqtt)
        m_mqtt->ControllerBytes(QByteArrayView(data, size));
    const QByteArray text(data, size);
    Q_EMIT ControllerSent(text);
    // Serial input is never kept for a later client.
    if (TTcpSrvClient *recipient = m_server->SerialRecipient())
        recipient->SendText(text);
}
