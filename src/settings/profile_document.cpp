#include "settings/profile_document.h"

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
    : m_bytes(fileBytes)
{
}

ProfileDocument::Span ProfileDocument::LineAt(qsizetype start) const
{
    const qsizetype nl = m_bytes.indexOf('\n', start);
    return {start, nl < 0 ? m_bytes.size() : nl + 1};
}

QByteArrayView ProfileDocument::Text(Span line) const
{
    return QByteArrayView(m_bytes).sliced(line.start, line.end - line.start);
}

qsizetype ProfileDocument::FirstLine() const
{
    // An editor that saves UTF-8 may put a byte order mark first: it belongs to no line.
    return m_bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
}

std::optional<ProfileDocument::SectionSpan> ProfileDocument::FindSection(QByteArrayView section) const
{
    qsizetype at = FirstLine();
    while (at < m_bytes.size()) {
        const Span line = LineAt(at);
        at = line.end;
        const auto name = SectionName(Text(line));
        if (!name || !SameName(*name, section))
            continue;
        SectionSpan range{line, line.end, line.end};
        while (range.end < m_bytes.size()) {
            const Span next = LineAt(range.end);
            const QByteArrayView text = Text(next);
            if (SectionName(text))
                break;
            range.end = next.end;
            if (!TrimBlanks(StripLineEnd(text)).isEmpty())
                range.lastFilled = next.end;
        }
        return range;
    }
    return std::nullopt;
}

std::optional<ProfileDocument::Span> ProfileDocument::FindKey(const SectionSpan &range, QByteArrayView key) const
{
    for (qsizetype at = range.header.end; at < range.end;) {
        const Span line = LineAt(at);
        at = line.end;
        const auto parsed = ParseKeyLine(Text(line));
        if (parsed && SameName(parsed->key, key))
            return line;
    }
    return std::nullopt;
}

namespace {

QByteArray ValueOf(QByteArrayView line)
{
    QByteArrayView value = ParseKeyLine(line)->value;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')
        && value.back() == value.front())
        value = value.sliced(1, value.size() - 2);
    return value.first(qMin(value.size(), ProfileDocument::kMaxValueLength)).toByteArray();
}

} // namespace

std::optional<QByteArray> ProfileDocument::Read(QByteArrayView section, QByteArrayView key) const
{
    return ReadEach({{section, key}}).front();
}

std::vector<std::optional<QByteArray>> ProfileDocument::ReadEach(const std::vector<Name> &names) const
{
    // Where each name stands in the one pass: its section not met yet, being read (the
    // first section of that name only), or settled.
    enum class State { Before, Inside, Settled };
    std::vector<State> states(names.size(), State::Before);
    std::vector<std::optional<QByteArray>> values(names.size());
    qsizetype unsettled = qsizetype(names.size());
    bool anyInside = false;
    for (qsizetype at = FirstLine(); at < m_bytes.size() && unsettled > 0;) {
        const Span line = LineAt(at);
        at = line.end;
        const QByteArrayView text = Text(line);
        if (const auto header = SectionName(text)) {
            anyInside = false;
            for (size_t i = 0; i < names.size(); ++i) {
                if (states[i] == State::Inside) {
                    states[i] = State::Settled;   // its section ended without the key
                    --unsettled;
                } else if (states[i] == State::Before && SameName(*header, names[i].section)) {
                    states[i] = State::Inside;
                    anyInside = true;
                }
            }
            continue;
        }
        if (!anyInside)
            continue;
        const auto parsed = ParseKeyLine(text);
        if (!parsed)
            continue;
        for (size_t i = 0; i < names.size(); ++i) {
            if (states[i] == State::Inside && SameName(parsed->key, names[i].key)) {
                values[i] = ValueOf(text);
                states[i] = State::Settled;
                --unsettled;
            }
        }
    }
    return values;
}

QByteArray ProfileDocument::LineEnd() const
{
    const qsizetype nl = m_bytes.indexOf('\n');
    if (nl < 0)
        return QByteArrayLiteral("\r\n");
    return nl > 0 && m_bytes[nl - 1] == '\r' ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("\n");
}

void ProfileDocument::EndLastLine(const QByteArray &eol)
{
    // A last line that stops at a lone CR gets only the LF: that CR was read as its line
    // end, and must not become part of its value.
    if (!m_bytes.isEmpty() && !m_bytes.endsWith('\n'))
        m_bytes.append(m_bytes.endsWith('\r') ? QByteArrayLiteral("\n") : eol);
}

bool ProfileDocument::Write(QByteArrayView section, QByteArrayView key, const QByteArray &value)
{
    if (value.contains('\0') || value.contains('\r') || value.contains('\n'))
        return false;
    const QByteArray eol = LineEnd();

    std::optional<SectionSpan> range = FindSection(section);
    if (range) {
        if (const std::optional<Span> line = FindKey(*range, key)) {
            const QByteArrayView text = Text(*line);
            const QByteArray ending = text.sliced(StripLineEnd(text).size()).toByteArray();
            const QByteArray fileKey = ParseKeyLine(text)->key.toByteArray();
            m_bytes.replace(line->start, line->end - line->start, fileKey + '=' + value + ending);
            return true;
        }
    } else {
        EndLastLine(eol);
        const qsizetype start = m_bytes.size();
        m_bytes.append('[' + section.toByteArray() + ']' + eol);
        range = SectionSpan{{start, m_bytes.size()}, m_bytes.size(), m_bytes.size()};
    }

    // After the section's last line that is not blank, or right after its header; a line
    // that ends the file without a line end gets one first.
    qsizetype insertAt = range->lastFilled;
    if (insertAt == m_bytes.size()) {
        EndLastLine(eol);
        insertAt = m_bytes.size();
    }
    m_bytes.insert(insertAt, key.toByteArray() + '=' + value + eol);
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
    return m_bytes;
}
