#include "web/http_rules.h"

#include "net/socket_calls.h"

QByteArray SecurityHeaders()
{
    return QByteArrayLiteral(
        "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; "
        "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'\r\n"
        "X-Frame-Options: DENY\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Referrer-Policy: no-referrer\r\n"
        "Cache-Control: no-store\r\n");
}

QByteArray SessionCookieHeader(const QByteArray &token, qint64 maxAgeSeconds, bool secure)
{
    return "Set-Cookie: " + QByteArray(kSessionCookie) + '=' + token + "; Path=/; Max-Age="
         + QByteArray::number(maxAgeSeconds) + "; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

bool SameOrigin(const char *origin, const char *host, bool tls)
{
    if (!origin || !host || !*host)
        return false;
    return QByteArray(origin) == (tls ? "https://" : "http://") + QByteArray(host);
}

namespace {

} // namespace

bool HostAllowed(const char *host, const QList<QByteArray> &names)
{
    if (!host || !*host)
        return false;
    QByteArray name(host);
    if (name.startsWith('[')) {
        const qsizetype end = name.indexOf(']');
        return end > 0 && net::IsListenAddress(name.mid(1, end - 1)) && !name.mid(1, end - 1).isEmpty();
    }
    if (const qsizetype colon = name.lastIndexOf(':'); colon >= 0)
        name.truncate(colon);
    if (name.isEmpty())
        return false;
    if (net::IsListenAddress(name) || name.compare("localhost", Qt::CaseInsensitive) == 0)
        return true;
    if (name.endsWith('.'))
        name.chop(1);               // the root's dot: "house.lan." is "house.lan"
    return names.contains(name.toLower());
}

QList<QByteArray> MachineNames(const QByteArray &machineName)
{
    QList<QByteArray> names;
    if (machineName.isEmpty())
        return names;
    names << machineName.toLower();
    const QByteArray canonical = net::CanonicalHostName(machineName).toLower();
    if (!canonical.isEmpty() && !names.contains(canonical))
        names << canonical;
    return names;
}

QByteArray ClientAddress(const char *remoteAddr)
{
    const QByteArray address(remoteAddr ? remoteAddr : "");
    const QByteArray mapped = "::ffff:";
    if (address.startsWith(mapped) && address.count('.') == 3)
        return address.mid(mapped.size());
    return address;
}
