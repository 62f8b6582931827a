#pragma once

// Every socket system call of the server, behind small functions that hand back the
// system's error with the step that failed. Sockets are non-blocking and close on exec
// (are not inherited, on Windows); descriptors travel as UniqueFd, which holds a Winsock
// SOCKET on Windows, where errors are Winsock's numbers.

#include "platform/sys_status.h"
#include "platform/unique_fd.h"

#include <QByteArray>
#include <QtGlobal>

#include <optional>

namespace net {

// The outcome of one read or write on a non-blocking socket; an interrupted call is
// retried inside.
struct IoResult {
    enum Kind { Transferred, WouldBlock, EndOfStream, Failed } kind = Failed;
    qsizetype bytes = 0;        // Transferred: how many
    SysStatus error;            // Failed: why
};

// A local address to listen on: an IPv4 or IPv6 address in text form and a port.
struct ListenAddress;
std::optional<ListenAddress> ParseListenAddress(const QByteArray &address, quint16 port);

// Opens a listening TCP socket on `address`, with a queue of `backlog`; an empty address
// is every local address, IPv6 and IPv4 on one socket (IPv4 alone without IPv6). Binding again is
// allowed while connections accepted on the same port are still open (a restart on the
// same port); a port another listener holds still fails. On Windows the port is held for
// exclusive use, which Winsock does not grant again while such connections are open.
struct ListenResult {
    UniqueFd socket;
    SysStatus status;           // the failing step: "socket", "bind" or "listen"
};
ListenResult OpenListener(const QByteArray &address, quint16 port, int backlog);
// True when `address` is an address a listener can be opened on, or empty.
bool IsListenAddress(const QByteArray &address);

// The port of the TCP service `name` in the system's services database.
std::optional<quint16> LookUpTcpService(const QByteArray &name);

// The port a socket is bound to; 0 when it cannot tell.
quint16 LocalPort(int socket);
// The address a socket is bound to, as client addresses are written ("::", "127.0.0.1");
// empty when it cannot tell.
QByteArray LocalAddress(int socket);

// Takes one pending connection off a listening socket.
struct AcceptResult {
    enum Kind {
        Accepted,
        NothingPending,
        OutOfResources,         // out of descriptors or memory: the connection stays queued
        Skipped,                // aborted before it was taken, or failed on its own
    } kind = Skipped;
    UniqueFd socket;
    QByteArray peer;            // the client's address: dotted IPv4 for IPv4 clients
};
AcceptResult Accept(int listener);

IoResult Receive(int socket, char *buffer, qsizetype size);
// Sends without waiting and without SIGPIPE.
IoResult Send(int socket, const char *data, qsizetype size);
// Sends each write at once instead of holding a small one back until the previous is
// acknowledged (Nagle's rule), which costs a delayed acknowledgement, up to 40 ms, when
// one answer is written in several pieces.
void SetNoDelay(int socket);
// Probes a connection idle for `idleSeconds` every `intervalSeconds`, and ends it when
// `probes` probes in a row go unanswered; data left unacknowledged for as long ends it too.
// A peer whose network went away then loses its connection within that time, where the
// system alone would keep it for many minutes, or for ever while nothing is sent. Where
// the system refuses a setting, the connection goes on without it.
void SetKeepAlive(int socket, int idleSeconds, int intervalSeconds, int probes);
// The canonical name the resolver gives the host `name` (its fully qualified name, as
// `hostname -f` says it), or empty when it gives none. Reads the hosts file and may ask DNS.
QByteArray CanonicalHostName(const QByteArray &name);
// Whether a failed call's error number says that the peer stopped answering (SetKeepAlive).
bool IsPeerTimeout(int error);
// Sends FIN: nothing more goes out; reading goes on.
SysStatus ShutdownWrite(int socket);
// Closes the connection with a reset instead of the normal ending.
void ResetAndClose(UniqueFd socket);

// The system's error numbers for a send on a connection that is closed, and on one whose
// sending side is shut down: ENOTCONN and ESHUTDOWN, or Winsock's.
int NotConnectedError();
int ShutDownError();

} // namespace net
