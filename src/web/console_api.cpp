/*
 * Implements the web console's operations as functions over the core that build JSON replies.
 * StatusReply and SetupReply only read. The three form handlers check every field before they
 * touch the core, answer 400 for bad input and 409 when the core or the controller refuses. Texts
 * pass through Latin-1 both ways, except the new password, which is taken as UTF-8. Every error
 * reply is an object with one "error" key.
 */
#include "web/console_api.h"

#include "core/console_commands.h"
#include "core/error_text.h"
#include "core/outside_line.h"
#include "core/server_core.h"
#include "serial/serial_link.h"
#include "sessions/tcp_server.h"
#include "sessions/tcp_srv_client.h"
#include "settings/password_form.h"
#include "settings/profile_document.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <exception>

namespace {

QString Text(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes);
}

ApiReply Json(const QJsonObject &object, int status = 200)
{
    // Compact output, with no spaces or line breaks.
    return {status, QJsonDocument(object).toJson(QJsonDocument::Compact)};
}

ApiReply Error(int status, const QString &message)
{
    return Json({{QStringLiteral("error"), message}}, status);
}

const char *SerialState(const SerialLink &serial)
{
    if (!serial.IsPortOpen())
        return "closed";
    // Lost is told apart only for a port that is open.
    return serial.IsPortLost() ? "lost" : "open";
}

const char *MqttState(ServerCore::MqttState state)
{
    switch (state) {
    case ServerCore::MqttState::Connected:
        return "connected";
    case ServerCore::MqttState::NotConnected:
        return "disconnected";
    case ServerCore::MqttState::Off:
        break;
    }
    // Off, and any value the switch does not list, come out as "off".
    return "off";
}

} // namespace

ApiReply StatusReply(const ServerCore &core)
{
    QJsonArray clients;
    // connectedSeconds truncates: 2999 ms gives 2.
    for (const TTcpSrvClient *client : core.Server()->Clients()) {
        clients.append(QJsonObject{
            {QStringLiteral("address"), Text(client->PeerAddr())},
            {QStringLiteral("loggedIn"), client->LoggedIn()},
            {QStringLiteral("connectedSeconds"), client->ConnectedMs() / 1000},
        });
    }
    const SerialLink &serial = *core.Serial();
    return Json({
        {QStringLiteral("version"), QStringLiteral(HA_VERSION)},
        {QStringLiteral("uptimeSeconds"), core.UptimeMs() / 1000},
        {QStringLiteral("port"), Text(core.ListenerPortText())},
        {QStringLiteral("listening"), core.Server()->IsListening() ? Text(core.ListeningLine()) : QString()},
        {QStringLiteral("serial"),
         QJsonObject{{QStringLiteral("state"), QLatin1String(SerialState(serial))},
                     {QStringLiteral("port"), QStringLiteral("COM%1").arg(serial.ComPort() + 1)}}},
        {QStringLiteral("clients"), clients},
        {QStringLiteral("mqtt"), QLatin1String(MqttState(core.Mqtt()))},
        {QStringLiteral("web"), QJsonObject{{QStringLiteral("tls"), bool(core.Settings().Network.Tls)}}},
    });
}

ApiReply SetupReply(const ServerCore &core)
{
    const SetupValues values = core.CurrentSetupValues();
    return Json({
        {QStringLiteral("welcome"), Text(values.Welcome)},
        {QStringLiteral("port"), Text(values.Port)},
        {QStringLiteral("smtpServer"), Text(values.SmtpServer)},
        {QStringLiteral("mailKeyword"), Text(values.MailKeyword)},
        {QStringLiteral("mailTo"), Text(values.MailTo)},
    });
}

ApiReply ApplySetupForm(ServerCore &core, const FormFields &form)
{
    // All six fields must be sent, the password too, though an empty password keeps the current
    // one.
    static const QByteArray kFields[] = {"welcome", "port", "password", "smtpServer", "mailKeyword", "mailTo"};
    // Every field is checked before anything is applied, so a refused form changes nothing.
    for (const QByteArray &field : kFields) {
        if (!form.contains(field))
            return Error(400, QStringLiteral("The setup lacks its ") + QString::fromLatin1(field));
    }
    // The dialog's boxes hold one line; a line end or a NUL inside a text would make every
    // later save of Config.INI fail.
    for (const QByteArray &field : kFields) {
        const QString &text = form[field];
        if (text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n')) || text.contains(QChar(0)))
            return Error(400, QStringLiteral("The %1 holds a line end or a NUL").arg(QString::fromLatin1(field)));
    }
    // toLatin1 turns a character outside Latin-1 into "?".
    const auto value = [&form](const char *field) { return form.value(field).toLatin1(); };
    // The password as the bytes typed (UTF-8), as a client's terminal and the sign-in send it.
    SetupValues edited{value("welcome"),    value("port"),        form.value("password").toUtf8(),
                       value("smtpServer"), value("mailKeyword"), value("mailTo")};
    // The page never gets the password, since SetupReply leaves it out, so an empty one means keep
    // it; any other password goes to PasswordRefusal, and a non-empty text from it refuses the
    // form.
    if (edited.Password.isEmpty())
        edited.Password = core.Settings().Password;
    else if (const QByteArray why = PasswordRefusal(edited.Password); !why.isEmpty())
        return Error(400, QStringLiteral("Not set: ") + QString::fromLatin1(why));
    // What the file cannot hold would be taken now and lost at the save.
    for (const QByteArray *text : {&edited.Welcome, &edited.Port, &edited.SmtpServer, &edited.MailKeyword, &edited.MailTo}) {
        // Latin-1 gives one byte per character, so the size here is the character count.
        if (text->size() > ProfileDocument::kMaxValueLength)
            return Error(400, QStringLiteral("Not set: a value longer than the %1 characters the settings file holds")
                                  .arg(ProfileDocument::kMaxValueLength));
    }
    try {
        // An error from applying the setup becomes a 409 carrying the error box's text.
        core.ApplySetupWhole(edited);
    } catch (const std::exception &error) {
        return Error(409, ErrorBoxText(QString::fromLocal8Bit(error.what())));
    }
    // The reply carries the port text the core reports after the apply.
    return Json({{QStringLiteral("port"), Text(core.ListenerPortText())}});
}

ApiReply ControllerLineForm(ServerCore &core, const FormFields &form)
{
    // Only a missing field is refused here; an empty line is left to OutsideLineRefusal.
    if (!form.contains("line"))
        return Error(400, QStringLiteral("No line was sent"));
    const QByteArray line = form.value("line").toLatin1();
    // The length limit is LineMax from the current settings.
    if (const QByteArray refusal = OutsideLineRefusal(line, core.Settings().Limits.LineMax); !refusal.isEmpty())
        return Error(400, QStringLiteral("Not sent: ") + QString::fromLatin1(refusal));
    switch (SendConsoleLine(core, line)) {
    case ConsoleLineResult::Sent:
        return Json({});
    case ConsoleLineResult::PortClosed:
        return Error(409, QStringLiteral("The serial port is closed"));
    case ConsoleLineResult::NotTaken:
        break;
    }
    // NotTaken, and any result the switch does not list, end here.
    return Error(409, QStringLiteral("The controller takes nothing: the line was dropped"));
}

ApiReply PortCommandForm(ServerCore &core, const FormFields &form)
{
    // A missing command reads as empty and is refused; the match is exact, so "COM1" is refused
    // too.
    const QByteArray word = form.value("command").toLatin1();
    if (word != "close" && word != "com1" && word != "com2")
        return Error(400, QStringLiteral("The port commands are close, com1 and com2"));
    return Json({{QStringLiteral("reply"), Text(RunConsolePortCommand(core, word))}});
}
