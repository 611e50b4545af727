#pragma once

#include <array>

// The constant data of the harmonic generator.
// clang-format off
namespace zet {

// Analysis window over a 64-entry frame of the low band; its peak sits at entry 43.
inline constexpr std::array<float, 64> vbass_analysis_window{
    0.0102748f, 0.01742011f, 0.02161499f, 0.02254217f, 0.02092895f, 0.01654603f, 0.01008072f, 0.001715914f,
    -0.007666883f, -0.01771959f, -0.0274296f, -0.03635405f, -0.04342846f, -0.04819747f, -0.04962385f, -0.04731918f,
    -0.04035101f, -0.02846848f, -0.01090848f, 0.01238609f, 0.04195964f, 0.07763255f, 0.119701f, 0.167731f,
    0.2216885f, 0.2808115f, 0.3448157f, 0.4127076f, 0.4839905f, 0.5574876f, 0.6325469f, 0.7078701f,
    0.7827194f, 0.8557473f, 0.9262032f, 0.9927651f, 1.054742f, 1.110909f, 1.160704f, 1.203062f,
    1.237607f, 1.263486f, 1.280559f, 1.288217f, 1.286571f, 1.275286f, 1.254745f, 1.224881f,
    1.186344f, 1.13932f, 1.084696f, 1.022878f, 0.9549446f, 0.8814716f, 0.8036799f, 0.7222604f,
    0.6385158f, 0.5531903f, 0.4676108f, 0.3825117f, 0.2991778f, 0.218295f, 0.1410195f, 0.06790513f,
};

// Crossfade of output bins 8 ... 23 into QMF band 0 (falling) ...
inline constexpr std::array<float, 16> vbass_fall_window{
    0.9997103f, 1.0f, 0.9989435f, 0.9924869f, 0.9752571f, 0.941483f, 0.8864331f, 0.8077831f,
    0.7067022f, 0.5883225f, 0.4613151f, 0.3364901f, 0.2246453f, 0.1341901f, 0.06921866f, 0.02853602f,
};

// ... and into QMF band 1 (rising).
inline constexpr std::array<float, 16> vbass_rise_window{
    0.00634681f, 0.0290078f, 0.06984161f, 0.1348411f, 0.2251845f, 0.3368532f, 0.4615112f, 0.5884004f,
    0.7067021f, 0.8076798f, 0.8860661f, 0.9404671f, 0.9728796f, 0.9875981f, 0.9898316f, 0.9843066f,
};

// Overlap-add weights of the eight time values a frame adds to an accumulator.
inline constexpr std::array<float, 8> vbass_output_weights{
    0.04801618f, 0.5107152f, 0.8661217f, 0.8506932f, 0.5005397f, 0.1186037f, -0.03345971f, 0.001213334f,
};

}  // namespace zet
// clang-format on
