#pragma once

#include "net/address_prefix.h"
#include "serial/line_settings.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <stdexcept>
#include <vector>

class TlsContext;

// What the server allows a client address, from section [LIMITS]; read, never saved.
// Addresses in Exempt (addresses or blocks such as 192.168.1.0/24) are spared the hold-off
// and the prompt bounds; the line and queue bounds apply to every client.
struct ServerLimits {
    qint64 Failures = 3;              // failed logins before an address is held off
    qint64 HoldOffSeconds = 30;       // the first hold-off, doubled with each further failure
    qint64 HoldOffMaxSeconds = 1800;  // the longest; also how long a count is remembered
    qint64 PromptPerAddress = 1;      // connections at the password prompt from one address
    qint64 PromptTotal = 64;          // ... and from all addresses together
    std::vector<AddressPrefix> Exempt = ParsePrefixes({"127.0.0.1", "::1"});
    qint64 LineMax = 1048576;         // bytes of one line after login, as edited, CR LF included
    qint64 QueueMax = 16777216;       // bytes queued for a client that does not read
    qint64 SerialQueueMax = 1048576;  // bytes of lines waiting for the controller, each counted whole
    // A connection idle this long is probed every KeepAliveInterval seconds and ends after
    // KeepAliveProbes unanswered probes (about 2 minutes); KEEPALIVE=0 (idle 0) turns it off.
    qint64 KeepAliveIdle = 60;
    qint64 KeepAliveInterval = 10;
    qint64 KeepAliveProbes = 6;
};

// How clients reach the server, from section [NETWORK]; read, never saved. Paths are
// absolute, a relative one taken from the folder of Config.INI; LoadSettings loads the
// TLS files they name into Tls.
struct ServerNetwork {
    QByteArray Bind;            // the address to listen on; empty: every local address, IPv6 and IPv4
    QString TlsCert;            // PEM certificate chain; with TlsKey set, every connection is TLS
    QString TlsKey;             // its PEM private key
    QString TlsClientCa;        // PEM bundle; when set, a client must show a certificate it signed
    bool Telnet = false;        // the telnet protocol around the clear-text byte stream
    std::shared_ptr<const TlsContext> Tls;   // with TlsCert: what every connection speaks
};

// The controller on an MQTT broker, from section [MQTT]; read, never saved. Off while
// Broker is empty. LoadSettings reads the broker's password from PasswordFile.
struct ServerMqtt {
    QByteArray Broker;          // host name or address; empty: MQTT off
    quint16 BrokerPort = 1883;
    QByteArray Topic = "ha-server";   // base of status, port, rx and tx
    QByteArray ClientId;        // default "ha-server-<host name>"
    QByteArray User;
    QString PasswordFile;       // a file holding the password on its first line
    QByteArray Password;        // that first line
    QString CaFile;             // when set, TLS to the broker, checked against this bundle
    QByteArray Discovery;       // a hub's discovery prefix (homeassistant); empty: not announced

    bool Enabled() const { return !Broker.isEmpty(); }
};

// The web console, from section [WEB]; read, never saved. Off while Port is 0.
struct ServerWeb {
    quint16 Port = 0;           // 0: nothing of the console runs
    QByteArray Bind;            // the address to listen on; empty in the file: [NETWORK] BIND
    QList<QByteArray> Hosts;    // names the page may be reached by beyond the machine's own
    qint64 FeedMax = 1048576;   // bytes of log and controller text kept for the pages

    bool Enabled() const { return Port != 0; }
};

// The server's settings as held in memory for the whole run. Texts are 8-bit.
struct ServerSettings {
    QString IniPath;              // full path of Config.INI
    QString IniTarget;            // the file IniPath named at load, every link followed
    QByteArray Welcome = "HA V0.9";
    QByteArray SmtpServer;
    QByteArray Password;          // in clear, in memory only
    bool PasswordStored = false;  // Config.INI held it (PWD), rather than the installation
    QByteArray MailKeyword;
    QByteArray MailTo;
    QByteArray Port = "8888";     // as text, not validated

    // Device path for COM1..COM16 (index 0 is COM1), from section [SERIAL]; never saved.
    QList<QString> SerialDevices;
    // The line of every port, from SPEED, FORMAT and FLOW in [SERIAL]; never saved.
    SerialLineSettings SerialLine;
    ServerLimits Limits;
    ServerNetwork Network;
    ServerMqtt Mqtt;
    ServerWeb Web;
};

constexpr int kSerialPortCount = 16;

// A failed write of Config.INI. The text is the operator's; the system's error number
// that made it fail is kept beside it (0 when the file could not hold a value).
class EIniFileException : public std::runtime_error
{
public:
    explicit EIniFileException(const std::string &message, int systemError = 0)
        : std::runtime_error(message), m_systemError(systemError) {}
    int SystemError() const { return m_systemError; }

private:
    int m_systemError;
};

// A setting the server cannot start with; the text names the section and the key.
class ESettingsError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Config.INI has no PWD key and the installation supplied no default password.
class EMissingPassword : public ESettingsError
{
public:
    using ESettingsError::ESettingsError;
};

// Path of Config.INI in the folder of the program file `programFile`.
QString IniPathBeside(const QString &programFile);

// Sets `settings.IniPath` to `iniPath` and fills every other field from that file, or with
// the defaults where the file, a section or a key is missing: each section is read by its
// table of keys, each value trimmed as it is read (PWD is not), then checked. A file that
// is there but cannot be read, or that is not a regular file, throws ESettingsError.
// `defaultPassword` stands in for a missing PWD key; when it is empty too, throws
// EMissingPassword and leaves the password empty. A value of [LIMITS] that is not a whole
// number in its range throws ESettingsError naming its key, as does an EXEMPT entry that is
// no address or block, a [NETWORK] with only one of TLS_CERT and TLS_KEY, TLS_CLIENT_CA
// without them, or a TELNET other than 0 or 1; and an [MQTT] BROKER whose port is no port,
// a TOPIC or DISCOVERY with a wildcard, or PASSWORD_FILE without USER; a [WEB] PORT that is
// no port from 1 to 65535; and a [SERIAL] SPEED
// that is no whole number from 50 to 4000000, a FORMAT other than data bits 5 to 8, parity
// N, E, O, M or S and stop bits 1 or 2 (8N1), or a FLOW other than none, rtscts or xonxoff.
// Reads no other file.
void ReadSettings(ServerSettings &settings, const QString &iniPath, const QByteArray &defaultPassword);
// ReadSettings, then the files the settings name: the TLS certificate, key and client CA
// bundle (loaded into Network.Tls), the broker's password file and CA bundle. One that
// cannot be used throws ESettingsError naming its key. What the server starts with.
void LoadSettings(ServerSettings &settings, const QString &iniPath,
                  const QByteArray &defaultPassword);

// What a save does on meeting a value the file cannot hold.
enum class SaveMode {
    UpToTheFailingKey,      // the keys before it are written, as the close's save does
    WholeOrNothing,         // every key is checked first, and nothing is written
};

// Writes the six keys to `settings.IniPath` in one atomic replacement of the file, so a
// crash leaves the old or the new file. The first key whose value the file cannot hold
// (for PWD: cannot give back exactly) ends the save: it and the keys after it are not
// written, the keys before it are as `mode` says, and EIniFileException("Unable to write
// to <path>") is thrown. A file that cannot be written at all is left untouched, with the
// same error. The file holds a password: others may not read it afterwards.
void SaveSettings(const ServerSettings &settings, SaveMode mode = SaveMode::UpToTheFailingKey);
