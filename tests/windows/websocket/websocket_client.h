#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

#include <memory>

class QTcpSocket;

// A WebSocket client with the part of QWebSocket's interface the web console's tests use, for
// their Windows build: Debian's archive here serves no source of Qt's WebSocket module to build
// for Windows. It opens ws:// and wss:// URLs with the request's own headers (Cookie, Origin),
// checks the server's handshake answer, and reads text frames, whole or in fragments; it
// answers a ping and a close, and sends masked frames as a client must.
class WebSocketClient : public QObject
{
    Q_OBJECT

public:
    explicit WebSocketClient(QObject *parent = nullptr);
    ~WebSocketClient() override;   // ends the connection without a word

    void setSslConfiguration(const QSslConfiguration &configuration) { m_tls = configuration; }
    void open(const QNetworkRequest &request);
    void open(const QUrl &url) { open(QNetworkRequest(url)); }
    // Sends a close frame and ends the connection.
    void close();
    qint64 sendTextMessage(const QString &message);
    void ping(const QByteArray &payload = {});
    QAbstractSocket::SocketState state() const { return m_state; }

Q_SIGNALS:
    void connected();
    void disconnected();
    void textMessageReceived(const QString &message);
    void pong(quint64 elapsedTime, const QByteArray &payload);
    void error(QAbstractSocket::SocketError error);

private:
    void SendHandshake();
    void ReadAvailable();
    bool TakeHandshake();
    bool TakeFrame();
    void SendFrame(quint8 opcode, const QByteArray &payload);
    void Fail(QAbstractSocket::SocketError socketError);
    void End();

    std::unique_ptr<QTcpSocket> m_socket;
    QSslConfiguration m_tls;
    QNetworkRequest m_request;
    QByteArray m_key;         // the handshake's Sec-WebSocket-Key
    QByteArray m_received;    // read but not yet taken
    QByteArray m_message;     // a fragmented text message so far
    QAbstractSocket::SocketState m_state = QAbstractSocket::UnconnectedState;
};
