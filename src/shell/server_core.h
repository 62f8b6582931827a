#pragma once

#include "server_settings.h"
#include "tcp_srv_client.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <exception>

class SerialLink;
class TcpServer;

// The server without any window: the settings, the listener with its client list and the
// serial link, and the handlers that join them (login, admission, disconnection, line
// commands, serial delivery). Everything it reports leaves through LogAppended and
// ErrorRaised; the face attached (the main window, or the headless console) shows them.
class ServerCore : public QObject
{
    Q_OBJECT

public:
    static constexpr int kLoginTimeoutMs = 30000;

    explicit ServerCore(QObject *parent = nullptr);
    ~ServerCore() override;

    ServerSettings &Settings() { return m_settings; }
    TcpServer *WSocketServer1() const { return m_server; }
    SerialLink *CommPortDriver1() const { return m_serial; }

    // For tests and tools: the wait for the password, and the address to listen on.
    void SetLoginTimeoutMs(int milliseconds) { m_loginTimeoutMs = milliseconds; }
    void SetListenAddress(const QByteArray &address) { m_listenAddress = address; }

    // Loads Config.INI (see ::LoadSettings) and hands the serial device map to the link.
    // Throws EMissingPassword when there is no password at all.
    void LoadSettings(const QString &iniPath, const QByteArray &defaultPassword);
    // Writes the settings back; throws EIniFileException on failure.
    void SaveSettings();

    // Appends one entry to the activity log.
    void AppendLog(const QByteArray &text);

    // Queues StartServer behind the current event; its error, if any, is raised through
    // ErrorRaised, since no caller is left to take it.
    void PostStartServer();
    // Listens on the configured port and logs "Waiting for client...". Throws
    // ESocketException when listening fails; nothing is logged then.
    void StartServer();
    // Moves the listener to `port`; connections stay. Logs nothing; throws as StartServer.
    void RestartListener(const QByteArray &port);
    // Opens the first usable serial port of COM1..COM3 and logs the outcome.
    void ScanPorts();

    // The serial link's receive handler: hands the bytes to the first client of the list
    // when it has logged in, otherwise drops them.
    void CommPortDriver1ReceiveData(const char *data, qsizetype size);

Q_SIGNALS:
    void LogAppended(const QByteArray &text);
    // The text of an error nobody above could catch; shown as an error box.
    void ErrorRaised(const QString &message);

private:
    void WSocketServer1ClientConnect(TTcpSrvClient *client);
    void FinishLogin(TTcpSrvClient *client, const TTcpSrvClient::LoginAnswer &answer);
    void WSocketServer1ClientDisconnect(TTcpSrvClient *client);
    void WSocketServer1BgException(const std::exception &error, bool &canClose);
    void OnClientLine(TTcpSrvClient *client, const QByteArray &line);
    void OnClientBgException(TTcpSrvClient *client, const std::exception &error, bool &canClose);
    void RunStartServer();

    ServerSettings m_settings;
    TcpServer *m_server;
    SerialLink *m_serial;
    int m_loginTimeoutMs = kLoginTimeoutMs;
    QByteArray m_listenAddress = QByteArrayLiteral("0.0.0.0");
};

// The name of an error's type as the log shows it, e.g. "ESocketException".
QByteArray ExceptionClassName(const std::exception &error);
