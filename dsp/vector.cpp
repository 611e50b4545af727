#include "dsp/vector.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace zet {

void vector_fill(std::span<float> destination, float value) {
    for (float& v : destination) v = value;
}

float vector_max(std::span<const float> values) {
    if (values.empty()) return 0.0f;
    float largest = values[0];
    for (std::size_t i = 1; i < values.size(); ++i) largest = values[i] > largest ? values[i] : largest;
    return largest;
}

float vector_min(std::span<const float> values) {
    if (values.empty()) return 0.0f;
    float smallest = values[0];
    for (std::size_t i = 1; i < values.size(); ++i) smallest = values[i] < smallest ? values[i] : smallest;
    return smallest;
}

void vector_max_every(std::span<const float> a, std::span<const float> b, std::span<float> destination) {
    const std::size_t count = std::min({a.size(), b.size(), destination.size()});
    for (std::size_t i = 0; i < count; ++i) destination[i] = a[i] > b[i] ? a[i] : b[i];
}

void vector_mul_const(std::span<const float> source, float factor, std::span<float> destination) {
    const std::size_t count = std::min(source.size(), destination.size());
    for (std::size_t i = 0; i < count; ++i) destination[i] = source[i] * factor;
}

void vector_mul_const(std::span<float> values, float factor) {
    for (float& v : values) v = v * factor;
}

float vector_max_abs(std::span<const float> values) {
    const float largest = std::fabs(vector_max(values));
    const float smallest = std::fabs(vector_min(values));
    return largest > smallest ? largest : smallest;
}

float vector_max_abs_dup(std::span<const float> values) {
    const std::size_t count = values.size();
    if (count < 4) return vector_max_abs(values);
    float largest[4] = {values[0], values[1], values[2], values[3]};
    float smallest[4] = {values[0], values[1], values[2], values[3]};
    std::size_t i = 4;
    for (; i + 4 <= count; i += 4) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            const float v = values[i + lane];
            largest[lane] = v > largest[lane] ? v : largest[lane];
            smallest[lane] = v < smallest[lane] ? v : smallest[lane];
        }
    }
    for (; i < count; ++i) {
        largest[0] = values[i] > largest[0] ? values[i] : largest[0];
        smallest[0] = values[i] < smallest[0] ? values[i] : smallest[0];
    }
    const float high = std::max(std::max(largest[0], largest[1]), std::max(largest[2], largest[3]));
    const float low = std::min(std::min(smallest[0], smallest[1]), std::min(smallest[2], smallest[3]));
    return std::fabs(high) > std::fabs(low) ? std::fabs(high) : std::fabs(low);
}

}  // namespace zet
