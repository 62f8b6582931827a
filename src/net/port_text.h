#pragma once

#include <QByteArray>
#include <QByteArrayView>

// The TCP port a port text names: its leading decimal digits when it begins with one
// (whatever follows is ignored), otherwise the TCP service of that name. The text is
// taken as given: the listener trims its port text. Throws ESocketException naming the
// failing step: "listen: port not assigned" for an empty text, and errors for an
// unknown service or a number beyond 65535.
quint16 ResolvePortText(QByteArrayView portText);
