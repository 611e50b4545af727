// The band meter written by one thread while another reads it, as the block thread and a getter do.
// Run under ThreadSanitizer, every value must be one whole word on both sides.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "core/bands/band_meter.h"
#include "dsp/analysis_bands.h"
#include "signals.h"

namespace zet {
namespace {

TEST(BandMeterThreads, ReadsDuringBlocksSeeWholeValues) {
    std::vector<unsigned char> memory(band_meter_size());
    band_meter* meter = band_meter_init(memory.data(), 48000);
    std::atomic<bool> done{false};
    std::atomic<bool> reading{false};  // the blocks start once the reader runs, however busy the machine

    std::thread block([&] {
        while (!reading) std::this_thread::yield();
        std::array<std::int32_t, 20> report{};
        std::array<float, 20> levels{};
        for (int b = 0; b < 20000; ++b) {
            for (std::uint32_t i = 0; i < 20; ++i) {
                report[i] = (b % 2 == 0) ? 100 : -100;
                levels[i] = (b % 2 == 0) ? 0.1f : -0.5f;
            }
            band_meter_process(meter, 20, report.data(), levels.data());
        }
        done = true;
    });

    const std::uint32_t frequencies[] = {100, 1000, 10000};
    std::array<std::int32_t, 20> current{}, smoothed{};
    int reads = 0;
    while (!done) {
        reading = true;
        band_meter_copy_current(meter, current.data(), 20);
        band_meter_copy_smoothed(meter, smoothed.data(), 20);
        for (std::uint32_t i = 0; i < 20; ++i) {
            ASSERT_TRUE(current[i] == 100 || current[i] == -100 || current[i] == 0) << current[i];
            ASSERT_GE(smoothed[i], -192);
            ASSERT_LE(smoothed[i], 576);
        }
        band_meter_map_bands(meter, analysis_band_centres(48000), 20, 3, frequencies);
        band_meter_read_bands(meter, smoothed.data(), current.data());
        ++reads;
    }
    block.join();
    EXPECT_GT(reads, 0);
}

// A stream on one thread while another reads the meter, the regrouped meter and the regulator's
// reports, as a control panel would.
TEST(BandMeterThreads, GettersDuringAStream) {
    test::core c(48000, 0);
    const std::size_t frames = 48000;
    const test::channels_t in{test::noise(frames, 0.3f, 1), test::sine(frames, 1000.0, 48000, 0.5f)};
    std::atomic<bool> done{false};
    std::atomic<bool> reading{false};
    std::thread stream([&] {
        while (!reading) std::this_thread::yield();
        c.run(in, 2);
        done = true;
    });
    const std::uint32_t frequencies[] = {100, 1000, 10000};
    std::uint32_t count = 0;
    std::array<std::uint32_t, 20> centres{};
    std::array<std::int32_t, 20> current{}, smoothed{}, gains{}, levels{};
    int reads = 0;
    while (!done) {
        reading = true;
        zet_fmxr_get_band_meter(c.get(), &count, centres.data(), current.data(), smoothed.data());
        zet_fmxr_get_band_meter_at(c.get(), 3, frequencies, current.data(), smoothed.data());
        zet_fmxr_get_regulator_bands(c.get(), &count, gains.data(), levels.data());
        for (std::uint32_t i = 0; i < count; ++i) {
            ASSERT_LE(gains[i], 0);
            ASSERT_GE(levels[i], -2080);
        }
        ++reads;
    }
    stream.join();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(count, 20u);
}

}  // namespace
}  // namespace zet
