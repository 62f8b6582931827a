#pragma once

#include <QByteArray>
#include <QHash>

class ServerCore;

// The web console's operations on the server, each run on the core's thread and answered
// as JSON. Texts cross as the window shows them: the server's 8-bit texts read as Latin-1,
// the page's texts (UTF-8 in the request) written back as Latin-1.
struct ApiReply {
    int status = 200;
    QByteArray body;     // a JSON object
};

// The form fields of a request, decoded.
using FormFields = QHash<QByteArray, QString>;

// The listener, the serial port, each client, the broker, the version and the uptime.
ApiReply StatusReply(const ServerCore &core);
// The setup dialog's texts but the password, which never leaves the server.
ApiReply SetupReply(const ServerCore &core);
// Applies the six texts as the setup dialog does; an empty password keeps the one there is.
ApiReply ApplySetupForm(ServerCore &core, const FormFields &form);
// One line for the controller.
ApiReply ControllerLineForm(ServerCore &core, const FormFields &form);
// One of the port commands: close, com1, com2.
ApiReply PortCommandForm(ServerCore &core, const FormFields &form);
