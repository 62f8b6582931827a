#pragma once

#include <QByteArray>

// The words for errno as the MQTT library leaves it with MOSQ_ERR_ERRNO: a C library error
// number, or on Windows, where a socket failed, the Winsock error number it copies there.
QByteArray LibraryErrnoText(int error);
