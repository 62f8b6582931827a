/*
 * Summarize sorts its own copy of the samples, takes min and max from the ends and nearest-rank
 * p50 and p99 from NearestRank. An empty set returns a Summary with every field zero.
 */
#include "samples.h"

#include <algorithm>
#include <cmath>

namespace {

double NearestRank(const std::vector<double> &sorted, double fraction)
{
    // The rank is 1-based: 0.99 of 2,000 gives 1,980, which is index 1,979. The clamp keeps a rank
    // of 0 at the first sample.
    const auto rank = size_t(std::ceil(fraction * double(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

} // namespace

Summary Summarize(std::vector<double> samples)
{
    Summary summary;
    if (samples.empty())
        return summary;
    std::sort(samples.begin(), samples.end());
    summary.count = samples.size();
    summary.min = samples.front();
    summary.p50 = NearestRank(samples, 0.50);
    summary.p99 = NearestRank(samples, 0.99);
    summary.max = samples.back();
    return summary;
}
