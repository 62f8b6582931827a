#include "profile_document.h"

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

QByteArrayView StripLineEnd(QByteArrayView line)
{
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

QByteArrayView TrimBlanks(QByteArrayView text)
{
    while (!text.isEmpty() && IsBlank(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && IsBlank(text.back()))
        text.chop(1);
    return text;
}

// Gives the file's last line a line end before a line is added after it. A last line that
// stops at a lone CR gets only the LF: that CR was read as its line end, and must not become
// part of its value.
void EndLastLine(QByteArray &line, const QByteArray &eol)
{
    if (!line.endsWith('\n'))
        line.append(line.endsWith('\r') ? QByteArrayLiteral("\n") : eol);
}

bool SameName(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The section named by a header line ("[name]"), or nothing for any other line.
std::optional<QByteArrayView> SectionName(QByteArrayView line)
{
    const QByteArrayView text = TrimBlanks(StripLineEnd(line));
    if (!text.startsWith('['))
        return std::nullopt;
    QByteArrayView name = text.sliced(1);
    const qsizetype close = name.indexOf(']');
    if (close >= 0)
        name = name.first(close);
    return TrimBlanks(name);
}

struct KeyLine {
    QByteArrayView key;
    QByteArrayView value;
};

std::optional<KeyLine> ParseKeyLine(QByteArrayView line)
{
    const QByteArrayView text = TrimBlanks(StripLineEnd(line));
    if (text.startsWith(';'))
        return std::nullopt;
    const qsizetype eq = text.indexOf('=');
    if (eq < 0)
        return std::nullopt;
    return KeyLine{TrimBlanks(text.first(eq)), TrimBlanks(text.sliced(eq + 1))};
}

} // namespace

ProfileDocument::ProfileDocument(const QByteArray &fileBytes)
{
    qsizetype start = 0;
    while (start < fileBytes.size()) {
        qsizetype nl = fileBytes.indexOf('\n', start);
        const qsizetype end = nl < 0 ? fileBytes.size() : nl + 1;
        m_lines.append(fileBytes.mid(start, end - start));
        start = end;
    }
}

std::optional<ProfileDocument::LineRange> ProfileDocument::FindSection(QByteArrayView section) const
{
    for (qsizetype i = 0; i < m_lines.size(); ++i) {
        const auto name = SectionName(m_lines[i]);
        if (!name || !SameName(*name, section))
            continue;
        qsizetype end = i + 1;
        while (end < m_lines.size() && !SectionName(m_lines[end]))
            ++end;
        return LineRange{i, end};
    }
    return std::nullopt;
}

qsizetype ProfileDocument::FindKey(const LineRange &range, QByteArrayView key) const
{
    for (qsizetype i = range.header + 1; i < range.end; ++i) {
        const auto parsed = ParseKeyLine(m_lines[i]);
        if (parsed && SameName(parsed->key, key))
            return i;
    }
    return -1;
}

std::optional<QByteArray> ProfileDocument::Read(QByteArrayView section, QByteArrayView key) const
{
    const auto range = FindSection(section);
    if (!range)
        return std::nullopt;
    const qsizetype at = FindKey(*range, key);
    if (at < 0)
        return std::nullopt;
    QByteArrayView value = ParseKeyLine(m_lines[at])->value;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')
        && value.back() == value.front())
        value = value.sliced(1, value.size() - 2);
    return value.first(qMin(value.size(), kMaxValueLength)).toByteArray();
}

QByteArray ProfileDocument::LineEnd() const
{
    for (const QByteArray &line : m_lines) {
        if (line.endsWith("\r\n"))
            return QByteArrayLiteral("\r\n");
        if (line.endsWith('\n'))
            return QByteArrayLiteral("\n");
    }
    return QByteArrayLiteral("\r\n");
}

bool ProfileDocument::Write(QByteArrayView section, QByteArrayView key, const QByteArray &value)
{
    if (value.contains('\0') || value.contains('\r') || value.contains('\n'))
        return false;
    const QByteArray eol = LineEnd();
    const QByteArray keyText = key.toByteArray();

    auto range = FindSection(section);
    if (range) {
        const qsizetype at = FindKey(*range, key);
        if (at >= 0) {
            QByteArray &line = m_lines[at];
            const QByteArray ending = line.sliced(StripLineEnd(line).size());
            const QByteArray fileKey = ParseKeyLine(line)->key.toByteArray();
            line = fileKey + '=' + value + ending;
            return true;
        }
    } else {
        if (!m_lines.isEmpty())
            EndLastLine(m_lines.back(), eol);
        m_lines.append('[' + section.toByteArray() + ']' + eol);
        range = LineRange{m_lines.size() - 1, m_lines.size()};
    }

    qsizetype insertAt = range->header + 1;
    for (qsizetype i = range->end - 1; i > range->header; --i) {
        if (!TrimBlanks(StripLineEnd(m_lines[i])).isEmpty()) {
            insertAt = i + 1;
            break;
        }
    }
    EndLastLine(m_lines[insertAt - 1], eol);
    m_lines.insert(insertAt, keyText + '=' + value + eol);
    return true;
}

bool ProfileDocument::IsRoundTripValue(QByteArrayView value)
{
    if (value.size() > kMaxValueLength || value.contains('\0') || value.contains('\r')
        || value.contains('\n'))
        return false;
    if (!value.isEmpty() && (IsBlank(value.front()) || IsBlank(value.back())))
        return false;
    const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'')
        && value.back() == value.front();
    return !quoted;
}

QByteArray ProfileDocument::Bytes() const
{
    QByteArray out;
    for (const QByteArray &line : m_lines)
        out += line;
    return out;
}
