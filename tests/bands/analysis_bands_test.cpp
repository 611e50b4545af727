#include "dsp/analysis_bands.h"

#include <gtest/gtest.h>

#include "core/bands/gain_stage.h"

namespace zet {
namespace {

constexpr std::uint32_t class_rates[band_rate_classes] = {32000, 44100, 48000};

TEST(AnalysisBands, RateClassesAndCounts) {
    EXPECT_EQ(band_rate_class(32000), 0u);
    EXPECT_EQ(band_rate_class(44100), 1u);
    for (std::uint32_t rate : {48000u, 96000u, 192000u}) EXPECT_EQ(band_rate_class(rate), 2u);
    EXPECT_EQ(analysis_band_count(32000), 19u);
    EXPECT_EQ(analysis_band_count(44100), 20u);
    EXPECT_EQ(analysis_band_count(96000), 20u);
}

TEST(AnalysisBands, HybridListCentres) {
    const auto& at48 = hybrid_band_centre_table[2];
    const std::uint32_t first[] = {47, 47, 141, 141, 234};
    for (std::uint32_t k = 0; k < 5; ++k) EXPECT_EQ(at48[k], first[k]);
    EXPECT_EQ(at48[16], 1313u);  // QMF band 3: 3.5 x 375 Hz, the half rounded up
    EXPECT_EQ(at48[65], 19688u);
    EXPECT_EQ(at48[66], 20063u);
    EXPECT_EQ(hybrid_band_centre_table[0][0], 31u);      // 0.125 x 250 Hz
    EXPECT_EQ(hybrid_band_centre_table[1][76], 21878u);  // 63.5 x 344.53 Hz
    for (const auto& centres : hybrid_band_centre_table)
        for (std::uint32_t k = 1; k < hybrid_band_list_count; ++k) EXPECT_LE(centres[k - 1], centres[k]) << k;
}

// The band layout, the band centres and the peak offsets are separate tables; each must agree with
// the others.
TEST(AnalysisBands, TablesAgreeWithEachOther) {
    for (std::uint32_t rc = 0; rc < band_rate_classes; ++rc) {
        SCOPED_TRACE(class_rates[rc]);
        const std::uint32_t bands = analysis_band_count_of_class(rc);
        const auto& ends = analysis_band_end_table[rc];
        const auto& hybrid = hybrid_band_centre_table[rc];
        EXPECT_EQ(ends[bands - 1], hybrid_band_list_count);
        std::uint32_t start = 0;
        for (std::uint32_t j = 0; j < max_analysis_bands; ++j) {
            const std::uint32_t end = ends[j];
            const std::uint32_t width = end - start;
            if (j < bands) {
                ASSERT_GT(end, start) << j;
                // The centre lies within the frequencies of the band's hybrid entries.
                EXPECT_GE(analysis_band_centre_table[rc][j], hybrid[start]) << j;
                EXPECT_LE(analysis_band_centre_table[rc][j], hybrid[end - 1]) << j;
                if (j > 0) {
                    EXPECT_GT(analysis_band_centre_table[rc][j], analysis_band_centre_table[rc][j - 1]);
                }
                // Offset: the smallest o >= 2 with 4^o >= 8 x width.
                int o = 2;
                while ((1u << (2 * o)) < 8 * width) ++o;
                EXPECT_EQ(band_peak_offsets[rc][j], o) << j;
            } else {
                EXPECT_EQ(width, 0u);  // the twentieth band at 32000 Hz is empty
                EXPECT_EQ(band_peak_offsets[rc][j], 4);
            }
            start = end;
        }
    }
}

}  // namespace
}  // namespace zet
