/*
 * Checks the virtual bass module on hand-made hybrid blocks and bare spectra, with no filterbank
 * around it. The bass fixture owns the object, its scratch and one block: a test sets params,
 * calls apply, then repeats clear, fill and process, because process writes its output over the
 * input. run_tone drives that loop with a complex tone and sums the sub-bands back into QMF bands,
 * from which amplitude_at reads single components. The generator fixture goes past the delay line
 * and feeds a spectrum straight to vbass_generate. The remaining tests cover the position lookups,
 * the derived values in the params record, and what restart, clearing and reset leave in the
 * state.
 */
#include "core/bass/vbass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "core/bass/vbass_params.h"
#include "dsp/carve.h"

namespace zet {
namespace {

constexpr double pi = 3.14159265358979323846;
// With four slots per block, the module's delay of 16 slots is exactly four blocks, which the mode
// 0 test relies on.
constexpr std::uint32_t slots = 4;
// The sub-bands whose sum gives back QMF band 0. Sub-band 11 and those from 13 up are in neither
// this list nor the next; PositionsChooseTheSubbands expects them to stay at zero.
constexpr std::array<std::uint32_t, 8> band0_subbands{0, 1, 2, 3, 4, 6, 7, 9};
constexpr std::array<std::uint32_t, 4> band1_subbands{5, 8, 10, 12};

// One virtual bass object with its scratch and a hybrid block, in heap memory.
class bass {
  public:
    // A new object runs with the params as vbass_params_init leaves them, and the tests for mode 0
    // use it that way without calling apply. state_ and block_ point into the fixture's own
    // vectors, so hand a bass on by reference, as run_tone takes it; a copy would still point into
    // the first one's memory.
    explicit bass(std::uint32_t module_rate = 48000)
        : rate_(module_rate), memory_(vbass_size()), scratch_(vbass_scratch_size()) {
        state_ = vbass_init(memory_.data());
        vbass_params_init(&params_, module_rate);
        // The layout runs twice: first on a null base to learn the size, then on the allocated
        // bytes to place the buffer. Both calls need the same arguments, or the memory would not
        // match what is placed in it.
        carver count(nullptr);
        qmf_buffer_layout(count, 8, slots, 80);
        buffer_memory_.assign(count.used(), 0);
        carver c(buffer_memory_.data());
        block_ = qmf_buffer_layout(c, 8, slots, 80);
        block_->slots = slots;
        // Each slot has room for 80 values, of which 77 are declared as bands. clear and the mode
        // 0 test still go through all 80.
        block_->bands = 77;
    }

    vbass_params& params() { return params_; }
    // Tests change the fields of params() directly, so the dirty flag is raised by hand here.
    // Changes that affect derived values go through this call before the next process.
    void apply() {
        params_.dirty = 1;
        vbass_params_apply(&params_, rate_);
    }
    vbass_state* state() { return state_; }
    qmf_buffer* block() { return block_; }
    cplx& at(std::uint32_t ch, std::uint32_t s, std::uint32_t k) { return block_->planes[ch][s][k]; }

    // Also sets the channel count that the next process call sees. It has to run before each new
    // block, since the block still holds the previous output.
    void clear(std::uint32_t channels) {
        block_->channels = channels;
        for (std::uint32_t ch = 0; ch < channels; ++ch)
            for (std::uint32_t s = 0; s < slots; ++s)
                for (std::uint32_t k = 0; k < 80; ++k) at(ch, s, k) = {0.0f, 0.0f};
    }
    // The settings are fetched from params_ on each call, so an apply between two blocks takes
    // effect at the next block while the state runs on.
    void process() { vbass_process(state_, vbass_settings_of(params_), block_, scratch_.data()); }

  private:
    std::uint32_t rate_;
    std::vector<unsigned char> memory_;
    std::vector<unsigned char> scratch_;
    std::vector<unsigned char> buffer_memory_;
    vbass_state* state_;
    vbass_params params_;
    qmf_buffer* block_;
};

using slot_signal = std::vector<std::complex<double>>;

// A tone of hz at the time-slot rate, as QMF band 0 carries it: all of it in hybrid sub-band 0 (the
// module sums the band's sub-bands back), on the given channels.
struct tone_run {
    std::vector<slot_signal> band0;  // per channel: QMF band 0 rebuilt from the output sub-bands
    std::vector<slot_signal> band1;  // per channel: the sum of QMF band 1's sub-bands
    // Sums of squared magnitudes, not means, so they grow with the number of blocks run.
    std::vector<std::array<double, 16>> subband_energy;  // per channel, after the start-up
};

// The returned signals hold blocks * slots values per channel, 1200 by default. Channels from
// tone_channels up to channels are sent silence, so whatever appears in them was put there by the
// module. The state of b carries over from earlier runs.
tone_run run_tone(bass& b, double hz, double slot_rate, std::uint32_t channels, std::uint32_t tone_channels,
                  int blocks = 300, float amplitude = 0.1f) {
    tone_run r;
    r.band0.resize(channels);
    r.band1.resize(channels);
    r.subband_energy.assign(channels, {});
    for (int blk = 0; blk < blocks; ++blk) {
        b.clear(channels);
        for (std::uint32_t s = 0; s < slots; ++s) {
            // The slot index runs on across blocks, so the tone has no phase jump at a block edge:
            // block 2, slot 3 is sample 11. At 80 Hz and 750 slots per second each slot advances
            // the phase by 38.4 degrees.
            const double phase = 2.0 * pi * hz / slot_rate * (blk * slots + s);
            for (std::uint32_t ch = 0; ch < tone_channels; ++ch)
                b.at(ch, s, 0) = {float(amplitude * std::cos(phase)), float(amplitude * std::sin(phase))};
        }
        b.process();
        for (std::uint32_t ch = 0; ch < channels; ++ch)
            for (std::uint32_t s = 0; s < slots; ++s) {
                std::complex<double> low = 0.0, high = 0.0;
                for (const std::uint32_t k : band0_subbands) {
                    const cplx v = b.at(ch, s, k);
                    // Sub-bands 1 and 3 enter the sum conjugated: a value of 0.1 + 0.2i in
                    // sub-band 1 adds 0.1 - 0.2i. Summed as they stand, harmonics there would not
                    // rebuild band 0.
                    low += std::complex<double>(v.re, (k == 1 || k == 3) ? -v.im : v.im);
                }
                for (const std::uint32_t k : band1_subbands)
                    high += std::complex<double>(b.at(ch, s, k).re, b.at(ch, s, k).im);
                r.band0[ch].push_back(low);
                r.band1[ch].push_back(high);
                // 100 blocks are 400 slots, the same start-up that amplitude_at skips.
                if (blk >= 100)
                    for (std::uint32_t k = 0; k < 16; ++k)
                        r.subband_energy[ch][k] +=
                            std::norm(std::complex<double>(b.at(ch, s, k).re, b.at(ch, s, k).im));
            }
    }
    return r;
}

// Amplitude of the component at hz in a slot signal after the start-up, through a Hann window so
// that a strong neighbour does not leak into it.
double amplitude_at(const slot_signal& x, double hz, double slot_rate) {
    std::complex<double> sum = 0.0;
    double weights = 0.0;
    // The signal must be longer than this. The shortest run whose amplitude or energy is read has
    // 300 blocks, or 1200 slots, which leaves 800 to measure.
    const std::size_t first = 400;
    const double length = double(x.size() - first);
    for (std::size_t i = first; i < x.size(); ++i) {
        // The half-sample offset makes the window symmetric over the measured stretch.
        const double w = 0.5 - 0.5 * std::cos(2.0 * pi * (double(i - first) + 0.5) / length);
        // Turning the signal back by hz brings that component to rest, so it adds up while others
        // average out. The signal is complex, so dividing by the sum of the weights gives the
        // amplitude itself, with no factor of two as for a real cosine.
        sum += w * x[i] * std::exp(std::complex<double>(0.0, -2.0 * pi * hz / slot_rate * double(i)));
        weights += w;
    }
    return std::abs(sum) / weights;
}

double db(double ratio) {
    // The small offset keeps the logarithm finite: a ratio of zero gives -600 dB, which still
    // passes the upper limits below.
    return 20.0 * std::log10(ratio + 1e-30);
}

TEST(VirtualBass, ModeZeroDelaysEveryChannelBySixteenSlots) {
    bass b;
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<std::vector<cplx>> sent;  // per block, every channel, slot and value
    for (int blk = 0; blk < 12; ++blk) {
        b.clear(5);
        std::vector<cplx> values;
        for (std::uint32_t ch = 0; ch < 5; ++ch)
            for (std::uint32_t s = 0; s < slots; ++s)
                for (std::uint32_t k = 0; k < 80; ++k) {
                    b.at(ch, s, k) = {noise(rng), noise(rng)};
                    values.push_back(b.at(ch, s, k));
                }
        // The input is kept before process overwrites the block.
        sent.push_back(values);
        b.process();
        std::size_t i = 0;
        for (std::uint32_t ch = 0; ch < 5; ++ch)
            for (std::uint32_t s = 0; s < slots; ++s)
                for (std::uint32_t k = 0; k < 80; ++k, ++i) {
                    // Block 5 must return block 1, and blocks 0 to 3 return the silence the delay
                    // line starts with. The comparison is exact because mode 0 may move values but
                    // not alter them.
                    const cplx expected = blk >= 4 ? sent[blk - 4][i] : cplx{0.0f, 0.0f};
                    ASSERT_EQ(b.at(ch, s, k).re, expected.re) << "block " << blk << " channel " << ch;
                    ASSERT_EQ(b.at(ch, s, k).im, expected.im) << "block " << blk << " channel " << ch;
                }
    }
}

// An 80 Hz tone gains components at 160, 240 and 320 Hz, by mode, each near its harmonic gain, and
// nothing else of note.
TEST(VirtualBass, HarmonicsByModeNearTheirGains) {
    // 48000 Hz divided by 64 bands.
    const double slot_rate = 750.0;
    // For harmonics 2, 3 and 4. GainsAndRangesOfTheRecord checks the same gains as linear factors,
    // the first being about 0.795, or -2 dB.
    const double expected_db[3] = {-2.0, -9.0, -12.0};
    for (int mode = 0; mode <= 3; ++mode) {
        SCOPED_TRACE(mode);
        bass b;
        b.params().mode = mode;
        b.apply();
        const tone_run r = run_tone(b, 80.0, slot_rate, 2, 2);
        for (std::uint32_t ch = 0; ch < 2; ++ch) {
            EXPECT_NEAR(amplitude_at(r.band0[ch], 80.0, slot_rate), 0.1, 1e-4);  // the tone passes unchanged
            for (int h = 2; h <= 4; ++h) {
                const double level = db(amplitude_at(r.band0[ch], 80.0 * h, slot_rate) / 0.1);
                // Mode m adds harmonics 2 to m + 1: mode 2 gives 160 and 240 Hz and must leave 320
                // Hz empty, and mode 0 adds none.
                if (h <= mode + 1)
                    EXPECT_NEAR(level, expected_db[h - 2], 2.5) << "harmonic " << h;
                else
                    EXPECT_LT(level, -100.0) << "harmonic " << h;
            }
            // 400 Hz would be the fifth harmonic. At 750 slots per second it is the same frequency
            // as -350 Hz, which the complex signal keeps apart from the positive ones.
            EXPECT_LT(db(amplitude_at(r.band0[ch], 400.0, slot_rate) / 0.1), -40.0);
        }
    }
}

TEST(VirtualBass, GainScalesTheHarmonicsAndToneOutsideTheRangeGetsNone) {
    const double slot_rate = 750.0;
    bass loud, quiet;
    loud.params().mode = quiet.params().mode = 1;
    quiet.params().gain_db16 = -96;  // -6 dB
    loud.apply();
    quiet.apply();
    const double a = amplitude_at(run_tone(loud, 80.0, slot_rate, 2, 2).band0[0], 160.0, slot_rate);
    const double b = amplitude_at(run_tone(quiet, 80.0, slot_rate, 2, 2).band0[0], 160.0, slot_rate);
    EXPECT_NEAR(db(b / a), -6.0, 0.1);

    // A tone far above the source range (35 ... 160 Hz) leaves the block as it came, delayed.
    bass outside, plain;
    outside.params().mode = 3;
    outside.apply();
    // Both runs send the same tone from the same phase, one in mode 3 and one in mode 0.
    // Subtracting them slot by slot cancels the delayed tone and leaves what the generator added.
    const tone_run with = run_tone(outside, 300.0, slot_rate, 2, 2);
    const tone_run without = run_tone(plain, 300.0, slot_rate, 2, 2);
    double added = 0.0, kept = 0.0;
    for (std::size_t i = 400; i < with.band0[0].size(); ++i) {
        added += std::norm(with.band0[0][i] - without.band0[0][i]) +
                 std::norm(with.band1[0][i] - without.band1[0][i]);
        kept += std::norm(without.band0[0][i]);
    }
    // These are energies, hence the factor 10: -60 dB allows one millionth of the tone's energy.
    EXPECT_LT(10.0 * std::log10(added / kept), -60.0);
}

// The low band is the mean of channels 0 and 1 (channel 0 alone in a mono block), and only those two
// receive the harmonics.
TEST(VirtualBass, FrontPairOnly) {
    const double slot_rate = 750.0;
    bass b;
    b.params().mode = 1;
    b.apply();
    const tone_run r = run_tone(b, 80.0, slot_rate, 3, 1);  // the tone in channel 0 alone
    const double pair = amplitude_at(r.band0[1], 160.0, slot_rate);
    // Channel 1 was sent silence, so its 160 Hz comes from the shared low band. The mean halves
    // the tone, which is -6 dB, and the harmonic gain takes off about 2 dB more, so roughly -8 dB
    // is expected.
    EXPECT_GT(db(pair / 0.1), -15.0);
    EXPECT_NEAR(amplitude_at(r.band0[0], 160.0, slot_rate), pair, 1e-7);
    // Exactly zero, not just small: the third channel must not be written with harmonics at all.
    EXPECT_EQ(amplitude_at(r.band0[2], 160.0, slot_rate), 0.0);

    bass mono;
    mono.params().mode = 1;
    mono.apply();
    // The generated bin keeps the magnitude of its source and doubles just the phase, so the
    // harmonic follows the source linearly and a doubled source gives 20 * log10(2) = 6.02 dB.
    const tone_run m = run_tone(mono, 80.0, slot_rate, 1, 1);
    // Channel 0 alone: the source is twice as strong as the pair's mean above.
    EXPECT_NEAR(db(amplitude_at(m.band0[0], 160.0, slot_rate) / pair), 6.02, 0.2);
}

// With the default positions (1 to 4) the harmonics reach hybrid sub-bands 2 to 7 and nothing else;
// the widest positions (0 to 9) reach every sub-band the synthesis writes.
TEST(VirtualBass, PositionsChooseTheSubbands) {
    const double slot_rate = 750.0;
    bass b;
    b.params().mode = 3;
    b.params().low_range = {30, 270};
    b.apply();
    EXPECT_EQ(b.params().bottom_position, 1u);
    EXPECT_EQ(b.params().top_position, 4u);
    const tone_run r = run_tone(b, 50.0, slot_rate, 2, 2, 200, 0.0f);  // silence in: only the harmonics
    (void)r;
    const tone_run t = run_tone(b, 60.0, slot_rate, 2, 2);
    for (const std::uint32_t k : {2u, 3u, 4u, 5u, 6u, 7u}) EXPECT_GT(t.subband_energy[0][k], 1e-6) << k;
    // 200 blocks of four slots at amplitude 0.1 give about 800 * 0.01 = 8, far above the limit.
    const double passed = t.subband_energy[0][0];  // the tone itself
    EXPECT_GT(passed, 1e-3);
    for (const std::uint32_t k : {1u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u})
        EXPECT_EQ(t.subband_energy[0][k], 0.0) << k;

    bass wide;
    wide.params().mode = 3;
    wide.params().low_range = {30, 270};
    // By the lookups, 0 Hz gives bottom position 0 and 938 Hz gives top position 9, the widest
    // span.
    wide.params().high_range_bottom = 0;
    wide.params().high_range_top = 938;
    wide.apply();
    EXPECT_EQ(wide.params().bottom_position, 0u);
    EXPECT_EQ(wide.params().top_position, 9u);
    const tone_run w = run_tone(wide, 60.0, slot_rate, 2, 2);
    // Sub-band 0 is left out since the tone itself passes there and would hide a missing harmonic.
    for (const std::uint32_t k : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 12u})
        EXPECT_GT(w.subband_energy[0][k], 1e-9) << k;
    for (const std::uint32_t k : {11u, 13u, 14u, 15u}) EXPECT_EQ(w.subband_energy[0][k], 0.0) << k;
}

TEST(VirtualBass, PositionLookups) {
    vbass_params p;
    vbass_params_init(&p, 48000);
    struct lookup {
        std::uint32_t hz, top, bottom;
    };
    // Each row is a frequency, its top position, then its bottom position. Both lookups hold at
    // their ends: 0 Hz still gives top 2, 2000 Hz gives top 9 just as 938 Hz does, and the bottom
    // stops at 4.
    const lookup cases[] = {
        {0, 2, 0},   {94, 2, 1},  {100, 2, 2}, {281, 2, 3}, {300, 2, 4}, {375, 3, 4},
        {376, 3, 4}, {469, 4, 4}, {500, 4, 4}, {563, 5, 4}, {938, 9, 4}, {2000, 9, 4},
    };
    for (const lookup& c : cases) {
        EXPECT_EQ(vbass_top_position(p.top_table, c.hz), c.top) << c.hz;
        EXPECT_EQ(vbass_bottom_position(p.bottom_table, c.hz), c.bottom) << c.hz;
    }
    // The positions depend on the rate: 500 Hz has top 4 at 48000 Hz but 7 at 32000 Hz.
    vbass_params_init(&p, 32000);
    EXPECT_EQ(vbass_top_position(p.top_table, 500), 7u);
    EXPECT_EQ(vbass_bottom_position(p.bottom_table, 100), 2u);
}

TEST(VirtualBass, GainsAndRangesOfTheRecord) {
    vbass_params p;
    vbass_params_init(&p, 48000);
    // The literals are the module's own conversion and not exact powers of ten: 10^(-2/20) is
    // 0.79433, which would miss this tolerance.
    EXPECT_NEAR(p.harmonic_gains_linear[0], 0.79474068f, 1e-7f);
    EXPECT_NEAR(p.harmonic_gains_linear[1], 0.35481417f, 1e-7f);
    EXPECT_NEAR(p.harmonic_gains_linear[2], 0.25117323f, 1e-7f);
    // Range edges are stored as fractions of the slot rate, so 44100 Hz below divides by 44100 /
    // 64 = 689.0625.
    EXPECT_NEAR(p.low_range_normalised[0], 35.0f / 750.0f, 1e-7f);

    p.gain_db16 = -480;  // the sum is held at -30 dB
    p.low_range = {90, 270};
    p.weight_set = -2;
    p.dirty = 1;
    vbass_params_apply(&p, 48000);
    // -30 dB is a factor of 0.0316. Without the floor the third harmonic would fall to -30 - 12 =
    // -42 dB, or about 0.008.
    for (float g : p.harmonic_gains_linear) EXPECT_NEAR(g, 0.0316f, 0.0002f);
    EXPECT_NEAR(p.low_range_normalised[1], 270.0f / 750.0f, 1e-7f);
    ASSERT_NE(p.weight_table, nullptr);
    EXPECT_EQ(p.weight_table->harmonic[0].start_bin, 14);
    // apply uses up the flag, so a later change has to raise it again, as is done below for weight
    // set -1.
    EXPECT_EQ(p.dirty, 0);

    vbass_params_init(&p, 44100);
    EXPECT_NEAR(p.low_range_normalised[1], 160.0f / 689.0625f, 1e-7f);
    p.weight_set = -1;
    p.dirty = 1;
    vbass_params_apply(&p, 44100);
    EXPECT_EQ(p.weight_table->harmonic[2].count, 36);
}

// The generator's bins, from a made-up spectrum.
class generator : public testing::Test {
  protected:
    generator() : memory_(4 * 256) {
        // Four areas of 256 values each, cut from one vector. The tests fill the spectrum through
        // x() and read the result through y().
        scratch_ = {memory_.data(), memory_.data() + 256, memory_.data() + 512, memory_.data() + 768};
        vbass_params_init(&params_, 48000);
        params_.mode = 1;
        params_.dirty = 1;
        vbass_params_apply(&params_, 48000);
    }
    cplx* x() { return scratch_.spectrum; }
    cplx* y() { return scratch_.bins; }
    void generate() { vbass_generate(vbass_settings_of(params_), scratch_); }
    std::vector<cplx> memory_;
    vbass_frame_scratch scratch_{};
    vbass_params params_{};
};

std::complex<double> as_complex(cplx v) {
    return {v.re, v.im};
}

TEST_F(generator, SecondHarmonicFillsItsBinsWithTwiceThePhase) {
    // Defaults at 48000 Hz: source bins 11 ... 54, output bins 2 ... 13 and 254 ... 243.
    for (int i = 0; i < 256; ++i) x()[i] = {0.001f, 0.0005f};
    const double phase = 0.7;
    // Output bins are eight times as wide as source bins, so output bin n takes its second
    // harmonic from source bin 8n / 2. Source bin 40 therefore lands in output bin 10.
    x()[40] = {float(0.02 * std::cos(phase)), float(0.02 * std::sin(phase))};
    generate();
    const double g = 2.0 * 0.79474068;
    const std::complex<double> out = as_complex(y()[10]);
    EXPECT_NEAR(std::abs(out), g * 0.02, 1e-7);
    EXPECT_NEAR(std::arg(out), 2 * phase + pi / 4, 1e-5);
    for (int i = 0; i < 256; ++i) {
        // The mirror of bin i is 256 - i. Bin 246, the mirror of 10, must show the background
        // level, so the mirrored half reads its own source bins and not bin 40.
        const bool filled = (i >= 2 && i <= 13) || (i >= 243 && i <= 254);
        EXPECT_EQ(y()[i].re != 0.0f || y()[i].im != 0.0f, filled) << i;
        if (filled && i != 10) {
            EXPECT_NEAR(std::abs(as_complex(y()[i])), g * std::abs(std::complex<double>(0.001, 0.0005)), 1e-8)
                << i;
        }
    }
}

TEST_F(generator, ThirdHarmonicBetweenBinsTakesTheGeometricMean) {
    params_.mode = 2;
    params_.dirty = 1;
    vbass_params_apply(&params_, 48000);
    for (int i = 0; i < 256; ++i) x()[i] = {0.0f, 0.0f};
    // Output bin 7: 8 * 7 = 56 = 3 * 18 + 2, between source bins 18 and 19, 2/3 of the way to 19.
    // Output bin 5: 40 = 3 * 13 + 1, nearer bin 13.
    const std::complex<double> a = std::polar(0.03, 0.4), b = std::polar(0.008, -1.1),
                               c = std::polar(0.02, 2.0), d = std::polar(0.01, 0.3);
    x()[18] = {float(a.real()), float(a.imag())};
    x()[19] = {float(b.real()), float(b.imag())};
    x()[13] = {float(c.real()), float(c.imag())};
    x()[14] = {float(d.real()), float(d.imag())};
    generate();
    const double g = 1.632993 * 0.35481417;
    const std::complex<double> seven = as_complex(y()[7]);
    // The exponents are the nearness to each source bin: 56 / 3 lies two thirds of the way to bin
    // 19, so b counts 2/3 and a 1/3. With 0.03 and 0.008 the mean is about 0.0124, and the gain
    // brings it to 0.0072.
    EXPECT_NEAR(std::abs(seven), g * std::cbrt(std::abs(a)) * std::pow(std::abs(b), 2.0 / 3.0), 1e-7);
    // The nearer bin's phase counts twice. The difference is taken modulo a full turn because the
    // sum can pass pi: for bin 5 it is 4.0 + 0.3 + 1.57 = 5.87, which std::arg reports as -0.41.
    EXPECT_NEAR(std::remainder(std::arg(seven) - (std::arg(a) + 2 * std::arg(b) + pi / 2), 2 * pi), 0.0,
                1e-5);
    const std::complex<double> five = as_complex(y()[5]);
    EXPECT_NEAR(std::abs(five), g * std::pow(std::abs(c), 2.0 / 3.0) * std::cbrt(std::abs(d)), 1e-7);
    EXPECT_NEAR(std::remainder(std::arg(five) - (2 * std::arg(c) + std::arg(d) + pi / 2), 2 * pi), 0.0, 1e-5);
}

TEST_F(generator, TinySourceBinAddsNothing) {
    for (int i = 0; i < 256; ++i) x()[i] = {0.01f, 0.0f};
    x()[40] = {1e-7f, -1e-7f};  // at most 2^-23 in both parts: no phase
    generate();
    EXPECT_EQ(y()[10].re, 0.0f);
    EXPECT_EQ(y()[10].im, 0.0f);
    // Bins 9 and 11 read source bins 36 and 44, so the gap stays confined to the one output bin.
    EXPECT_GT(std::abs(as_complex(y()[9])), 0.01);
    EXPECT_GT(std::abs(as_complex(y()[11])), 0.01);
}

TEST_F(generator, WeightsAreTakenOnePerBinFromTheStartBin) {
    params_.low_range = {30, 270};  // source bins 10 ... 92: output bins 2 ... 23
    params_.weight_set = -2;
    params_.dirty = 1;
    vbass_params_apply(&params_, 48000);
    // Real input has phase zero, so each output has phase pi / 4, and dividing its real part by
    // cos(pi / 4) gives the magnitude.
    for (int i = 0; i < 256; ++i) x()[i] = {0.01f, 0.0f};
    generate();
    // The weight acts squared on the second harmonic: output bin 16 takes weight 16 - 14 = 2, so
    // its gain is g * 0.9661^2, about 0.933 g.
    const double g = 2.0 * 0.79474068;
    EXPECT_NEAR(y()[13].re / 0.01 / std::cos(pi / 4), g, 1e-5);                        // below bin 14
    EXPECT_NEAR(y()[14].re / 0.01 / std::cos(pi / 4), g * 0.987766 * 0.987766, 1e-5);  // weight 0
    EXPECT_NEAR(y()[16].re / 0.01 / std::cos(pi / 4), g * 0.966100 * 0.966100, 1e-5);  // weight 2
    // The mirrored loop starts its weights again: bins 14 and 15 mirrored take weights 0 and 1.
    EXPECT_NEAR(y()[256 - 14].re / 0.01 / std::cos(pi / 4), g * 0.987766 * 0.987766, 1e-5);
    EXPECT_NEAR(y()[256 - 15].re / 0.01 / std::cos(pi / 4), g * 0.976512 * 0.976512, 1e-5);
}

// Every rate, weight set and range extreme, for noise in every mode: the tables hold what the loops
// reach (the sanitizer builds check the reads) and the output stays finite.
TEST(VirtualBass, ExtremesStayInsideTheTables) {
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    for (const std::uint32_t rate : {32000u, 44100u, 48000u})
        for (std::int32_t set = -3; set <= 0; ++set)
            for (const auto& low :
                 {std::array<std::uint32_t, 2>{30, 90}, std::array<std::uint32_t, 2>{90, 270},
                  std::array<std::uint32_t, 2>{30, 270}})
                for (const auto& high :
                     {std::array<std::uint32_t, 2>{0, 281}, std::array<std::uint32_t, 2>{375, 938}}) {
                    // A new object for each combination, but the three modes run on it in turn, so
                    // changing mode on a running state is covered too.
                    bass b(rate);
                    b.params().low_range = low;
                    b.params().high_range_bottom = high[0];
                    b.params().high_range_top = high[1];
                    b.params().weight_set = set;
                    for (int mode = 1; mode <= 3; ++mode) {
                        b.params().mode = mode;
                        b.apply();
                        // Six blocks are 24 slots, more than the 16-slot delay, so the last two
                        // also return delayed noise.
                        for (int blk = 0; blk < 6; ++blk) {
                            b.clear(2);
                            for (std::uint32_t ch = 0; ch < 2; ++ch)
                                for (std::uint32_t s = 0; s < slots; ++s)
                                    for (std::uint32_t k = 0; k < 77; ++k)
                                        b.at(ch, s, k) = {noise(rng), noise(rng)};
                            b.process();
                            for (std::uint32_t s = 0; s < slots; ++s)
                                for (std::uint32_t k = 0; k < 16; ++k)
                                    ASSERT_TRUE(std::isfinite(b.at(0, s, k).re) &&
                                                std::isfinite(b.at(0, s, k).im));
                        }
                    }
                }
}

TEST(VirtualBass, RestartKeepsTheDelayLineResetClearsIt) {
    bass b;
    b.params().mode = 1;
    b.apply();
    // Run just to fill the state; the returned signals are not needed.
    run_tone(b, 80.0, 750.0, 2, 2, 8);
    vbass_restart(b.state());
    EXPECT_EQ(b.state()->ring_read, 262u);
    EXPECT_EQ(b.state()->ring_write, 64u);
    EXPECT_EQ(b.state()->ring[100].re, 0.0f);
    EXPECT_EQ(b.state()->band0.re[10], 0.0f);
    // Read after the restart, so it points at a history slot that the tone had filled and that
    // must still hold it.
    const std::uint32_t position = b.state()->history_position;
    EXPECT_NE(b.state()->history[0][position][0].re, 0.0f);

    // The two numbers are the first and last channel, both included: 1 to 0 is an empty range,
    // while 0 to 0 clears channel 0 and leaves channel 1.
    vbass_clear_channels(b.state(), 1, 0);  // nothing
    EXPECT_NE(b.state()->history[0][position][0].re, 0.0f);
    vbass_clear_channels(b.state(), 0, 0);
    EXPECT_EQ(b.state()->history[0][position][0].re, 0.0f);
    EXPECT_NE(b.state()->history[1][position][0].re, 0.0f);
    vbass_reset(b.state());
    EXPECT_EQ(b.state()->history[1][position][0].re, 0.0f);
    EXPECT_EQ(b.state()->history_position, 0u);
}

}  // namespace
}  // namespace zet
