#include "server_settings.h"

#include "atomic_file.h"
#include "password_form.h"
#include "profile_document.h"
#include "text_trim.h"

#include <QDir>
#include <QFileInfo>

namespace {

const QByteArray kServer = QByteArrayLiteral("SERVER");
const QByteArray kSmtp = QByteArrayLiteral("SMTP");
const QByteArray kSerial = QByteArrayLiteral("SERIAL");

QByteArray ReadTrimmed(const ProfileDocument &doc, const QByteArray &section, const char *key,
                       const QByteArray &fallback)
{
    return TrimControl(doc.Read(section, key).value_or(fallback));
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
    const ProfileDocument doc(ReadWholeFile(iniPath).value_or(QByteArray()));

    settings.Welcome = ReadTrimmed(doc, kServer, "WELCOME", "HA V0.9");
    settings.Port = ReadTrimmed(doc, kServer, "PORT", "8888");
    const auto stored = doc.Read(kServer, "PWD");
    settings.Password = stored ? Unscramble(*stored) : defaultPassword;
    settings.SmtpServer = ReadTrimmed(doc, kSmtp, "SERVER", {});
    settings.MailTo = ReadTrimmed(doc, kSmtp, "MAILTO", {});
    settings.MailKeyword = ReadTrimmed(doc, kSmtp, "KEYWORD", {});

    settings.SerialDevices.clear();
    for (int n = 1; n <= kSerialPortCount; ++n) {
        const auto device = doc.Read(kSerial, "COM" + QByteArray::number(n));
        const QByteArray path = device ? TrimControl(*device) : QByteArray();
        settings.SerialDevices.append(path.isEmpty() ? DefaultSerialDevice(n)
                                                     : QString::fromLocal8Bit(path));
    }

    if (!stored && defaultPassword.isEmpty())
        throw EMissingPassword(
            "No server password: " + iniPath.toStdString()
            + " has no PWD key in [SERVER] and HA_DEFAULT_PASSWORD is not set");
}

void SaveSettings(const ServerSettings &settings)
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

    ProfileDocument doc(ReadWholeFile(settings.IniPath).value_or(QByteArray()));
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
    const SysStatus committed = written == 0 ? SysStatus()
                                             : ReplaceFileAtomically(settings.IniPath, doc.Bytes());
    if (!complete || !committed.ok())
        throw EIniFileException("Unable to write to " + settings.IniPath.toStdString(),
                                committed.Error());
}
