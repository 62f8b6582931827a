#include "settings/server_settings.h"

#include "serial/default_device.h"

#include "settings/atomic_file.h"
#include "settings/password_form.h"
#include "settings/profile_document.h"
#include "net/socket_calls.h"
#include "net/tls_context.h"
#include "platform/setting_file.h"
#include "platform/text_trim.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

const QByteArray kServer = QByteArrayLiteral("SERVER");
const QByteArray kSmtp = QByteArrayLiteral("SMTP");

// Where a value came from, for the paths it names and the errors it raises.
struct Origin {
    const QString &iniPath;
    const char *section;

    [[noreturn]] void Fail(const std::string &what) const
    {
        throw ESettingsError(iniPath.toStdString() + ": [" + section + "] " + what);
    }
    // A path from the settings file: absolute, a relative one taken from the file's folder.
    QString Path(const QByteArray &value) const
    {
        if (value.isEmpty())
            return QString();
        return QDir::cleanPath(QFileInfo(iniPath).absoluteDir().absoluteFilePath(QString::fromLocal8Bit(value)));
    }
};

// One key of a section: its name, whether its value is trimmed as it is read (a stored
// password is not), and how the value becomes part of the section's settings. A key
// missing from the file leaves the default; a parser that finds the value wrong raises
// the error, naming its key.
template <typename Section>
struct Key {
    const char *name;
    void (*parse)(Section &into, const QByteArray &value, const Origin &origin);
    bool trimmed = true;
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

// A [LIMITS] number: its key, its field and its range, as a parser of the table.
template <const char *name, qint64 ServerLimits::*field, qint64 low, qint64 high>
void LimitNumber(ServerLimits &into, const QByteArray &value, const Origin &origin)
{
    const std::optional<qint64> number = WholeNumber(value, low, high, 12);
    if (!number)
        origin.Fail(std::string(name) + "=" + value.toStdString() + " is not a whole number from "
                    + std::to_string(low) + " to " + std::to_string(high));
    into.*field = *number;
}

constexpr char kFailures[] = "FAILURES";
constexpr char kHoldOff[] = "HOLD_OFF";
constexpr char kHoldOffMax[] = "HOLD_OFF_MAX";
constexpr char kPromptPerAddress[] = "PROMPT_PER_ADDRESS";
constexpr char kPromptTotal[] = "PROMPT_TOTAL";
constexpr char kLineMax[] = "LINE_MAX";
constexpr char kQueueMax[] = "QUEUE_MAX";
constexpr char kSerialQueueMax[] = "SERIAL_QUEUE_MAX";

const Key<ServerSettings> kServerKeys[] = {
    {"WELCOME", [](ServerSettings &s, const QByteArray &v, const Origin &) { s.Welcome = v; }},
    {"PORT", [](ServerSettings &s, const QByteArray &v, const Origin &) { s.Port = v; }},
    {"PWD", [](ServerSettings &s, const QByteArray &v, const Origin &) {
         s.Password = Unscramble(v);
         s.PasswordStored = true;
     }, false},
};

const Key<ServerSettings> kSmtpKeys[] = {
    {"SERVER", [](ServerSettings &s, const QByteArray &v, const Origin &) { s.SmtpServer = v; }},
    {"MAILTO", [](ServerSettings &s, const QByteArray &v, const Origin &) { s.MailTo = v; }},
    {"KEYWORD", [](ServerSettings &s, const QByteArray &v, const Origin &) { s.MailKeyword = v; }},
};

// [SERIAL]: the device of each port, COM1 ... COM16; an empty value keeps the default.
constexpr const char *kComKeys[] = {"COM1", "COM2",  "COM3",  "COM4",  "COM5",  "COM6",  "COM7",  "COM8",
                                    "COM9", "COM10", "COM11", "COM12", "COM13", "COM14", "COM15", "COM16"};
static_assert(std::size(kComKeys) == size_t(kSerialPortCount));

// FORMAT: the data bits, the parity as a letter and the stop bits, as in 8N1, in any case.
void ParseLineFormat(SerialLineSettings &line, const QByteArray &format, const Origin &origin)
{
    static constexpr QByteArrayView kParities("NEOMS");     // in the order of SerialParity
    const QByteArray upper = format.toUpper();
    const qsizetype parity = upper.size() == 3 ? kParities.indexOf(upper[1]) : -1;
    if (parity < 0 || upper[0] < '5' || upper[0] > '8' || (upper[2] != '1' && upper[2] != '2'))
        origin.Fail("FORMAT=" + format.toStdString()
                    + " is not data bits 5 to 8, parity N, E, O, M or S and stop bits 1 or 2, as in 8N1");
    line.DataBits = upper[0] - '0';
    line.Parity = SerialParity(parity);
    line.StopBits = upper[2] - '0';
}

// [SERIAL]: the line of every port. As for COMn, an empty value keeps the default.
const Key<SerialLineSettings> kSerialLineKeys[] = {
    {"SPEED", [](SerialLineSettings &l, const QByteArray &v, const Origin &origin) {
         if (v.isEmpty())
             return;
         const std::optional<qint64> speed = WholeNumber(v, 50, 4000000, 7);
         if (!speed)
             origin.Fail("SPEED=" + v.toStdString() + " is not a whole number of bit/s from 50 to 4000000");
         l.Speed = qint32(*speed);
     }},
    {"FORMAT", [](SerialLineSettings &l, const QByteArray &v, const Origin &origin) {
         if (!v.isEmpty())
             ParseLineFormat(l, v, origin);
     }},
    {"FLOW", [](SerialLineSettings &l, const QByteArray &v, const Origin &origin) {
         const QByteArray flow = v.toLower();
         if (flow != "" && flow != "none" && flow != "rtscts" && flow != "xonxoff")
             origin.Fail("FLOW=" + v.toStdString() + " is not none, rtscts or xonxoff");
         l.Flow = flow == "rtscts" ? SerialFlow::RtsCts : flow == "xonxoff" ? SerialFlow::XonXoff : SerialFlow::None;
     }},
};

const Key<ServerLimits> kLimitKeys[] = {
    {kFailures, LimitNumber<kFailures, &ServerLimits::Failures, 1, 1000>},
    {kHoldOff, LimitNumber<kHoldOff, &ServerLimits::HoldOffSeconds, 1, 86400>},
    {kHoldOffMax, LimitNumber<kHoldOffMax, &ServerLimits::HoldOffMaxSeconds, 1, 604800>},
    {kPromptPerAddress, LimitNumber<kPromptPerAddress, &ServerLimits::PromptPerAddress, 1, 10000>},
    {kPromptTotal, LimitNumber<kPromptTotal, &ServerLimits::PromptTotal, 1, 100000>},
    {kLineMax, LimitNumber<kLineMax, &ServerLimits::LineMax, 1024, 1073741824>},
    {kQueueMax, LimitNumber<kQueueMax, &ServerLimits::QueueMax, 65536, 1073741824>},
    {kSerialQueueMax, LimitNumber<kSerialQueueMax, &ServerLimits::SerialQueueMax, 1024, 1073741824>},
    {"KEEPALIVE", [](ServerLimits &l, const QByteArray &v, const Origin &origin) {
         if (v == "0") {
             l.KeepAliveIdle = l.KeepAliveInterval = l.KeepAliveProbes = 0;
             return;
         }
         const QList<QByteArray> parts = v.split(',');
         const std::optional<qint64> idle = parts.size() == 3 ? WholeNumber(parts[0].trimmed(), 1, 86400, 5) : std::nullopt;
         const std::optional<qint64> interval = parts.size() == 3 ? WholeNumber(parts[1].trimmed(), 1, 3600, 4) : std::nullopt;
         const std::optional<qint64> probes = parts.size() == 3 ? WholeNumber(parts[2].trimmed(), 1, 100, 3) : std::nullopt;
         if (!idle || !interval || !probes)
             origin.Fail("KEEPALIVE=" + v.toStdString() + " is not 0 or IDLE,INTERVAL,PROBES: seconds idle from 1 to 86400,"
                         " seconds between probes from 1 to 3600, unanswered probes from 1 to 100");
         l.KeepAliveIdle = *idle;
         l.KeepAliveInterval = *interval;
         l.KeepAliveProbes = *probes;
     }},
    {"EXEMPT", [](ServerLimits &l, const QByteArray &v, const Origin &origin) {
         QByteArray bad;
         l.Exempt = ParsePrefixes(v.simplified().split(' '), &bad);
         if (!bad.isEmpty())
             origin.Fail("EXEMPT: " + bad.toStdString() + " is not an address or a block of addresses");
     }},
};

const Key<ServerNetwork> kNetworkKeys[] = {
    {"BIND", [](ServerNetwork &n, const QByteArray &v, const Origin &) { n.Bind = v; }},
    {"TLS_CERT", [](ServerNetwork &n, const QByteArray &v, const Origin &o) { n.TlsCert = o.Path(v); }},
    {"TLS_KEY", [](ServerNetwork &n, const QByteArray &v, const Origin &o) { n.TlsKey = o.Path(v); }},
    {"TLS_CLIENT_CA", [](ServerNetwork &n, const QByteArray &v, const Origin &o) { n.TlsClientCa = o.Path(v); }},
    {"TELNET", [](ServerNetwork &n, const QByteArray &v, const Origin &origin) {
         if (v != "" && v != "0" && v != "1")
             origin.Fail("TELNET=" + v.toStdString() + " is not 0 or 1");
         n.Telnet = v == "1";
     }},
};

// host, host:port, an IPv6 address, or [IPv6 address]:port
void ParseBroker(ServerMqtt &mqtt, const QByteArray &broker, const Origin &origin)
{
    QByteArray host = broker;
    std::optional<QByteArray> port;
    if (broker.startsWith('[')) {
        const qsizetype close = broker.indexOf(']');
        const QByteArray rest = close > 0 ? broker.mid(close + 1) : QByteArray();
        host = close > 0 ? broker.mid(1, close - 1) : QByteArray();
        if (host.isEmpty() || (!rest.isEmpty() && !rest.startsWith(':')))
            origin.Fail("BROKER=" + broker.toStdString() + " is not host[:port]");
        if (!rest.isEmpty())
            port = rest.mid(1);
    } else if (broker.count(':') == 1) {
        host = broker.left(broker.indexOf(':'));
        port = broker.mid(broker.indexOf(':') + 1);
    }
    if (port) {
        const std::optional<qint64> number = WholeNumber(*port, 1, 65535, 5);
        if (!number)
            origin.Fail("BROKER=" + broker.toStdString() + ": the port is not a number from 1 to 65535");
        mqtt.BrokerPort = quint16(*number);
    }
    if (!broker.isEmpty() && host.isEmpty())
        origin.Fail("BROKER=" + broker.toStdString() + " is not host[:port]");
    mqtt.Broker = host;
}

// A topic of ours, which the server publishes to, may not hold what only a filter may.
bool HoldsWildcard(const QByteArray &topic)
{
    return topic.contains('+') || topic.contains('#') || topic.contains('\0');
}

const Key<ServerMqtt> kMqttKeys[] = {
    {"BROKER", ParseBroker},
    {"TOPIC", [](ServerMqtt &m, const QByteArray &v, const Origin &origin) {
         if (!v.isEmpty())
             m.Topic = v;
         if (HoldsWildcard(m.Topic))
             origin.Fail("TOPIC=" + m.Topic.toStdString() + " holds a wildcard");
     }},
    {"CLIENT_ID", [](ServerMqtt &m, const QByteArray &v, const Origin &) { m.ClientId = v; }},
    {"USER", [](ServerMqtt &m, const QByteArray &v, const Origin &) { m.User = v; }},
    {"PASSWORD_FILE", [](ServerMqtt &m, const QByteArray &v, const Origin &o) { m.PasswordFile = o.Path(v); }},
    {"CA_FILE", [](ServerMqtt &m, const QByteArray &v, const Origin &o) { m.CaFile = o.Path(v); }},
    {"DISCOVERY", [](ServerMqtt &m, const QByteArray &v, const Origin &origin) {
         if (HoldsWildcard(v))
             origin.Fail("DISCOVERY=" + v.toStdString() + " holds a wildcard");
         m.Discovery = v;
     }},
};

const Key<ServerWeb> kWebKeys[] = {
    {"PORT", [](ServerWeb &w, const QByteArray &v, const Origin &origin) {
         if (v.isEmpty())
             return;
         const std::optional<qint64> number = WholeNumber(v, 1, 65535, 5);
         if (!number)
             origin.Fail("PORT=" + v.toStdString() + " is not a port from 1 to 65535");
         w.Port = quint16(*number);
     }},
    // Checked here, unlike [NETWORK]'s: a console that cannot listen stops the start, and
    // a value that names no address is a setting to mend, not a port someone holds.
    {"FEED_MAX", [](ServerWeb &w, const QByteArray &v, const Origin &origin) {
         const std::optional<qint64> number = WholeNumber(v, 65536, 1073741824, 10);
         if (!number)
             origin.Fail("FEED_MAX=" + v.toStdString() + " is not a whole number from 65536 to 1073741824");
         w.FeedMax = *number;
     }},
    {"HOSTS", [](ServerWeb &w, const QByteArray &v, const Origin &) {
         for (const QByteArray &name : v.simplified().split(' ')) {
             if (!name.isEmpty())
                 w.Hosts << name.toLower();
         }
     }},
    {"BIND", [](ServerWeb &w, const QByteArray &v, const Origin &origin) {
         if (!net::IsListenAddress(v))
             origin.Fail("BIND=" + v.toStdString() + " is not an IPv4 or IPv6 address");
         w.Bind = v;
     }},
};

// The keys of every section, each bound to where its value goes, read in one pass over
// the file however large it is.
class SectionReader
{
public:
    explicit SectionReader(const QString &iniPath) : m_iniPath(iniPath) {}

    template <typename Section, size_t N>
    void Add(const char *section, const Key<Section> (&keys)[N], Section &into)
    {
        for (const Key<Section> &key : keys)
            Add(section, key, into);
    }
    template <typename Section>
    void Add(const char *section, const Key<Section> &key, Section &into)
    {
        m_names.push_back({section, key.name});
        m_apply.push_back([this, section, key, &into](const QByteArray &value) {
            key.parse(into, key.trimmed ? TrimControl(value) : value, Origin{m_iniPath, section});
        });
    }

    // Hands each key found in `doc` to its parser, in the order they were added.
    void Read(const ProfileDocument &doc)
    {
        const std::vector<std::optional<QByteArray>> values = doc.ReadEach(m_names);
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i])
                m_apply[i](*values[i]);
        }
    }

private:
    const QString &m_iniPath;
    std::vector<ProfileDocument::Name> m_names;
    std::vector<std::function<void(const QByteArray &value)>> m_apply;
};

// The checks that join keys of a section, once each has been read.
void CheckTogether(const ServerSettings &settings, const QString &iniPath)
{
    const ServerLimits &limits = settings.Limits;
    if (limits.HoldOffMaxSeconds < limits.HoldOffSeconds)
        Origin{iniPath, "LIMITS"}.Fail("HOLD_OFF_MAX=" + std::to_string(limits.HoldOffMaxSeconds)
                                       + " is shorter than HOLD_OFF=" + std::to_string(limits.HoldOffSeconds));
    const ServerNetwork &network = settings.Network;
    if (network.TlsCert.isEmpty() != network.TlsKey.isEmpty())
        Origin{iniPath, "NETWORK"}.Fail("TLS_CERT and TLS_KEY must be set together");
    if (!network.TlsClientCa.isEmpty() && network.TlsCert.isEmpty())
        Origin{iniPath, "NETWORK"}.Fail("TLS_CLIENT_CA needs TLS_CERT and TLS_KEY");
    if (!settings.Mqtt.PasswordFile.isEmpty() && settings.Mqtt.User.isEmpty())
        Origin{iniPath, "MQTT"}.Fail("PASSWORD_FILE needs USER");
}

// The most bytes a file a setting names may hold (a PEM bundle of every authority fits).
constexpr qint64 kMostSettingFileBytes = 16 * 1024 * 1024;

// The first line of the broker's password file, without its line end: a file written by
// `echo` works as one without.
QByteArray ReadBrokerPassword(const ServerMqtt &mqtt, const Origin &origin)
{
    const SettingFile file = ReadSettingFile(mqtt.PasswordFile, kMostSettingFileBytes);
    if (!file.bytes)
        origin.Fail("PASSWORD_FILE=" + mqtt.PasswordFile.toStdString() + ": cannot read it: " + file.error);
    const qsizetype end = file.bytes->indexOf('\n');
    QByteArray password = end < 0 ? *file.bytes : file.bytes->first(end);
    while (password.endsWith('\n') || password.endsWith('\r'))
        password.chop(1);
    return password;
}

} // namespace

QString IniPathBeside(const QString &programFile)
{
    return QDir(QFileInfo(programFile).absolutePath()).filePath(QStringLiteral("Config.INI"));
}

void ReadSettings(ServerSettings &settings, const QString &iniPath, const QByteArray &defaultPassword)
{
    const FileContent file = ReadFileIfThere(iniPath);
    if (!file.status.ok())
        throw ESettingsError(iniPath.toStdString() + ": cannot read it: "
                             + (file.notRegular ? "not a regular file" : SysStatus::Describe(file.status.Error())));

    settings = ServerSettings();
    settings.IniPath = iniPath;
    settings.Password = defaultPassword;
    for (int n = 1; n <= kSerialPortCount; ++n)
        settings.SerialDevices.append(DefaultDevicePath(n));

    SectionReader reader(iniPath);
    reader.Add("SERVER", kServerKeys, settings);
    reader.Add("SMTP", kSmtpKeys, settings);
    for (int n = 1; n <= kSerialPortCount; ++n) {
        const Key<QString> com{kComKeys[n - 1], [](QString &device, const QByteArray &v, const Origin &) {
                                   if (!v.isEmpty())
                                       device = QString::fromLocal8Bit(v);
                               }};
        reader.Add("SERIAL", com, settings.SerialDevices[n - 1]);
    }
    reader.Add("SERIAL", kSerialLineKeys, settings.SerialLine);
    reader.Add("LIMITS", kLimitKeys, settings.Limits);
    reader.Add("NETWORK", kNetworkKeys, settings.Network);
    reader.Add("MQTT", kMqttKeys, settings.Mqtt);
    reader.Add("WEB", kWebKeys, settings.Web);
    reader.Read(ProfileDocument(file.bytes.value_or(QByteArray())));

    if (settings.Mqtt.ClientId.isEmpty())
        settings.Mqtt.ClientId = "ha-server-" + QSysInfo::machineHostName().toUtf8();
    if (settings.Web.Bind.isEmpty())
        settings.Web.Bind = settings.Network.Bind;
    CheckTogether(settings, iniPath);
    if (!settings.PasswordStored && defaultPassword.isEmpty()) {
        settings.Password.clear();
        throw EMissingPassword(
            "No server password: " + iniPath.toStdString()
            + " has no PWD key in [SERVER] and HA_DEFAULT_PASSWORD is not set");
    }
}

void LoadSettings(ServerSettings &settings, const QString &iniPath, const QByteArray &defaultPassword)
{
    // It holds the password and says which files to load: nobody but its owner (and root)
    // may change it, or swap it for a link to a file of theirs that the save would fill.
    if (const std::string why = OthersMayChange(iniPath); !why.empty())
        throw ESettingsError(iniPath.toStdString() + ": " + why + ": only its owner and root may change it");
    ReadSettings(settings, iniPath, defaultPassword);
    settings.IniTarget = SettingsFileTarget(iniPath);
    ServerNetwork &network = settings.Network;
    if (!network.TlsCert.isEmpty()) {
        try {
            network.Tls = TlsContext::Load(network.TlsCert, network.TlsKey, network.TlsClientCa);
        } catch (const ETlsSetupError &error) {
            Origin{iniPath, "NETWORK"}.Fail(error.what());
        }
    }
    ServerMqtt &mqtt = settings.Mqtt;
    const Origin mqttOrigin{iniPath, "MQTT"};
    if (!mqtt.PasswordFile.isEmpty())
        mqtt.Password = ReadBrokerPassword(mqtt, mqttOrigin);
    if (!mqtt.CaFile.isEmpty()) {
        // The library reads it itself, later: what would hang or fill it is refused here.
        const SettingFile ca = ReadSettingFile(mqtt.CaFile, kMostSettingFileBytes);
        if (!ca.bytes)
            mqttOrigin.Fail("CA_FILE=" + mqtt.CaFile.toStdString() + ": cannot read it: " + ca.error);
    }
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

    // The file read at start is the one replaced: a link put in its place since would lead
    // the password into a file of someone else's choosing.
    if (!settings.IniTarget.isEmpty() && SettingsFileTarget(settings.IniPath) != settings.IniTarget)
        throw EIniFileException("Unable to write to " + settings.IniPath.toStdString(), 0);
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
