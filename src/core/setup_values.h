#pragma once

#include <QByteArray>

// The six texts the setup dialog shows and gives back, as 8-bit texts. The port is the
// listener's current port text when shown, and whatever the operator typed when read back.
struct SetupValues {
    QByteArray Welcome;
    QByteArray Port;
    QByteArray Password;
    QByteArray SmtpServer;
    QByteArray MailKeyword;
    QByteArray MailTo;
};
