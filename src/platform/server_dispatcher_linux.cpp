#include "platform/server_dispatcher.h"

#include "platform/epoll_event_dispatcher.h"

std::unique_ptr<QAbstractEventDispatcher> CreateServerEventDispatcher()
{
    return EpollEventDispatcher::Create();
}
