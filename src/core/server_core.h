#pragma once

#include "platform/process.h"
#include "serial/serial_events.h"
#include "sessions/server_events.h"
#include "settings/server_settings.h"
#include "core/setup_values.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <optional>

class MqttBridge;
class SerialLink;
class TcpServer;

// The server without any window: the settings, the listener with its client list and the
// serial link, the handlers that join them (login, admission, disconnection, line
// commands, serial delivery), and the rules that change them while it runs. Everything
// it reports leaves through LogAppended and ErrorRaised; the face attached (the main
// window, or the headless console) shows them.
class ServerCore : public QObject, private ServerEvents, private LoginPolicy, private SerialEvents
{
    Q_OBJECT

public:
    explicit ServerCore(QObject *parent = nullptr);
    ~ServerCore() override;

    ServerSettings &Settings() { return m_settings; }
    const ServerSettings &Settings() const { return m_settings; }
    TcpServer *Server() const { return m_server; }
    SerialLink *Serial() const { return m_serial; }

    // For tests and tools: the wait for the password, and the address to listen on in
    // place of the one [NETWORK] names.
    void SetLoginTimeoutMs(int milliseconds);
    void SetListenAddress(const QByteArray &address) { m_listenAddress = address; }

    // Loads Config.INI (see ::LoadSettings) and hands the serial device map and line to the link;
    // sets up TLS and the MQTT broker connection (not yet connecting) as the file asks.
    // Throws EMissingPassword when there is no password at all, ESettingsError for a
    // setting the server cannot start with.
    void LoadSettings(const QString &iniPath, const QByteArray &defaultPassword);
    // Writes the settings back; throws EIniFileException on failure. The descriptor held
    // in reserve is let go for it, so the save works even when clients took every other.
    void SaveSettings();

    // Appends one entry to the activity log.
    void AppendLog(const QByteArray &text);

    // The start-up once a face is up: StartServer queued behind the current event, then
    // the serial scan, whose log line therefore comes first, then the broker connection.
    void Start();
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

    // What the setup dialog shows: the settings, with the listener's current port text in
    // place of the configured port.
    SetupValues CurrentSetupValues() const;
    // Applies the texts of an accepted setup dialog, in this order: the welcome message
    // (trimmed); the port, trimmed and compared with the listener's current port text,
    // and when different the first client of the list is sent "Server Change port to " +
    // the port as typed and closed, the setting takes the trimmed port and the listener
    // restarts on it; the password as typed; the three mail settings (trimmed). Writes no
    // log line and no file. Throws what the first failing step throws (ESocketException
    // from the notice or the restart); the steps before it stay applied, the steps after
    // it do not run.
    void ApplySetup(const SetupValues &edited);
    // As ApplySetup, but a new port is listened on before anything changes: a port that
    // cannot be bound throws and leaves every setting, the listener and the clients as they
    // were. For the web console's Setup, which refuses rather than half-applies.
    void ApplySetupWhole(const SetupValues &edited);
    // The listener's port text, trimmed: what the caption shows after a setup.
    const QByteArray &ListenerPortText() const;
    // Where the listener listens and what it speaks: "Listening on [::]:8888, clear text".
    QByteArray ListeningLine() const;
    // Where it listens: "[::]:8888".
    QByteArray ListeningEndpoint() const;

    // What the controller sent: to the broker, if any, and to the first client of the
    // list when it has logged in; otherwise dropped. Told through ControllerSent as well.
    void ReceiveData(const char *data, qsizetype size) override;

    // The broker connection, for those who show the server's state.
    enum class MqttState { Off, Connected, NotConnected };
    MqttState Mqtt() const;
    // Since the core was made: the server's uptime.
    qint64 UptimeMs() const { return m_started.elapsed(); }

Q_SIGNALS:
    void LogAppended(const QByteArray &text);
    // Bytes the controller sent, as they came, whoever else gets them.
    void ControllerSent(const QByteArray &bytes);
    // A setup was applied whole, from whichever face: the window's caption follows its port.
    void SetupApplied();
    // The server password changed: whoever signed in with the old one must sign in again.
    void PasswordChanged();
    // The listener started by StartServer listens.
    void Listening();
    // The serial port opened or closed, or its device was lost or came back.
    void SerialChanged();
    // The listener could not start at the start-up: "cannot listen on [::]:8888: Address
    // already in use". Told before the error itself (ErrorRaised).
    void CannotListen(const QByteArray &line);
    // A serial port that did not open, said for a person to act on, beside the log's
    // "Unable to open port": "COM1 = /dev/ttyUSB0: Permission denied: the user needs the
    // dialout group".
    void PortNotOpened(const QByteArray &line);
    // The text of an error nobody above could catch; shown as an error box.
    void ErrorRaised(const QString &message);

private:
    // ServerEvents
    void Log(const QByteArray &text) override { AppendLog(text); }
    void ClientLine(TTcpSrvClient *client) override;
    // LoginPolicy
    const QByteArray &Welcome() const override { return m_settings.Welcome; }
    const QByteArray &Password() const override { return m_settings.Password; }
    // SerialEvents
    void SerialLog(const QByteArray &line) override { AppendLog(line); }
    void PortChanged() override;
    void OpenFailed(int number, const QString &device, const QByteArray &reason) override;

    void RunStartServer();
    // "Server Change port to " and the port as typed, then the close: what a setup that
    // moves the port tells the first client.
    void TellOfPortChange(TTcpSrvClient *client, const QByteArray &typedPort);
    QByteArray ListenAddress() const;

    ServerSettings m_settings;
    UniqueFd m_reserve = ReserveDescriptor();
    TcpServer *m_server;
    SerialLink *m_serial;
    MqttBridge *m_mqtt = nullptr;   // while [MQTT] names a broker
    std::optional<QByteArray> m_listenAddress;
    QByteArray m_receivedEntry;     // storage for the "Received" log entries
    QByteArray m_controllerLine;    // storage for the lines relayed to the controller
    QElapsedTimer m_started;
};
