#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <functional>

// Cuts what the controller sends into lines for the broker: at every CR and LF, empty
// pieces dropped. A piece without its line end waits for more; the caller hands it on
// after a silence (TakeRest), or once it has grown to `mostBytes`.
class ControllerLines
{
public:
    explicit ControllerLines(qsizetype mostBytes) : m_mostBytes(mostBytes) {}

    // Hands each complete line of `bytes`, with what waited before it, to `line`.
    void Feed(QByteArrayView bytes, const std::function<void(QByteArrayView line)> &line);
    // The piece still waiting, which no longer waits.
    QByteArray TakeRest();
    bool HasRest() const { return !m_rest.isEmpty(); }

private:
    qsizetype m_mostBytes;
    QByteArray m_rest;
};
