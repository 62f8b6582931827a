#include "app/log_rotation.h"

#include <QFile>
#include <QTimer>

namespace {

constexpr int kCheckIntervalMs = 1000;

bool CopyAll(QFile &from, QFile &to)
{
    char buffer[64 * 1024];
    for (;;) {
        const qint64 n = from.read(buffer, sizeof buffer);
        if (n <= 0)
            return n == 0;
        if (to.write(buffer, n) != n)
            return false;
    }
}

} // namespace

bool RotateLogFile(const QString &path, qint64 limit)
{
    QFile log(path);
    if (log.size() < limit || !log.open(QIODevice::ReadWrite))
        return false;
    QFile previous(path + QStringLiteral(".1"));
    if (previous.open(QIODevice::WriteOnly | QIODevice::Truncate))
        CopyAll(log, previous);
    return log.resize(0);
}

LogFileRotation::LogFileRotation(const QString &path, qint64 limit, QObject *parent)
    : QObject(parent)
    , m_path(path)
    , m_limit(limit)
{
    RotateLogFile(m_path, m_limit);
    auto *timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { RotateLogFile(m_path, m_limit); });
    timer->start(kCheckIntervalMs);
}
