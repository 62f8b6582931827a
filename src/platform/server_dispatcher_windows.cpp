#include "platform/server_dispatcher.h"

// Qt's own dispatcher on Windows watches sockets through the window messages Winsock posts,
// which costs nothing per idle socket; there is nothing faster to put in its place.
std::unique_ptr<QAbstractEventDispatcher> CreateServerEventDispatcher()
{
    return nullptr;
}
