#pragma once

#include <QByteArray>
#include <QList>

// What every answer of the web console carries, and the checks each request passes: texts
// only, no sockets, so each rule can be seen on its own.

// The headers every answer carries, each line ending in CR LF: a policy that lets the page
// load nothing but its own files and run no inline script, and no framing, sniffing or
// referrer.
QByteArray SecurityHeaders();

constexpr char kSessionCookie[] = "ha_session";
// The Set-Cookie line (without its line end) giving `token` for `maxAgeSeconds`; marked
// Secure when the page is served over TLS. An empty token with age 0 clears the cookie.
QByteArray SessionCookieHeader(const QByteArray &token, qint64 maxAgeSeconds, bool secure);

// Whether the request's Origin header names the page itself: the scheme it is served
// with, and the host and port the request was sent to (its Host header). A missing
// header is no origin.
bool SameOrigin(const char *origin, const char *host, bool tls);

// Whether the Host header names this machine: an IP address, localhost, or one of `names`
// whole, in any letter case (the machine's own name, its fully qualified names, the names
// [WEB] HOSTS adds). Any other name, "house.evil.example" for a machine called "house"
// included, is how a page of a site that points its name at this machine (DNS rebinding)
// would reach the console as its own origin.
bool HostAllowed(const char *host, const QList<QByteArray> &names);
// The names of this machine as the resolver gives them: `machineName`, lower case, and its
// canonical (fully qualified) name when that differs.
QList<QByteArray> MachineNames(const QByteArray &machineName);

// A client address as the TCP listener writes it: an IPv4-mapped IPv6 address in dotted
// IPv4, so both listeners count one address's failures together.
QByteArray ClientAddress(const char *remoteAddr);
