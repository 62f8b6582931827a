#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <vector>

// An INI file held in memory with the behaviour of the Windows profile-string functions
// that existing Config.INI files rely on:
// - section and key names match without regard to case; the first match wins;
// - a value read has blanks and tabs around it removed, loses one pair of matching
//   single or double quotes around it, and is cut to its first 1023 characters;
// - a present key with an empty value reads as empty, not as missing;
// - a write replaces the value in place, appends a missing key after the last line of its
//   section and a missing section at the end; every other line keeps its bytes.
// Lines end in LF or CR LF; a write uses the file's own line end (CR LF for a new file).
// The document keeps the file's bytes as they are, no more: reading takes one pass over
// them, whatever their size or number of lines.
class ProfileDocument
{
public:
    static constexpr qsizetype kMaxValueLength = 1023;

    ProfileDocument() = default;
    explicit ProfileDocument(const QByteArray &fileBytes);

    struct Name {
        QByteArrayView section;
        QByteArrayView key;
    };

    // The value of `key` in `section`, or nothing when either is missing. The server reads
    // with ReadEach; this one key at a time is what the tests and the fuzzer hold it to.
    std::optional<QByteArray> Read(QByteArrayView section, QByteArrayView key) const;
    // What Read gives for each name, in order, found in one pass over the file.
    std::vector<std::optional<QByteArray>> ReadEach(const std::vector<Name> &names) const;

    // Sets `key` in `section` to `value`. Refuses (false, document unchanged) a value that
    // a line cannot hold: one with a zero byte, CR or LF.
    bool Write(QByteArrayView section, QByteArrayView key, const QByteArray &value);

    // True for a value that Write accepts and Read gives back unchanged.
    static bool IsRoundTripValue(QByteArrayView value);

    QByteArray Bytes() const;

private:
    // Offsets into the bytes: where a line starts, and where the next one does.
    struct Span {
        qsizetype start = 0;
        qsizetype end = 0;
    };
    struct SectionSpan {
        Span header;
        qsizetype end = 0;          // where its last line ends: the next header, or the end
        qsizetype lastFilled = 0;   // where its last line that is not blank ends
    };
    // Where the first line starts: after a UTF-8 byte order mark, which the bytes keep.
    qsizetype FirstLine() const;
    Span LineAt(qsizetype start) const;
    QByteArrayView Text(Span line) const;
    std::optional<SectionSpan> FindSection(QByteArrayView section) const;
    std::optional<Span> FindKey(const SectionSpan &range, QByteArrayView key) const;
    QByteArray LineEnd() const;
    // Gives a last line without LF its line end, before anything is added after it.
    void EndLastLine(const QByteArray &eol);

    QByteArray m_bytes;             // the file as it is, each line with its own line end
};
