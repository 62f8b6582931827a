#pragma once

#include "samples.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// One line of the result: a distribution (min, p50, p99, max over its samples) or a single
// figure, with the goal it is held to, if any, and whether this run met it.
struct ReportRow {
    std::string figure;             // "client-to-serial latency"
    std::string target;             // "ha-server", "floor", "ser2net"
    std::string unit;               // "us", "ms", "KB/s", "MB", ...
    std::optional<Summary> summary;
    std::optional<double> value;
    bool count = false;             // a number of events: printed whole
    std::string goal;               // empty for the anchors
    std::optional<bool> met;
};

struct Report {
    std::vector<std::string> header;    // what ran, where, when
    std::vector<ReportRow> rows;
    std::vector<std::string> notes;     // what was skipped, and why
};

// The table for people: one line per row, single figures in the p50 column.
void PrintTable(std::FILE *out, const Report &report);
// The same content as one JSON object.
void PrintJson(std::FILE *out, const Report &report);

// "12.3", "0.041", "5312": as many digits as the size of the figure calls for.
std::string FormatFigure(double value);
