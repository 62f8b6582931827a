#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <optional>

// An INI file held in memory with the behaviour of the Windows profile-string functions
// that existing Config.INI files rely on:
// - section and key names match without regard to case; the first match wins;
// - a value read has blanks and tabs around it removed, loses one pair of matching
//   single or double quotes around it, and is cut to its first 1023 characters;
// - a present key with an empty value reads as empty, not as missing;
// - a write replaces the value in place, appends a missing key after the last line of its
//   section and a missing section at the end; every other line keeps its bytes.
// Lines end in LF or CR LF; a write uses the file's own line end (CR LF for a new file).
class ProfileDocument
{
public:
    static constexpr qsizetype kMaxValueLength = 1023;

    ProfileDocument() = default;
    explicit ProfileDocument(const QByteArray &fileBytes);

    // The value of `key` in `section`, or nothing when either is missing.
    std::optional<QByteArray> Read(QByteArrayView section, QByteArrayView key) const;

    // Sets `key` in `section` to `value`. Refuses (false, document unchanged) a value that
    // a line cannot hold: one with a zero byte, CR or LF.
    bool Write(QByteArrayView section, QByteArrayView key, const QByteArray &value);

    // True for a value that Write accepts and Read gives back unchanged.
    static bool IsRoundTripValue(QByteArrayView value);

    QByteArray Bytes() const;

private:
    struct LineRange {
        qsizetype header = -1;     // index of the section's header line
        qsizetype end = -1;        // one past its last line
    };
    std::optional<LineRange> FindSection(QByteArrayView section) const;
    qsizetype FindKey(const LineRange &range, QByteArrayView key) const;
    QByteArray LineEnd() const;

    QList<QByteArray> m_lines;     // each with its own line end, if it has one
};
