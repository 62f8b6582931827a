#pragma once

#include <QtGlobal>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Another program's listener on every local address at `port`, IPv4 or IPv6 (dual stack),
// for tests of a server whose port is taken. Closed when it goes.
class PortBlocker
{
public:
    explicit PortBlocker(quint16 port, bool v6 = true)
    {
        m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (v6) {
            auto &in6 = reinterpret_cast<sockaddr_in6 &>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(port);
            length = sizeof in6;
        } else {
            auto &in4 = reinterpret_cast<sockaddr_in &>(address);
            in4.sin_family = AF_INET;
            in4.sin_port = htons(port);
            length = sizeof in4;
        }
        m_listening = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) == 0
            && ::listen(m_fd, 1) == 0;
    }
    ~PortBlocker()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    PortBlocker(const PortBlocker &) = delete;
    PortBlocker &operator=(const PortBlocker &) = delete;

    bool IsListening() const { return m_listening; }

private:
    int m_fd = -1;
    bool m_listening = false;
};
