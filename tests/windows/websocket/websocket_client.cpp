/*
 * A small WebSocket client that runs over a QTcpSocket for "ws" URLs or a QSslSocket for "wss"
 * ones, chosen in open. Once the socket is connected, or encrypted for TLS, SendHandshake writes
 * an upgrade request with a fresh random key and every raw header of the request. ReadAvailable
 * gathers bytes in m_received: first the 101 answer, whose accept value must match the key, then
 * whole frames one at a time. Text and continuation payloads build up in m_message until a final
 * frame ends the message; pings get pongs, and a close is answered and the socket closed. m_state
 * goes from Connecting to Connected, then Closing, then Unconnected, and End emits disconnected
 * only on the step into Unconnected.
 */
#include "websocket_client.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>

namespace {

enum Opcode : quint8 { Continuation = 0x0, Text = 0x1, Close = 0x8, Ping = 0x9, Pong = 0xa };
// The top bit of a frame's first byte marks the last frame of a message; the top bit of its second
// byte marks a masked payload.
constexpr quint8 kFin = 0x80;
constexpr quint8 kMasked = 0x80;

QByteArray RandomBytes(int count)
{
    QByteArray bytes(count, '\0');
    for (char &byte : bytes)
        byte = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// The value of header `name` in a response head, or nothing.
QByteArray HeaderValue(const QByteArray &head, const QByteArray &name)
{
    // Split on '\n' only; the '\r' ending each line goes with trimmed.
    for (const QByteArray &line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        // colon > 0 skips lines with no colon or one at their start, such as a status line.
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

} // namespace

WebSocketClient::WebSocketClient(QObject *parent)
    : QObject(parent)
{
}

WebSocketClient::~WebSocketClient()
{
    if (m_socket) {
        // Disconnecting first keeps abort's signals from reaching End or Fail of an object being
        // destroyed.
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

void WebSocketClient::open(const QNetworkRequest &request)
{
    // Cleared so bytes or a partial message left from an earlier connection are not read as part
    // of the new one.
    m_request = request;
    m_received.clear();
    m_message.clear();
    m_state = QAbstractSocket::ConnectingState;
    const QUrl url = request.url();
    const bool secure = url.scheme() == QLatin1String("wss");
    if (secure) {
        auto socket = std::make_unique<QSslSocket>();
        socket->setSslConfiguration(m_tls);
        // For wss the handshake waits for encrypted rather than connected, so it is never written
        // in clear.
        connect(socket.get(), &QSslSocket::encrypted, this, &WebSocketClient::SendHandshake);
        m_socket = std::move(socket);
    } else {
        m_socket = std::make_unique<QTcpSocket>();
        connect(m_socket.get(), &QTcpSocket::connected, this, &WebSocketClient::SendHandshake);
    }
    connect(m_socket.get(), &QTcpSocket::readyRead, this, &WebSocketClient::ReadAvailable);
    connect(m_socket.get(), &QTcpSocket::disconnected, this, &WebSocketClient::End);
    connect(m_socket.get(), &QTcpSocket::errorOccurred, this, &WebSocketClient::Fail);
    // With no port in the URL, 443 for wss and 80 for ws; SendHandshake picks the same for its
    // Host header.
    const quint16 port = quint16(url.port(secure ? 443 : 80));
    if (secure)
        static_cast<QSslSocket *>(m_socket.get())->connectToHostEncrypted(url.host(), port);
    else
        m_socket->connectToHost(url.host(), port);
}

void WebSocketClient::close()
{
    if (m_state == QAbstractSocket::ConnectedState) {
        SendFrame(Close, QByteArray("\x03\xe8", 2));   // 1000, a normal close
        m_state = QAbstractSocket::ClosingState;
        m_socket->disconnectFromHost();
    } else if (m_socket) {
        m_socket->abort();
        End();
    }
}

qint64 WebSocketClient::sendTextMessage(const QString &message)
{
    if (m_state != QAbstractSocket::ConnectedState)
        return 0;
    const QByteArray payload = message.toUtf8();
    SendFrame(Text, payload);
    // The size in UTF-8 bytes, not characters; 0 when not connected.
    return payload.size();
}

void WebSocketClient::SendHandshake()
{
    const QUrl url = m_request.url();
    const QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    const bool secure = url.scheme() == QLatin1String("wss");
    QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty())
        path = "/";
    if (url.hasQuery())
        path += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    m_key = RandomBytes(16).toBase64();
    // An IPv6 host is bracketed, and the port is always written, the default one too.
    QByteArray head = "GET " + path + " HTTP/1.1\r\nHost: "
                    + (host.contains(':') ? '[' + host + ']' : host) + ':'
                    + QByteArray::number(url.port(secure ? 443 : 80))
                    + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + m_key
                    + "\r\nSec-WebSocket-Version: 13\r\n";
    for (const QByteArray &name : m_request.rawHeaderList())
        head += name + ": " + m_request.rawHeader(name) + "\r\n";
    m_socket->write(head + "\r\n");
}

void WebSocketClient::ReadAvailable()
{
    m_received += m_socket->readAll();
    // While connecting, no frame is read until the whole 101 answer is in; TakeHandshake removes
    // it, and frame bytes that came with it are read on the same call.
    if (m_state == QAbstractSocket::ConnectingState && !TakeHandshake())
        return;
    // Frames are taken until one is incomplete or the connection has ended.
    while (m_socket && m_state != QAbstractSocket::UnconnectedState && TakeFrame()) {
    }
}

// The server's answer to the handshake, once it is whole: a 101 with the accept value the
// key asks for connects; anything else is a refusal.
bool WebSocketClient::TakeHandshake()
{
    const qsizetype end = m_received.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    // The head keeps the "\r\n" of its last header line; the blank line after it is removed with
    // the head.
    const QByteArray head = m_received.left(end + 2);
    m_received.remove(0, end + 4);
    const QByteArray accept =
        QCryptographicHash::hash(m_key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
    if (!head.startsWith("HTTP/1.1 101 ") || HeaderValue(head, "Sec-WebSocket-Accept") != accept) {
        // The error is emitted before disconnected, and state goes straight to Unconnected.
        Fail(QAbstractSocket::ConnectionRefusedError);
        m_socket->abort();
        End();
        return false;
    }
    m_state = QAbstractSocket::ConnectedState;
    Q_EMIT connected();
    return true;
}

// One whole frame from what was read, acted on; false while it is not all there.
bool WebSocketClient::TakeFrame()
{
    if (m_received.size() < 2)
        return false;
    const auto byte = [this](qsizetype i) { return quint8(m_received[i]); };
    const quint8 opcode = byte(0) & 0x0f;
    const bool fin = byte(0) & kFin;
    const bool masked = byte(1) & kMasked;
    quint64 length = byte(1) & 0x7f;
    qsizetype at = 2;
    // A length of 126 means 2 more length bytes, 127 means 8; e.g. 300 is sent as 126 and then
    // 0x01 0x2C.
    const int extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (m_received.size() < at + extended)
        return false;
    if (extended) {
        length = 0;
        for (int i = 0; i < extended; ++i)
            length = length << 8 | byte(at + i);
        at += extended;
    }
    const qsizetype maskAt = at;
    if (masked)
        at += 4;
    // The whole payload must be in; otherwise nothing is removed and the frame is tried again on
    // the next read.
    if (quint64(m_received.size() - at) < length)
        return false;
    QByteArray payload = m_received.mid(at, qsizetype(length));
    if (masked) {
        for (qsizetype i = 0; i < payload.size(); ++i)
            payload[i] = char(payload[i] ^ m_received[maskAt + i % 4]);
    }
    m_received.remove(0, at + qsizetype(length));

    switch (opcode) {
    case Text:
    case Continuation:
        // A continuation frame joins the message a text frame began; the text is emitted only when
        // a frame has fin set.
        m_message += payload;
        if (fin) {
            const QString text = QString::fromUtf8(m_message);
            m_message.clear();
            Q_EMIT textMessageReceived(text);
        }
        break;
    case Ping:
        SendFrame(Pong, payload);
        break;
    case Pong:
        Q_EMIT pong(0, payload);
        break;
    case Close:
        // Only a close the server began is answered; when this side began it, the server's close
        // is already the answer.
        if (m_state == QAbstractSocket::ConnectedState)
            SendFrame(Close, payload.left(2));
        m_state = QAbstractSocket::ClosingState;
        m_socket->disconnectFromHost();
        break;
    default:
        break;
    }
    return true;
}

void WebSocketClient::ping(const QByteArray &payload)
{
    if (m_state == QAbstractSocket::ConnectedState)
        SendFrame(Ping, payload.left(125));
}

void WebSocketClient::SendFrame(quint8 opcode, const QByteArray &payload)
{
    QByteArray frame;
    frame += char(kFin | opcode);
    const qsizetype size = payload.size();
    // Up to 125 bytes fit the second byte, up to 65535 take 2 more, larger ones 8; 300 bytes gives
    // 0xFE, 0x01, 0x2C.
    if (size < 126) {
        frame += char(kMasked | size);
    } else if (size <= 0xffff) {
        frame += char(kMasked | 126);
        frame += char(size >> 8);
        frame += char(size & 0xff);
    } else {
        frame += char(kMasked | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += char(quint64(size) >> shift & 0xff);
    }
    // Each frame gets 4 fresh random mask bytes, applied the same way TakeFrame unmasks.
    const QByteArray mask = RandomBytes(4);
    frame += mask;
    for (qsizetype i = 0; i < size; ++i)
        frame += char(payload[i] ^ mask[i % 4]);
    m_socket->write(frame);
}

void WebSocketClient::Fail(QAbstractSocket::SocketError socketError)
{
    // Reached from the socket's errors and from a refused handshake alike.
    Q_EMIT error(socketError);
    // A connection that never came about ends here: its socket says nothing more.
    if (m_socket && m_socket->state() == QAbstractSocket::UnconnectedState)
        End();
}

void WebSocketClient::End()
{
    // End is reached from the socket's disconnected signal, from Fail and from close; this guard
    // emits disconnected only once per connection.
    if (m_state == QAbstractSocket::UnconnectedState)
        return;
    m_state = QAbstractSocket::UnconnectedState;
    Q_EMIT disconnected();
}
