#include "mqtt/controller_lines.h"

void ControllerLines::Feed(QByteArrayView bytes, const std::function<void(QByteArrayView line)> &line)
{
    qsizetype start = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\r' && c != '\n')
            continue;
        if (m_rest.isEmpty()) {
            if (i > start)
                line(bytes.sliced(start, i - start));
        } else {
            m_rest.append(bytes.sliced(start, i - start));
            line(m_rest);
            m_rest.clear();
        }
        start = i + 1;
    }
    m_rest.append(bytes.sliced(start));
    if (m_rest.size() >= m_mostBytes)
        line(TakeRest());
}

QByteArray ControllerLines::TakeRest()
{
    return std::exchange(m_rest, QByteArray());
}
