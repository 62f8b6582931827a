/*
 * Wires the listener, its clients and the serial link together through handlers installed in the
 * constructor. A connecting client gets the welcome and a password prompt. FinishLogin checks the
 * answer and, once Admit accepts the client, switches it to line mode, where each line goes to the
 * command interpreter with a context built for that line. Bytes from the serial link go to the
 * first listed client only.
 */
#include "server_core.h"

#include "command_interpreter.h"
#include "duration_format.h"
#include "line_editing.h"
#include "login_check.h"
#include "serial_link.h"
#include "tcp_server.h"

#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace {

// The interpreter's view of one client and the shared serial link.
class ClientCommandContext final : public CommandContext
{
public:
    // Built on the stack for one line in OnClientLine, so its two pointers need only stay valid
    // during that ExecuteCommand call.
    ClientCommandContext(TTcpSrvClient *client, SerialLink *serial)
        : m_client(client), m_serial(serial) {}

    void SendText(const QByteArray &text) override { m_client->SendText(text); }
    void RequestClose() override { m_client->RequestClose(); }
    bool IsPortOpen() override { return m_serial->IsPortOpen(); }
    int ComPort() override { return m_serial->ComPort(); }
    void SetComPort(int number) override { m_serial->SetComPort(number); }
    bool OpenPort() override { return m_serial->OpenPort(); }
    void ClosePort() override { m_serial->ClosePort(); }
    bool WriteText(const QByteArray &text) override { return m_serial->WriteText(text); }

private:
    TTcpSrvClient *m_client;
    SerialLink *m_serial;
};

// Keeps the poll paused for exactly the span of one delivery, whatever happens in it.
class PollingPause
{
public:
    explicit PollingPause(SerialLink *serial) : m_serial(serial) { m_serial->SuspendPolling(); }
    ~PollingPause() { m_serial->ResumePolling(); }
    // Copying is forbidden so each SuspendPolling is matched by exactly one ResumePolling.
    PollingPause(const PollingPause &) = delete;
    PollingPause &operator=(const PollingPause &) = delete;

private:
    SerialLink *m_serial;
};

QByteArray ExceptionLogText(const char *prefix, const std::exception &error)
{
    // For example, a socket error gives "Server exception occured: ESocketException: " followed by
    // its what() text.
    return prefix + ExceptionClassName(error) + ": " + QByteArray(error.what());
}

} // namespace

QByteArray ExceptionClassName(const std::exception &error)
{
    // typeid of a reference to a polymorphic type yields the thrown object's dynamic type, so a
    // derived error shows its own class name.
    const char *mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return QByteArray(status == 0 && demangled ? demangled.get() : mangled);
}

ServerCore::ServerCore(QObject *parent)
    : QObject(parent)
    , m_server(new TcpServer(this))
    , m_serial(new SerialLink(this))
{
    m_server->OnClientConnect = [this](TTcpSrvClient *client) { WSocketServer1ClientConnect(client); };
    m_server->OnClientDisconnect = [this](TTcpSrvClient *client) {
        WSocketServer1ClientDisconnect(client);
    };
    m_server->OnBgException = [this](const std::exception &error, bool &canClose) {
        WSocketServer1BgException(error, canClose);
    };
    m_serial->SetReceiveHandler([this](const char *data, qsizetype size) {
        CommPortDriver1ReceiveData(data, size);
    });
}

ServerCore::~ServerCore() = default;

void ServerCore::LoadSettings(const QString &iniPath, const QByteArray &defaultPassword)
{
    ::LoadSettings(m_settings, iniPath, defaultPassword);
    // The device map goes to the link only after loading, so a later ScanPorts uses the configured
    // devices.
    m_serial->SetDevices(m_settings.SerialDevices);
}

void ServerCore::SaveSettings()
{
    ::SaveSettings(m_settings);
}

void ServerCore::AppendLog(const QByteArray &text)
{
    Q_EMIT LogAppended(text);
}

void ServerCore::PostStartServer()
{
    QMetaObject::invokeMethod(this, &ServerCore::RunStartServer, Qt::QueuedConnection);
}

void ServerCore::RunStartServer()
{
    try {
        StartServer();
    } catch (const std::exception &error) {
        // Only std::exception descendants are caught here; the message reaches the face through
        // ErrorRaised.
        Q_EMIT ErrorRaised(QString::fromLocal8Bit(error.what()));
    }
}

void ServerCore::StartServer()
{
    m_server->Listen(m_settings.Port, m_listenAddress);
    AppendLog("Waiting for client...");
}

void ServerCore::RestartListener(const QByteArray &port)
{
    m_server->Listen(port, m_listenAddress);
}

void ServerCore::ScanPorts()
{
    m_serial->ScanPorts([this](const QByteArray &line) { AppendLog(line); });
}

void ServerCore::WSocketServer1ClientConnect(TTcpSrvClient *client)
{
    AppendLog("Client connecting: " + client->PeerAddr());
    client->MarkConnected();
    client->SendText(m_settings.Welcome + "\n\r");
    client->SendText("Password:");
    client->WaitForPassword(m_loginTimeoutMs,
                            [this](TTcpSrvClient *c, const TTcpSrvClient::LoginAnswer &answer) {
                                FinishLogin(c, answer);
                            });
}

void ServerCore::FinishLogin(TTcpSrvClient *client, const TTcpSrvClient::LoginAnswer &answer)
{
    using Answer = TTcpSrvClient::LoginAnswer;
    // A client that left while the password was awaited needs no answer.
    if (answer.kind == Answer::Disconnected)
        return;
    // An answer that was TooLong counts as wrong without being compared.
    const bool right = answer.kind != Answer::TooLong
        && PasswordMatches(answer.text, m_settings.Password);
    if (!right) {
        // Input already received is dropped before the refusal is sent and the close requested.
        client->DiscardInput();
        client->SendText("Login incorrect");
        client->RequestClose();
        return;
    }
    client->LoggedIn = true;
    // When Admit returns false no line handlers are installed, so that client's lines never reach
    // the interpreter.
    if (!m_server->Admit(client))
        return;
    client->StartLineMode(
        [this](TTcpSrvClient *c, const QByteArray &line) { OnClientLine(c, line); },
        [this](TTcpSrvClient *c, const std::exception &error, bool &canClose) {
            OnClientBgException(c, error, canClose);
        });
}

void ServerCore::WSocketServer1ClientDisconnect(TTcpSrvClient *client)
{
    AppendLog("Client disconnected: " + client->PeerAddr() + "   Duration: "
              + FormatDuration(client->ConnectedMs()));
}

void ServerCore::WSocketServer1BgException(const std::exception &error, bool &canClose)
{
    AppendLog(ExceptionLogText("Server exception occured: ", error));
    // Server errors clear canClose, while client errors below set it; both are logged with their
    // class name.
    canClose = false;
}

void ServerCore::OnClientBgException(TTcpSrvClient *, const std::exception &error, bool &canClose)
{
    AppendLog(ExceptionLogText("Client exception occured: ", error));
    canClose = true;
}

void ServerCore::OnClientLine(TTcpSrvClient *client, const QByteArray &line)
{
    // Stored in client->Line with its trailing line ends removed, before both the log entry and
    // the interpreter see it.
    client->Line = StripTrailingLineEnds(line);
    AppendLog("Received : '" + client->Line + "'");
    ClientCommandContext context(client, m_serial);
    ExecuteCommand(client->Line, context);
}

void ServerCore::CommPortDriver1ReceiveData(const char *data, qsizetype size)
{
    // The pause starts before the early return too, so polling resumes on every path out.
    PollingPause pause(m_serial);
    const QByteArray text(data, size);
    const auto &clients = m_server->Clients();
    // Only the first client of the list is served; with no client, or one not logged in or closed,
    // the bytes are lost.
    if (clients.isEmpty() || !clients.first()->LoggedIn || !clients.first()->IsOpen())
        return;                     // serial input is never kept for a later client
    clients.first()->SendText(text);
}
