// Virtual bass between the filterbank's analysis and synthesis, on samples: the delay it adds, and
// the harmonics of a low tone as they come out of the synthesis.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../filterbank/filterbank_rig.h"
#include "core/bass/vbass.h"
#include "core/bass/vbass_params.h"
#include "signals.h"

namespace zet {
namespace {

constexpr std::uint32_t extra_delay_slots = 16;

struct rate_case {
    std::uint32_t rate;
    std::uint32_t bands;  // M
};
constexpr rate_case rates[] = {{32000, 64}, {44100, 64}, {48000, 64}, {96000, 128}, {192000, 256}};

std::uint32_t module_rate_of(std::uint32_t rate) {
    return rate > 48000 ? 48000 : rate;
}

// The filterbank with a virtual bass object on its hybrid rows.
class bass_chain {
  public:
    bass_chain(const rate_case& r, std::int32_t mode)
        : chain_(r.bands, true, extra_delay_slots), memory_(vbass_size()), scratch_(vbass_scratch_size()) {
        state_ = vbass_init(memory_.data());
        vbass_params_init(&params_, module_rate_of(r.rate));
        params_.mode = mode;
        params_.dirty = 1;
        vbass_params_apply(&params_, module_rate_of(r.rate));
    }
    vbass_params& params() { return params_; }
    std::uint32_t delay_frames() const {
        return (chain_.delay_slots() + extra_delay_slots) * chain_.block() / 4;
    }

    test::channels_t run(const test::channels_t& in, std::size_t tail) {
        const std::size_t frames = in[0].size() + tail;
        test::channels_t out;
        for (std::size_t from = 0; from < frames; from += chain_.block()) {
            chain_.analyse(in, from);
            vbass_process(state_, vbass_settings_of(params_), chain_.hybrid_rows().get(), scratch_.data());
            chain_.synthesise(out);
        }
        return out;
    }
    ~bass_chain() {
        vbass_close(state_);
        chain_.close();
    }

  private:
    test::filterbank_chain chain_;
    std::vector<unsigned char> memory_;
    std::vector<unsigned char> scratch_;
    vbass_state* state_;
    vbass_params params_{};
};

TEST(VirtualBassSamples, ModeZeroIsTheFilterbankDelayedBySixteenSlots) {
    for (const rate_case& r : rates) {
        SCOPED_TRACE(r.rate);
        bass_chain chain(r, 0);
        const std::size_t frames = 40 * 4 * r.bands;
        test::channels_t in = {test::white_noise(frames, 0.1f, 1), test::white_noise(frames, 0.1f, 2),
                               test::white_noise(frames, 0.1f, 3)};
        const test::channels_t out = chain.run(in, chain.delay_frames());
        for (std::size_t c = 0; c < in.size(); ++c)
            EXPECT_LT(test::delayed_residual_db(in[c], out[c], chain.delay_frames(), chain.delay_frames(),
                                                frames + chain.delay_frames()),
                      -80.0)
                << "channel " << c;
    }
}

// An 80 Hz tone gains 160 Hz in mode 1, also 240 Hz in mode 2 and 320 Hz in mode 3, each at least
// 20 dB above what mode 0 leaves there, at every rate; the harmonics a mode does not ask for stay
// below -60 dB.
TEST(VirtualBassSamples, HarmonicsOfALowToneByMode) {
    for (const rate_case& r : rates) {
        SCOPED_TRACE(r.rate);
        const std::size_t frames = r.rate * 3;
        const test::channels_t in = {test::cosine(frames, 80.0, r.rate, 0.3),
                                     test::cosine(frames, 80.0, r.rate, 0.3)};
        double harmonic_db[4][5] = {};
        for (int mode = 0; mode <= 3; ++mode) {
            bass_chain chain(r, mode);
            const test::channels_t out = chain.run(in, 0);
            const std::size_t from = r.rate, to = frames;
            for (int h = 1; h <= 4; ++h)
                harmonic_db[mode][h] =
                    20.0 *
                    std::log10(test::windowed_tone_amplitude(out[0], 80.0 * h, r.rate, from, to) / 0.3 +
                               1e-12);
            EXPECT_NEAR(harmonic_db[mode][1], 0.0, 0.1) << "mode " << mode;
        }
        for (int mode = 1; mode <= 3; ++mode)
            for (int h = 2; h <= 4; ++h) {
                if (h <= mode + 1)
                    EXPECT_GT(harmonic_db[mode][h], harmonic_db[0][h] + 20.0)
                        << "mode " << mode << ", harmonic " << h;
                else
                    EXPECT_LT(harmonic_db[mode][h], -60.0) << "mode " << mode << ", harmonic " << h;
            }
    }
}

}  // namespace
}  // namespace zet
