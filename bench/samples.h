#pragma once

#include <cstddef>
#include <vector>

// The summary the report gives of a set of samples. Percentiles are nearest-rank: p99 of
// 2,000 samples is the 1,980th smallest, a value that was really measured.
struct Summary {
    size_t count = 0;
    double min = 0;
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

// Summary of `samples` (any order); all zero when there are none.
Summary Summarize(std::vector<double> samples);
