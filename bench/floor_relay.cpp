/*
 * Copies bytes between one TCP client and a device opened like a raw serial port, in one epoll
 * loop. Relay keeps one Pending buffer per direction; every client or device event runs Pump,
 * which refills an empty buffer from its source and flushes it to its destination, and after each
 * wait UpdateInterest rewrites the epoll masks from the buffers: a side is read only while its
 * outgoing buffer is empty and watched for writing only while bytes wait for it. Accepting a
 * connection drops the previous client and empties both buffers, so data of two clients never
 * mixes.
 */
#include "floor_relay.h"

#include "io_wait.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

// One read's worth; at most this much is held per direction.
constexpr size_t kBufferSize = 64 * 1024;

// Bytes read from one side and not yet taken by the other. While it holds any, its source
// is not read: the slower side sets the pace, and memory stays bounded.
struct Pending {
    char data[kBufferSize];
    // data[begin, end) is the part not yet written. Fill overwrites from offset 0, which Pump only
    // does on an empty buffer.
    size_t begin = 0;
    size_t end = 0;

    bool Empty() const { return begin == end; }

    // False when the source has ended or failed.
    bool Fill(int from)
    {
        const ssize_t n = ::read(from, data, sizeof data);
        if (n > 0) {
            begin = 0;
            end = size_t(n);
            return true;
        }
        // EAGAIN and EINTR keep the source; end of file or any other error ends it.
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }

    // False when the destination failed.
    bool Flush(int to)
    {
        while (!Empty()) {
            const ssize_t n = ::write(to, data + begin, end - begin);
            if (n > 0) {
                begin += size_t(n);
                continue;
            }
            // A partial write returns true with bytes left; the rest waits for EPOLLOUT on the
            // destination.
            return n < 0 && (errno == EAGAIN || errno == EINTR);
        }
        return true;
    }
};

class Relay
{
public:
    Relay(int listenFd, int device)
        : m_listen(listenFd), m_device(device), m_epoll(::epoll_create1(EPOLL_CLOEXEC))
    {
        if (m_epoll < 0)
            ThrowErrno("epoll_create1");
        Watch(m_listen, EPOLLIN, EPOLL_CTL_ADD);
        Watch(m_device, EPOLLIN, EPOLL_CTL_ADD);
        // Must match what was registered, so UpdateInterest calls epoll_ctl only when the mask
        // really changes.
        m_deviceEvents = EPOLLIN;
    }

    void Run()
    {
        epoll_event events[8];
        for (;;) {
            // No timeout: with no timer, the loop wakes only on events.
            const int n = ::epoll_wait(m_epoll, events, 8, -1);
            if (n < 0 && errno != EINTR)
                ThrowErrno("epoll_wait");
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == m_listen)
                    Accept();
                else
                    Pump();
            }
            UpdateInterest();
        }
    }

private:
    void Watch(int fd, uint32_t events, int op)
    {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        ::epoll_ctl(m_epoll, op, fd, &event);
    }

    void Accept()
    {
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // The previous client is closed and its unsent bytes dropped before the new one is
        // registered.
        DropClient();
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        m_client = fd;
        m_clientEvents = EPOLLIN;
        Watch(m_client, m_clientEvents, EPOLL_CTL_ADD);
    }

    void DropClient()
    {
        if (m_client < 0)
            return;
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_client, nullptr);
        ::close(m_client);
        m_client = -1;
        m_toClient.begin = m_toClient.end = 0;
        m_toDevice.begin = m_toDevice.end = 0;
    }

    // Moves what can move, in both directions; cheap enough to run on every event.
    void Pump()
    {
        // A client that ended or failed is dropped; bytes already read from it stay in m_toDevice
        // and are still flushed below.
        if (m_client >= 0 && m_toDevice.Empty() && !m_toDevice.Fill(m_client)) {
            DropClient();
        }
        if (!m_toDevice.Flush(m_device))
            m_toDevice.begin = m_toDevice.end = 0;
        if (m_toClient.Empty())
            m_toClient.Fill(m_device);
        if (m_client < 0) {
            m_toClient.begin = m_toClient.end = 0;      // nobody to give it to
        } else if (!m_toClient.Flush(m_client)) {
            DropClient();
        }
    }

    void UpdateInterest()
    {
        if (m_client >= 0) {
            // Example: m_toClient holds bytes and m_toDevice is empty, so the client is watched
            // for EPOLLIN | EPOLLOUT.
            const uint32_t wanted = (m_toDevice.Empty() ? EPOLLIN : 0u)
                | (m_toClient.Empty() ? 0u : EPOLLOUT);
            if (wanted != m_clientEvents) {
                m_clientEvents = wanted;
                Watch(m_client, wanted, EPOLL_CTL_MOD);
            }
        }
        const uint32_t wanted = (m_toClient.Empty() ? EPOLLIN : 0u)
            | (m_toDevice.Empty() ? 0u : EPOLLOUT);
        if (wanted != m_deviceEvents) {
            m_deviceEvents = wanted;
            Watch(m_device, wanted, EPOLL_CTL_MOD);
        }
    }

    int m_listen;
    int m_device;
    int m_epoll;
    int m_client = -1;
    uint32_t m_clientEvents = 0;
    uint32_t m_deviceEvents = 0;
    Pending m_toDevice;
    Pending m_toClient;
};

} // namespace

void RunFloorRelay(int listenFd, const std::string &devicePath)
{
    const int device = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (device < 0)
        ThrowErrno("open " + devicePath);
    // Raw mode turns off echo, line editing and CR/LF translation, so bytes pass unchanged; a
    // device where tcgetattr fails is used as it is.
    termios raw{};
    if (::tcgetattr(device, &raw) == 0) {
        ::cfmakeraw(&raw);
        ::tcsetattr(device, TCSANOW, &raw);
    }
    // On the heap because its two 64 KiB buffers make Relay over 128 KiB.
    auto relay = std::make_unique<Relay>(listenFd, device);
    relay->Run();
}
