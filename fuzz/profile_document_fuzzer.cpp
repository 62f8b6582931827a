// Fuzzes the INI reader and writer (ProfileDocument) with any file and any write.
//
// Config.INI is edited by hand and by other programs, so any bytes must load; a save must
// give back what it wrote and leave every other line, and every other key's value, as it was.
//
// Input layout: section NUL key NUL value NUL file. The file is everything after the third
// zero byte; fields the input does not reach are empty.

#include "fuzz_check.h"
#include "settings/profile_document.h"

#include <QByteArrayView>
#include <QList>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

constexpr qsizetype kMaxProbeNames = 8;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

QByteArrayView TrimBlanks(QByteArrayView text)
{
    while (!text.isEmpty() && IsBlank(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && IsBlank(text.back()))
        text.chop(1);
    return text;
}

// A name the writer promises to give back: one that cannot read as a header, a comment,
// a key-value separator or a line end, and has no blanks that reading would trim.
bool IsPlainName(QByteArrayView name)
{
    for (char c : QByteArrayView("[]=;\r\n\0", 7)) {
        if (name.contains(c))
            return false;
    }
    return TrimBlanks(name).size() == name.size();
}

// What reading gives back for a value written as it is: blanks and tabs trimmed, one pair
// of matching quotes removed, at most 1023 characters.
QByteArray ExpectedRead(QByteArrayView value)
{
    value = TrimBlanks(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')
        && value.back() == value.front())
        value = value.sliced(1, value.size() - 2);
    return value.first(qMin(value.size(), ProfileDocument::kMaxValueLength)).toByteArray();
}

QList<QByteArray> Lines(const QByteArray &bytes)
{
    QList<QByteArray> lines;
    for (qsizetype start = 0; start < bytes.size();) {
        const qsizetype nl = bytes.indexOf('\n', start);
        const qsizetype end = nl < 0 ? bytes.size() : nl + 1;
        lines.append(bytes.sliced(start, end - start));
        start = end;
    }
    return lines;
}

// Names to read before and after a write: the words the file itself uses as section
// headers and as keys (a few of each), whatever the lines they come from look like.
QList<QByteArray> ProbeNames(const QList<QByteArray> &lines, bool sections)
{
    QList<QByteArray> names;
    for (const QByteArray &line : lines) {
        QByteArray name;
        if (sections) {
            const qsizetype open = line.indexOf('[');
            if (open < 0)
                continue;
            const qsizetype close = line.indexOf(']', open);
            name = line.sliced(open + 1, (close < 0 ? line.size() : close) - open - 1);
        } else {
            const qsizetype eq = line.indexOf('=');
            if (eq < 0)
                continue;
            name = line.first(eq);
        }
        name = TrimBlanks(name).toByteArray();
        if (!names.contains(name))
            names.append(name);
        if (names.size() == kMaxProbeNames)
            break;
    }
    return names;
}

struct Probe {
    QByteArray section;
    QByteArray key;
    std::optional<QByteArray> value;
};

QList<Probe> ReadProbes(const ProfileDocument &doc, const QList<QByteArray> &lines)
{
    QList<Probe> probes;
    for (const QByteArray &section : ProbeNames(lines, true)) {
        for (const QByteArray &key : ProbeNames(lines, false))
            probes.append({section, key, doc.Read(section, key)});
    }
    return probes;
}

bool SameName(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// `after` is `before` with at most one line replaced and the written lines inserted: the
// key line, and before it the section header when the section was new. The one change
// allowed to another line is a line end given to a last line that had none.
void CheckOnlyWrittenLinesChanged(const QList<QByteArray> &before, const QList<QByteArray> &after,
                                  QByteArrayView section, const QByteArray &value)
{
    const auto sameLine = [](const QByteArray &old, const QByteArray &now) {
        return now == old
            || (!old.endsWith('\n') && (now == old + "\n" || now == old + "\r\n"));
    };
    qsizetype prefix = 0;
    while (prefix < before.size() && prefix < after.size() && sameLine(before[prefix], after[prefix]))
        ++prefix;
    qsizetype suffix = 0;
    while (suffix < before.size() - prefix && suffix < after.size() - prefix
           && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
        ++suffix;
    const qsizetype removed = before.size() - prefix - suffix;
    const qsizetype added = after.size() - prefix - suffix;

    FUZZ_CHECK(removed <= 1);
    FUZZ_CHECK(added >= removed && added - removed <= 2);
    if (added == 0)
        return;                 // the same value was already there, byte for byte
    const qsizetype keyLine = prefix + added - 1;
    QByteArray written = after[keyLine];
    while (written.endsWith('\n') || written.endsWith('\r'))
        written.chop(1);
    FUZZ_CHECK(written.endsWith('=' + value));
    if (added - removed == 2)
        FUZZ_CHECK(after[prefix].startsWith('[' + section.toByteArray() + ']'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    QList<QByteArray> fields;
    qsizetype start = 0;
    while (fields.size() < 3) {
        const qsizetype nul = input.indexOf('\0', start);
        const qsizetype end = nul < 0 ? input.size() : nul;
        fields.append(input.sliced(start, end - start));
        start = qMin(end + 1, input.size());
    }
    const QByteArray &section = fields[0];
    const QByteArray &key = fields[1];
    const QByteArray &value = fields[2];
    const QByteArray file = input.sliced(start);

    const ProfileDocument original(file);
    FUZZ_CHECK_EQ(original.Bytes(), file);
    const QList<QByteArray> before = Lines(file);
    const QList<Probe> probes = ReadProbes(original, before);

    ProfileDocument doc = original;
    const bool written = doc.Write(section, key, value);
    if (value.contains('\r') || value.contains('\n')) {
        FUZZ_CHECK(!written);
        FUZZ_CHECK_EQ(doc.Bytes(), file);
        return 0;
    }
    FUZZ_CHECK(written);
    if (!IsPlainName(section) || !IsPlainName(key))
        return 0;               // written, but the names need not read back

    const QByteArray bytes = doc.Bytes();
    const ProfileDocument reloaded(bytes);
    const std::optional<QByteArray> read = reloaded.Read(section, key);
    FUZZ_CHECK(read.has_value());
    FUZZ_CHECK_EQ(*read, ExpectedRead(value));
    FUZZ_CHECK(ProfileDocument::IsRoundTripValue(value) == (*read == value));

    CheckOnlyWrittenLinesChanged(before, Lines(bytes), section, value);
    for (const Probe &probe : probes) {
        if (SameName(probe.section, section) && SameName(probe.key, key))
            continue;
        const std::optional<QByteArray> now = reloaded.Read(probe.section, probe.key);
        FUZZ_CHECK(now.has_value() == probe.value.has_value());
        if (now)
            FUZZ_CHECK_EQ(*now, *probe.value);
    }

    ProfileDocument again = reloaded;
    FUZZ_CHECK(again.Write(section, key, value));
    FUZZ_CHECK_EQ(again.Bytes(), bytes);
    return 0;
}
