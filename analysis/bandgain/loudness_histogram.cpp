// The short-term loudness histogram: one entry per 50 ms of calls, the strongest candidate of each
// period, in a ring of the last 80 entries; each entry shares a quarter of its weight with each
// neighbour bin.
#include <algorithm>
#include <cmath>

#include "analysis/bandgain/bandgain_state.h"

namespace zet {

namespace {

std::int32_t bin_of(const loudness_histogram* h, float loudness) {
    const auto last = static_cast<std::int32_t>(h->bin_count) - 1;
    if (loudness >= h->upper_bound) return last;
    if (!(loudness > h->lower_bound)) return 0;
    const float position = std::floor(static_cast<float>(h->bins_per_unit) * (loudness - h->lower_bound));
    return position < static_cast<float>(last) ? static_cast<std::int32_t>(position) : last;
}

// Adds weight to a bin and a share of it to each neighbour that exists.
void spread_weight(loudness_histogram* h, std::int32_t bin, float weight) {
    const auto last = static_cast<std::int32_t>(h->bin_count) - 1;
    const float share = h->neighbour_share * weight;
    h->bins[bin] = h->bins[bin] + weight;
    h->total = h->total + weight;
    if (bin > 0) {
        h->bins[bin - 1] = h->bins[bin - 1] + share;
        h->total = h->total + share;
    }
    if (bin < last) {
        h->bins[bin + 1] = h->bins[bin + 1] + share;
        h->total = h->total + share;
    }
}

}  // namespace

void loudness_histogram_reset(loudness_histogram* h) {
    h->bins.fill(0.0f);
    h->total = 0.0f;
    h->ring_bins.fill(0);
    h->ring_weights.fill(0.0f);
    h->write_index = 0;
    h->ring_fill = 0;
    h->accumulator = 0.0f;
    h->first_in_period = 1;
    h->candidate_loudness = h->lower_bound;
    h->candidate_weight = 0.0f;
}

void loudness_histogram_add(loudness_histogram* h, float loudness, float weight) {
    if (h->first_in_period != 0) {
        h->candidate_loudness = loudness;
        h->candidate_weight = weight;
        h->first_in_period = 0;
    } else if (weight > h->candidate_weight ||
               (weight == h->candidate_weight && loudness > h->candidate_loudness)) {
        h->candidate_loudness = loudness;
        h->candidate_weight = weight;
    }
    const float accumulated = h->accumulator + h->commit_increment;
    if (accumulated < h->commit_threshold) {
        h->accumulator = accumulated;
        return;
    }
    h->accumulator = accumulated - h->commit_threshold;
    h->first_in_period = 1;

    // The oldest entry leaves, the period's candidate takes its slot.
    const std::uint32_t slot = h->write_index;
    spread_weight(h, h->ring_bins[slot], -h->ring_weights[slot]);
    const std::int32_t bin = bin_of(h, h->candidate_loudness);
    const float entry_weight = h->candidate_weight * h->weight_scale;
    h->ring_bins[slot] = bin;
    h->ring_weights[slot] = entry_weight;
    spread_weight(h, bin, entry_weight);
    h->write_index = (slot + 1) % h->ring_capacity;
    h->ring_fill = std::min(h->ring_capacity, h->ring_fill + 1);
}

float loudness_histogram_density(const loudness_histogram* h, float loudness) {
    if (h->total == 0.0f) return 0.0f;
    return h->bins[bin_of(h, loudness)] / h->total;
}

}  // namespace zet
