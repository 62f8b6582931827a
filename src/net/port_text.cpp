#include "net/port_text.h"

#include "net/socket_calls.h"
#include "net/socket_exception.h"

quint16 ResolvePortText(QByteArrayView portText)
{
    const QByteArray text = portText.toByteArray();
    if (text.isEmpty())
        throw ESocketException("listen: port not assigned");

    if (text[0] >= '0' && text[0] <= '9') {
        quint32 number = 0;
        for (char c : text) {
            if (c < '0' || c > '9')
                break;
            number = number * 10 + quint32(c - '0');
            if (number > 65535)
                throw ESocketException("listen: port number out of range: " + text.toStdString());
        }
        return quint16(number);
    }

    const std::optional<quint16> service = net::LookUpTcpService(text);
    if (!service)
        throw ESocketException("listen: unknown TCP service: " + text.toStdString());
    return *service;
}
