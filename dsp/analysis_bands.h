#pragma once

#include <array>
#include <cstdint>

#include "dsp/band_matrix.h"

// The analysis bands: the one frequency grid of every band module, per module rate. Each band groups
// a run of entries of the hybrid band list (the 16 hybrid sub-bands of QMF bands 0 to 2, then QMF bands
// 3 to 63) and has a centre frequency, onto which user curves are mapped.
//
// Band rows are always max_analysis_bands entries wide. Per-rate tables are indexed by the rate class:
// 0 at 32000 Hz, 1 at 44100 Hz, 2 at 48000 Hz and for the 96000 and 192000 Hz streams, whose modules
// run at 48000 Hz.
namespace zet {

inline constexpr std::uint32_t hybrid_band_list_count = 77;
inline constexpr std::uint32_t hybrid_subband_count = 16;
inline constexpr std::uint32_t band_rate_classes = 3;

constexpr std::uint32_t band_rate_class(std::uint32_t rate) {
    return rate == 32000 ? 0u : rate == 44100 ? 1u : 2u;
}

// 19 bands at 32000 Hz, 20 otherwise.
constexpr std::uint32_t analysis_band_count_of_class(std::uint32_t rate_class) {
    return rate_class == 0 ? 19u : 20u;
}

constexpr std::uint32_t analysis_band_count(std::uint32_t rate) {
    return analysis_band_count_of_class(band_rate_class(rate));
}

// Exclusive end of every band's run of hybrid band list entries; a band starts where the previous one
// ends. At 32000 Hz the twentieth run is empty.
inline constexpr std::array<std::array<std::uint8_t, max_analysis_bands>, band_rate_classes>
    analysis_band_end_table{{
        {2, 4, 7, 10, 12, 15, 17, 18, 19, 21, 23, 26, 29, 33, 39, 45, 53, 62, 77, 77},
        {2, 4, 5, 7, 10, 12, 14, 15, 17, 18, 20, 22, 25, 28, 31, 36, 42, 48, 58, 77},
        {2, 4, 5, 7, 10, 12, 14, 15, 17, 18, 20, 22, 24, 27, 30, 34, 40, 46, 54, 77},
    }};

// Centre frequency of every band, Hz. At 32000 Hz the twentieth entry belongs to no band.
inline constexpr std::array<std::array<std::uint32_t, max_analysis_bands>, band_rate_classes>
    analysis_band_centre_table{{
        {31,   94,   188,  313,  438,  625,  875,  1125,  1375,  1750,
         2250, 2875, 3625, 4500, 5750, 7250, 9000, 11125, 14125, 0},
        {43,   129,  215,  301,  431,  603,  775,  947,   1206,  1550,
         2067, 2756, 3618, 4651, 5685, 7063, 8958, 11025, 13781, 18777},
        {47,   141,  234,  328,  469,  656,  844,  1031,  1313,  1688,
         2250, 3000, 3750, 4688, 5813, 7125, 9000, 11250, 13875, 19688},
    }};

// Centres of the hybrid sub-bands in eighths of a QMF band (QMF band b spans b to b + 1).
inline constexpr std::array<std::uint8_t, hybrid_subband_count> hybrid_subband_centre_eighths{
    1, 1, 3, 3, 5, 6, 7, 9, 10, 11, 14, 14, 18, 18, 22, 26};

// Centre frequencies of the hybrid band list at a module rate: m * rate / 128 Hz, rounded to the
// nearest integer with halves going upward, m being the centre in QMF bands (entry k from 16 on is QMF
// band k - 13, centred at k - 13 + 0.5). Ascending, with repeats.
constexpr std::array<std::uint32_t, hybrid_band_list_count> hybrid_band_centres_at(std::uint32_t rate) {
    std::array<std::uint32_t, hybrid_band_list_count> centres{};
    for (std::uint32_t k = 0; k < hybrid_band_list_count; ++k) {
        const std::uint32_t eighths =
            k < hybrid_subband_count ? hybrid_subband_centre_eighths[k] : (k - 13) * 8 + 4;
        centres[k] = (eighths * rate + 512) / 1024;
    }
    return centres;
}

inline constexpr std::array<std::array<std::uint32_t, hybrid_band_list_count>, band_rate_classes>
    hybrid_band_centre_table{{
        hybrid_band_centres_at(32000),
        hybrid_band_centres_at(44100),
        hybrid_band_centres_at(48000),
    }};

// The tables of a rate class (ends) or of a module rate (centres), as the modules keep them.
inline const std::uint8_t* analysis_band_ends(std::uint32_t rate_class) {
    return analysis_band_end_table[rate_class < band_rate_classes ? rate_class : band_rate_classes - 1]
        .data();
}
inline const std::uint32_t* analysis_band_centres(std::uint32_t rate) {
    return analysis_band_centre_table[band_rate_class(rate)].data();
}
inline const std::uint32_t* hybrid_band_centres(std::uint32_t rate) {
    return hybrid_band_centre_table[band_rate_class(rate)].data();
}

}  // namespace zet
