/*
 * Renders a Report as a fixed-width text table or as JSON, from the same header lines, rows and
 * notes. Rows with a Summary give count, min, p50, p99 and max. Other rows give one optional
 * value, which the table puts in the p50 column. The table formats its numbers with FormatFigure,
 * whose precision follows magnitude, while JSON uses six significant digits and null.
 */
#include "report.h"

#include <cmath>

namespace {

std::string JsonString(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// JSON has no NaN or infinity, so those become null; %.6g turns 1234567 into 1.23457e+06.
std::string JsonNumber(double value)
{
    if (!std::isfinite(value))
        return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// Rows whose met is unset get no verdict; a miss is capitalised so it stands out in the last
// column.
const char *Verdict(const ReportRow &row)
{
    if (!row.met)
        return "";
    return *row.met ? "met" : "MISSED";
}

} // namespace

std::string FormatFigure(double value)
{
    char text[32];
    const double size = std::fabs(value);
    if (size >= 100 || value == 0)
        std::snprintf(text, sizeof text, "%.0f", value);
    else if (size >= 10)
        std::snprintf(text, sizeof text, "%.1f", value);
    else if (size >= 1)
        std::snprintf(text, sizeof text, "%.2f", value);
    else
        std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

void PrintTable(std::FILE *out, const Report &report)
{
    for (const std::string &line : report.header)
        std::fprintf(out, "%s\n", line.c_str());
    std::fprintf(out, "\n%-34s %-9s %5s %8s %8s %8s %8s %-5s  %-34s %s\n", "figure", "target", "n",
                 "min", "p50", "p99", "max", "unit", "goal", "");
    std::string previous;
    for (const ReportRow &row : report.rows) {
        // Adjacent rows of the same figure show its name once; a figure that recurs after another
        // is named again.
        const std::string figure = row.figure == previous ? "" : row.figure;
        previous = row.figure;
        if (row.summary) {
            const Summary &s = *row.summary;
            std::fprintf(out, "%-34s %-9s %5zu %8s %8s %8s %8s %-5s  %-34s %s\n", figure.c_str(),
                         row.target.c_str(), s.count, FormatFigure(s.min).c_str(),
                         FormatFigure(s.p50).c_str(), FormatFigure(s.p99).c_str(),
                         FormatFigure(s.max).c_str(), row.unit.c_str(), row.goal.c_str(),
                         Verdict(row));
        } else {
            // A row without a summary shows "-" when its value is absent, a rounded integer for
            // counts (41.6 gives 42), and otherwise FormatFigure's rendering.
            const std::string value = !row.value ? std::string("-")
                : row.count                      ? std::to_string(std::llround(*row.value))
                                                 : FormatFigure(*row.value);
            std::fprintf(out, "%-34s %-9s %5s %8s %8s %8s %8s %-5s  %-34s %s\n", figure.c_str(),
                         row.target.c_str(), "", "", value.c_str(), "", "",
                         row.unit.c_str(), row.goal.c_str(), Verdict(row));
        }
    }
    for (const std::string &note : report.notes)
        std::fprintf(out, "%s\n", note.c_str());
}

void PrintJson(std::FILE *out, const Report &report)
{
    std::fprintf(out, "{\n  \"header\": [");
    for (size_t i = 0; i < report.header.size(); ++i)
        std::fprintf(out, "%s%s", i ? ", " : "", JsonString(report.header[i]).c_str());
    std::fprintf(out, "],\n  \"figures\": [\n");
    for (size_t i = 0; i < report.rows.size(); ++i) {
        const ReportRow &row = report.rows[i];
        std::fprintf(out, "    {\"figure\": %s, \"target\": %s, \"unit\": %s",
                     JsonString(row.figure).c_str(), JsonString(row.target).c_str(),
                     JsonString(row.unit).c_str());
        if (row.summary) {
            const Summary &s = *row.summary;
            std::fprintf(out, ", \"n\": %zu, \"min\": %s, \"p50\": %s, \"p99\": %s, \"max\": %s",
                         s.count, JsonNumber(s.min).c_str(), JsonNumber(s.p50).c_str(),
                         JsonNumber(s.p99).c_str(), JsonNumber(s.max).c_str());
        }
        // Absent fields are left out rather than written as null, so readers must test for value,
        // goal and met.
        if (row.value)
            std::fprintf(out, ", \"value\": %s", JsonNumber(*row.value).c_str());
        if (!row.goal.empty())
            std::fprintf(out, ", \"goal\": %s", JsonString(row.goal).c_str());
        if (row.met)
            std::fprintf(out, ", \"met\": %s", *row.met ? "true" : "false");
        // Only the last row omits the trailing comma, which JSON does not allow.
        std::fprintf(out, "}%s\n", i + 1 < report.rows.size() ? "," : "");
    }
    std::fprintf(out, "  ],\n  \"notes\": [");
    for (size_t i = 0; i < report.notes.size(); ++i)
        std::fprintf(out, "%s%s", i ? ", " : "", JsonString(report.notes[i]).c_str());
    std::fprintf(out, "]\n}\n");
}
