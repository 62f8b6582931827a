#include "settings/server_settings.h"

#include "settings/atomic_file.h"
#include "settings/password_form.h"
#include "settings/profile_document.h"
#include "platform/text_trim.h"

#include <QDir>
#include <QFileInfo>
#include <QSysInfo>

#include <cstring>
#include <iterator>
#include <string>

namespace {

const QByteArray kServer = QByteArrayLiteral("SERVER");
const QByteArray kSmtp = QByteArrayLiteral("SMTP");
const QByteArray kSerial = QByteArrayLiteral("SERIAL");
const QByteArray kLimits = QByteArrayLiteral("LIMITS");
const QByteArray kNetwork = QByteArrayLiteral("NETWORK");
const char *const kNetworkKeys[] = {"BIND", "TLS_CERT", "TLS_KEY", "TLS_CLIENT_CA", "TELNET"};
const QByteArray kMqtt = QByteArrayLiteral("MQTT");
const char *const kMqttKeys[] = {"BROKER", "TOPIC", "CLIENT_ID", "USER", "PASSWORD_FILE", "CA_FILE"};

// The whole numbers [LIMITS] takes, with their ranges.
struct NumberKey {
    const char *key;
    qint64 ServerLimits::*field;
    qint64 low;
    qint64 high;
};
constexpr NumberKey kLimitNumbers[] = {
    {"FAILURES", &ServerLimits::Failures, 1, 1000},
    {"HOLD_OFF", &ServerLimits::HoldOffSeconds, 1, 86400},
    {"HOLD_OFF_MAX", &ServerLimits::HoldOffMaxSeconds, 1, 604800},
    {"PROMPT_PER_ADDRESS", &ServerLimits::PromptPerAddress, 1, 10000},
    {"PROMPT_TOTAL", &ServerLimits::PromptTotal, 1, 100000},
    {"LINE_MAX", &ServerLimits::LineMax, 1024, 1073741824},
    {"QUEUE_MAX", &ServerLimits::QueueMax, 65536, 1073741824},
    {"SERIAL_QUEUE_MAX", &ServerLimits::SerialQueueMax, 1024, 1073741824},
};

// `text` as a whole number from `low` to `high`: at most `maxDigits` digits, no sign, no
// blanks.
std::optional<qint64> WholeNumber(const QByteArray &text, qint64 low, qint64 high, qsizetype maxDigits)
{
    bool ok = !text.isEmpty() && text.size() <= maxDigits;
    for (char c : text)
        ok = ok && c >= '0' && c <= '9';
    const qint64 value = ok ? text.toLongLong() : -1;
    return value >= low && value <= high ? std::optional<qint64>(value) : std::nullopt;
}

qint64 LimitNumber(const QString &iniPath, const NumberKey &key, const QByteArray &text)
{
    const std::optional<qint64> value = WholeNumber(text, key.low, key.high, 12);
    if (!value)
        throw ESettingsError(iniPath.toStdString() + ": [LIMITS] " + key.key + "=" + text.toStdString()
                             + " is not a whole number from " + std::to_string(key.low) + " to "
                             + std::to_string(key.high));
    return *value;
}

// Reads [LIMITS]; a key that is missing keeps its default.
ServerLimits ReadLimits(const QString &iniPath, const std::vector<std::optional<QByteArray>> &values,
                        size_t first)
{
    ServerLimits limits;
    for (size_t i = 0; i < std::size(kLimitNumbers); ++i) {
        if (const std::optional<QByteArray> &value = values[first + i])
            limits.*kLimitNumbers[i].field = LimitNumber(iniPath, kLimitNumbers[i], TrimControl(*value));
    }
    if (limits.HoldOffMaxSeconds < limits.HoldOffSeconds)
        throw ESettingsError(iniPath.toStdString() + ": [LIMITS] HOLD_OFF_MAX="
                             + std::to_string(limits.HoldOffMaxSeconds) + " is shorter than HOLD_OFF="
                             + std::to_string(limits.HoldOffSeconds));
    if (const std::optional<QByteArray> &exempt = values[first + std::size(kLimitNumbers)]) {
        limits.Exempt.clear();
        for (const QByteArray &entry : exempt->simplified().split(' ')) {
            if (!entry.isEmpty())
                limits.Exempt.append(entry);
        }
    }
    return limits;
}

// A path from the settings file: absolute, a relative one taken from the file's folder.
QString PathSetting(const QString &iniPath, const QByteArray &value)
{
    if (value.isEmpty())
        return QString();
    return QDir::cleanPath(QFileInfo(iniPath).absoluteDir().absoluteFilePath(QString::fromLocal8Bit(value)));
}

// Reads [MQTT]: `values` holds its keys in the order of kMqttKeys.
ServerMqtt ReadMqtt(const QString &iniPath, const std::optional<QByteArray> *values)
{
    const auto text = [&](int index) { return TrimControl(values[index].value_or(QByteArray())); };
    const auto fail = [&](const std::string &what) {
        throw ESettingsError(iniPath.toStdString() + ": [MQTT] " + what);
    };

    ServerMqtt mqtt;
    const QByteArray broker = text(0);
    // host, host:port, an IPv6 address, or [IPv6 address]:port
    QByteArray host = broker;
    std::optional<QByteArray> port;
    if (broker.startsWith('[')) {
        const qsizetype close = broker.indexOf(']');
        const QByteArray rest = close > 0 ? broker.mid(close + 1) : QByteArray();
        host = close > 0 ? broker.mid(1, close - 1) : QByteArray();
        if (host.isEmpty() || (!rest.isEmpty() && !rest.startsWith(':')))
            fail("BROKER=" + broker.toStdString() + " is not host[:port]");
        if (!rest.isEmpty())
            port = rest.mid(1);
    } else if (broker.count(':') == 1) {
        host = broker.left(broker.indexOf(':'));
        port = broker.mid(broker.indexOf(':') + 1);
    }
    if (port) {
        const std::optional<qint64> number = WholeNumber(*port, 1, 65535, 5);
        if (!number)
            fail("BROKER=" + broker.toStdString() + ": the port is not a number from 1 to 65535");
        mqtt.BrokerPort = quint16(*number);
    }
    if (!broker.isEmpty() && host.isEmpty())
        fail("BROKER=" + broker.toStdString() + " is not host[:port]");
    mqtt.Broker = host;
    if (!text(1).isEmpty())
        mqtt.Topic = text(1);
    if (mqtt.Topic.contains('+') || mqtt.Topic.contains('#') || mqtt.Topic.contains('\0'))
        fail("TOPIC=" + mqtt.Topic.toStdString() + " holds a wildcard");
    mqtt.ClientId = text(2);
    if (mqtt.ClientId.isEmpty())
        mqtt.ClientId = "ha-server-" + QSysInfo::machineHostName().toUtf8();
    mqtt.User = text(3);
    mqtt.PasswordFile = PathSetting(iniPath, text(4));
    mqtt.CaFile = PathSetting(iniPath, text(5));
    if (!mqtt.PasswordFile.isEmpty() && mqtt.User.isEmpty())
        fail("PASSWORD_FILE needs USER");
    return mqtt;
}

// Reads [NETWORK]: `values` holds its keys in the order of kNetworkKeys.
ServerNetwork ReadNetwork(const QString &iniPath, const std::optional<QByteArray> *values)
{
    const auto text = [&](int index) { return TrimControl(values[index].value_or(QByteArray())); };
    const auto path = [&](int index) { return PathSetting(iniPath, text(index)); };
    const auto fail = [&](const std::string &what) {
        throw ESettingsError(iniPath.toStdString() + ": [NETWORK] " + what);
    };

    ServerNetwork network;
    network.Bind = text(0);
    network.TlsCert = path(1);
    network.TlsKey = path(2);
    network.TlsClientCa = path(3);
    if (network.TlsCert.isEmpty() != network.TlsKey.isEmpty())
        fail("TLS_CERT and TLS_KEY must be set together");
    if (!network.TlsClientCa.isEmpty() && network.TlsCert.isEmpty())
        fail("TLS_CLIENT_CA needs TLS_CERT and TLS_KEY");
    const QByteArray telnet = text(4);
    if (telnet != "" && telnet != "0" && telnet != "1")
        fail("TELNET=" + telnet.toStdString() + " is not 0 or 1");
    network.Telnet = telnet == "1";
    return network;
}

} // namespace

QString IniPathBeside(const QString &programFile)
{
    return QDir(QFileInfo(programFile).absolutePath()).filePath(QStringLiteral("Config.INI"));
}

QString DefaultSerialDevice(int comNumber)
{
#ifdef Q_OS_WIN
    return QStringLiteral("COM%1").arg(comNumber);
#else
    return QStringLiteral("/dev/ttyS%1").arg(comNumber - 1);
#endif
}

void LoadSettings(ServerSettings &settings, const QString &iniPath,
                  const QByteArray &defaultPassword)
{
    settings.IniPath = iniPath;
    const FileContent file = ReadFileIfThere(iniPath);
    if (!file.status.ok())
        throw ESettingsError(iniPath.toStdString() + ": cannot read it: "
                             + (file.notRegular ? "not a regular file" : std::strerror(file.status.Error())));
    const ProfileDocument doc(file.bytes.value_or(QByteArray()));

    // Every key in one pass over the file, however large it is.
    std::vector<QByteArray> comKeys;
    for (int n = 1; n <= kSerialPortCount; ++n)
        comKeys.push_back("COM" + QByteArray::number(n));
    std::vector<ProfileDocument::Name> names = {
        {kServer, "WELCOME"}, {kServer, "PORT"},   {kServer, "PWD"},
        {kSmtp, "SERVER"},    {kSmtp, "MAILTO"},   {kSmtp, "KEYWORD"},
    };
    for (const QByteArray &key : comKeys)
        names.push_back({kSerial, key});
    const size_t firstLimit = names.size();
    for (const NumberKey &key : kLimitNumbers)
        names.push_back({kLimits, key.key});
    names.push_back({kLimits, "EXEMPT"});
    const size_t firstNetwork = names.size();
    for (const char *key : kNetworkKeys)
        names.push_back({kNetwork, key});
    const size_t firstMqtt = names.size();
    for (const char *key : kMqttKeys)
        names.push_back({kMqtt, key});
    const std::vector<std::optional<QByteArray>> values = doc.ReadEach(names);
    const auto trimmed = [&](size_t index, const QByteArray &fallback) {
        return TrimControl(values[index].value_or(fallback));
    };

    settings.Welcome = trimmed(0, "HA V0.9");
    settings.Port = trimmed(1, "8888");
    const std::optional<QByteArray> &stored = values[2];
    settings.Password = stored ? Unscramble(*stored) : defaultPassword;
    settings.SmtpServer = trimmed(3, {});
    settings.MailTo = trimmed(4, {});
    settings.MailKeyword = trimmed(5, {});

    settings.SerialDevices.clear();
    for (int n = 1; n <= kSerialPortCount; ++n) {
        const QByteArray path = trimmed(size_t(5 + n), {});
        settings.SerialDevices.append(path.isEmpty() ? DefaultSerialDevice(n)
                                                     : QString::fromLocal8Bit(path));
    }

    settings.Limits = ReadLimits(iniPath, values, firstLimit);
    settings.Network = ReadNetwork(iniPath, &values[firstNetwork]);
    settings.Mqtt = ReadMqtt(iniPath, &values[firstMqtt]);

    if (!stored && defaultPassword.isEmpty())
        throw EMissingPassword(
            "No server password: " + iniPath.toStdString()
            + " has no PWD key in [SERVER] and HA_DEFAULT_PASSWORD is not set");
}

void SaveSettings(const ServerSettings &settings, SaveMode mode)
{
    const struct {
        const QByteArray &section;
        const char *key;
        QByteArray value;
        bool mustReadBack;          // a password that would come back changed locks people out
    } keys[] = {
        {kServer, "WELCOME", settings.Welcome, false},
        {kServer, "PORT", settings.Port, false},
        {kServer, "PWD", Scramble(settings.Password), true},
        {kSmtp, "SERVER", settings.SmtpServer, false},
        {kSmtp, "MAILTO", settings.MailTo, false},
        {kSmtp, "KEYWORD", settings.MailKeyword, false},
    };

    // The other sections come from the file as it is now; one that cannot be read is not
    // replaced by the six keys alone.
    const FileContent file = ReadFileIfThere(settings.IniPath);
    if (!file.status.ok())
        throw EIniFileException("Unable to write to " + settings.IniPath.toStdString(), file.status.Error());
    ProfileDocument doc(file.bytes.value_or(QByteArray()));
    bool complete = true;
    int written = 0;
    for (const auto &k : keys) {
        if ((k.mustReadBack && !ProfileDocument::IsRoundTripValue(k.value))
            || !doc.Write(k.section, k.key, k.value)) {
            complete = false;
            break;
        }
        ++written;
    }
    if (!complete && mode == SaveMode::WholeOrNothing)
        written = 0;
    const SysStatus committed = written == 0 ? SysStatus()
                                             : ReplaceFileAtomically(settings.IniPath, doc.Bytes());
    if (!complete || !committed.ok())
        throw EIniFileException("Unable to write to " + settings.IniPath.toStdString(),
                                committed.Error());
}
