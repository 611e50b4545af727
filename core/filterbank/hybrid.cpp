/*
 * Splits the three lowest QMF bands into 16 narrower hybrid bands and later sums them back.
 * Analysis runs 13-tap complex filters, built at compile time, over a short history per channel;
 * the other bands bypass the filters through a ring that delays them by the filters' six slots, so
 * everything stays aligned. Bands above the split can go to a buffer of their own through a second
 * ring, which may be longer. Synthesis keeps no signal state, because each band's filters add up
 * to a pure delay. Histories and rings carry over between calls, so blocks must arrive in time
 * order.
 */
#include "core/filterbank/hybrid.h"

#include <algorithm>
#include <cstring>

#include "dsp/carve.h"
#include "dsp/split_bank.h"

namespace zet {

namespace {

constexpr std::uint32_t centre_tap = 6;  // the tap the split filters are centred on

// Prototype of the eight-band split of QMF band 0 (cut-off pi/8) and of the four-band split of
// bands 1 and 2 (cut-off pi/4). The centre taps, 1/8 and 1/4, make each band's sub-band filters sum
// to a pure delay of six slots.
// clang-format off
constexpr std::array<float, hybrid_filter_taps> eight_band_prototype = {
    0.00746082949812f, 0.02270420949825f, 0.04546865930473f, 0.07266113929591f, 0.09885108575264f,
    0.11793710567217f, 0.125f, 0.11793710567217f, 0.09885108575264f, 0.07266113929591f,
    0.04546865930473f, 0.02270420949825f, 0.00746082949812f};
// Summed over four sub-bands, the rotations cancel except at distances from the centre that are
// multiples of four. The taps at distance 4, n = 2 and n = 10, are therefore zero, which leaves
// just the centre's 4 * 1/4 = 1. With eight sub-bands the next such distance is 8, beyond the 13
// taps.
constexpr std::array<float, hybrid_filter_taps> four_band_prototype = {
    -0.003051519161090255f, -0.007948623038828373f, 0.0f, 0.043189238756895065f, 0.12542448937892914f,
    0.2122780680656433f, 0.25f, 0.2122780680656433f, 0.12542448937892914f, 0.043189238756895065f,
    0.0f, -0.007948623038828373f, -0.003051519161090255f};
// clang-format on

// cos(j pi / 8), j = 0 ... 15: every rotation the split filters need is a multiple of pi/8.
constexpr float cos_pi_8 = 0.923879532511286756f;
constexpr float cos_pi_4 = 0.707106781186547524f;
constexpr float cos_3pi_8 = 0.382683432365089772f;
constexpr std::array<float, 16> cos_eighths = {
    1.0f,  cos_pi_8,  cos_pi_4,  cos_3pi_8,  0.0f, -cos_3pi_8, -cos_pi_4, -cos_pi_8,
    -1.0f, -cos_pi_8, -cos_pi_4, -cos_3pi_8, 0.0f, cos_3pi_8,  cos_pi_4,  cos_pi_8};

// e^(i pi j / 8).
constexpr cplx eighth_turn(int j) {
    // The double modulo brings negative j into 0 ... 15. The sine is read from the cosine table 12
    // steps on, since cos(x + 3 pi / 2) = sin(x). For j = -3, k is 13 and the sine index 9, giving
    // 0.383 - 0.924i.
    const int k = ((j % 16) + 16) % 16;
    return {cos_eighths[static_cast<std::size_t>(k)], cos_eighths[static_cast<std::size_t>((k + 12) % 16)]};
}

// Where each of the 16 split hybrid bands comes from, in order of rising centre frequency.
struct split_source {
    std::uint32_t qmf_band;
    std::uint32_t sub_band;
    // Set for sub-bands 6 and 7 of band 0, whose centres 13 pi / 8 and 15 pi / 8 are the negative
    // frequencies -3 pi / 8 and -pi / 8. Conjugation mirrors them to the positive side, and
    // synthesis has to undo it.
    bool conjugate;
};
// The index in this table is the hybrid band number. Synthesis spells out the same order in its
// sums, so a change here must be made there too.
constexpr std::array<split_source, hybrid_sub_bands> split_sources = {{
    {0, 0, false},
    {0, 7, true},
    {0, 1, false},
    {0, 6, true},
    {0, 2, false},
    {1, 1, false},
    {0, 3, false},
    {0, 4, false},
    {1, 2, false},
    {0, 5, false},
    {1, 3, false},
    {2, 3, false},
    {1, 0, false},
    {2, 0, false},
    {2, 1, false},
    {2, 2, false},
}};

using split_filter = std::array<cplx, hybrid_filter_taps>;

// Sub-band q of an N-band split is centred on theta = (q + 1/2) 2 pi / N radians per slot and has the
// filter g[n] e^(-i theta (n - 6)): theta is (2q + 1) pi/8 for N = 8 and (2q + 1) pi/4 for N = 4.
constexpr std::array<split_filter, hybrid_sub_bands> make_split_filters() {
    std::array<split_filter, hybrid_sub_bands> filters{};
    for (std::size_t b = 0; b < hybrid_sub_bands; ++b) {
        const split_source src = split_sources[b];
        const bool eight = src.qmf_band == 0;
        const auto& g = eight ? eight_band_prototype : four_band_prototype;
        // Centre frequency in steps of pi / 8: sub-band 1 of QMF band 1 gives (2 + 1) * 2 = 6,
        // that is 3 pi / 4.
        const int eighths_per_slot = static_cast<int>(2 * src.sub_band + 1) * (eight ? 1 : 2);
        for (std::size_t n = 0; n < hybrid_filter_taps; ++n) {
            const cplx r =
                eighth_turn(-eighths_per_slot * (static_cast<int>(n) - static_cast<int>(centre_tap)));
            // At n = 6 the rotation is 1, so the centre tap stays real.
            filters[b][n] = {g[n] * r.re, g[n] * r.im};
        }
    }
    return filters;
}
constexpr std::array<split_filter, hybrid_sub_bands> split_filters = make_split_filters();

// The filters run side by side as a bank (dsp/split_bank.h), grouped by the QMF band they read:
// lane l computes hybrid band lane_bands[l].
static_assert(hybrid_sub_bands == split_bank_filters && hybrid_filter_taps == split_bank_taps);
// Going through the QMF bands in turn gives lanes 0 to 7 the hybrid bands 0, 1, 2, 3, 4, 6, 7, 9,
// lanes 8 to 11 the bands 5, 8, 10, 12, and lanes 12 to 15 the bands 11, 13, 14, 15.
constexpr std::array<std::uint32_t, hybrid_sub_bands> make_lane_bands() {
    std::array<std::uint32_t, hybrid_sub_bands> lanes{};
    std::uint32_t lane = 0;
    for (std::uint32_t qmf = 0; qmf < hybrid_split_bands; ++qmf) {
        for (std::uint32_t b = 0; b < hybrid_sub_bands; ++b) {
            if (split_sources[b].qmf_band == qmf) lanes[lane++] = b;
        }
    }
    return lanes;
}
constexpr std::array<std::uint32_t, hybrid_sub_bands> lane_bands = make_lane_bands();
// The bank is handed one history per QMF band, so the groups have to begin at lanes 0, 8 and 12.
// The build stops if an edit to split_sources puts lane 7, 8 or 12 in another group.
static_assert(split_sources[lane_bands[7]].qmf_band == 0 && split_sources[lane_bands[8]].qmf_band == 1 &&
              split_sources[lane_bands[12]].qmf_band == 2);

// Reorders the coefficients by tap first and lane second, with real and imaginary parts apart, so
// that one tap's values for all 16 lanes lie next to each other.
constexpr split_bank_table make_split_bank() {
    split_bank_table table{};
    for (std::uint32_t lane = 0; lane < hybrid_sub_bands; ++lane) {
        for (std::uint32_t n = 0; n < hybrid_filter_taps; ++n) {
            table.re[n][lane] = split_filters[lane_bands[lane]][n].re;
            table.im[n][lane] = split_filters[lane_bands[lane]][n].im;
        }
    }
    return table;
}
constexpr split_bank_table split_bank = make_split_bank();

// out = stored, then stored = in.
void pass_through_delay(const cplx* in, cplx* stored, cplx* out, std::uint32_t count) {
    // The old values must leave before the new ones replace them. in and out may not overlap, or
    // the first copy would destroy the input before it is stored.
    std::copy(stored, stored + count, out);
    std::copy(in, in + count, stored);
}

// Rounds up to a multiple of four: 5 becomes 8, while 0 and 64 stay as they are.
std::uint32_t round_up_4(std::uint32_t n) {
    return (n + 3u) & ~3u;
}

struct analysis_layout {
    hybrid_analysis* analysis;
    hybrid_channel* channels;
    cplx* delay;
    cplx* high_delay;
};

// Shared by the size query and the initialisation, so both see the same takes in the same order.
analysis_layout layout_analysis(carver& c, std::uint32_t channels, std::uint32_t qmf_bands,
                                std::uint32_t high_bands, std::uint32_t high_delay_slots) {
    analysis_layout l{};
    l.analysis = c.take<hybrid_analysis>();
    l.channels = c.take<hybrid_channel>(channels);
    l.delay = static_cast<cplx*>(c.take_bytes(
        sizeof(cplx) * std::size_t{channels} * hybrid_delay_slots * qmf_bands, qmf_row_alignment));
    l.high_delay = static_cast<cplx*>(c.take_bytes(
        sizeof(cplx) * std::size_t{channels} * high_delay_slots * round_up_4(high_bands), qmf_row_alignment));
    return l;
}

}  // namespace

// 64 QMF bands become 64 + 16 - 3 = 77 hybrid bands. A mode other than hybrid_split_mode leaves
// the record untouched.
void qmf_config_init(hybrid_config* record, std::uint32_t mode, std::uint32_t qmf_bands) {
    if (mode != hybrid_split_mode) return;
    *record = hybrid_config{hybrid_sub_bands, qmf_bands + hybrid_sub_bands - hybrid_split_bands,
                            hybrid_split_bands, hybrid_delay_slots};
}

bool hybrid_channel_init(hybrid_channel* record, std::uint32_t mode) {
    if (mode != hybrid_split_mode) return false;
    for (auto& h : record->history) h.fill(cplx{0.0f, 0.0f});
    return true;
}

std::size_t hybrid_analysis_size(std::uint32_t channels, std::uint32_t qmf_bands, std::uint32_t high_bands,
                                 std::uint32_t extra_high_delay) {
    carver c(nullptr);
    layout_analysis(c, channels, qmf_bands, high_bands, hybrid_delay_slots + extra_high_delay);
    return c.used();
}

hybrid_analysis* hybrid_analysis_init(std::uint32_t channels, std::uint32_t qmf_bands,
                                      std::uint32_t high_bands, std::uint32_t extra_high_delay,
                                      void* memory) {
    const std::uint32_t high_delay_slots = hybrid_delay_slots + extra_high_delay;
    carver c(memory);
    const analysis_layout l = layout_analysis(c, channels, qmf_bands, high_bands, high_delay_slots);
    if (l.analysis == nullptr) return nullptr;  // no memory given
    *l.analysis = hybrid_analysis{l.channels,
                                  channels,
                                  0,
                                  qmf_bands,
                                  l.delay,
                                  high_bands,
                                  0,
                                  high_delay_slots,
                                  round_up_4(high_bands),
                                  l.high_delay,
                                  simd_widest_path()};
    for (std::uint32_t ch = 0; ch < channels; ++ch) hybrid_channel_init(&l.channels[ch], hybrid_split_mode);
    // Rings are read before they are first written, so they have to start at zero; the first six
    // slots of the delayed bands then come out silent.
    std::memset(static_cast<void*>(l.delay), 0,
                sizeof(cplx) * std::size_t{channels} * hybrid_delay_slots * qmf_bands);
    std::memset(static_cast<void*>(l.high_delay), 0,
                sizeof(cplx) * std::size_t{channels} * high_delay_slots * round_up_4(high_bands));
    return l.analysis;
}

void hybrid_analysis_process(hybrid_analysis* a, const qmf_buffer* in, qmf_buffer* out, qmf_buffer* high,
                             std::uint32_t slots) {
    const std::uint32_t qmf_bands = a->qmf_bands;
    const std::uint32_t total = qmf_bands + hybrid_sub_bands - hybrid_split_bands;
    const std::uint32_t high_bands = a->high_bands;
    const bool with_high = high != nullptr && high_bands > 0;
    // Channels and slots are cut to what the input, the state and the output can all hold.
    std::uint32_t channels = std::min({in->channels, a->channel_capacity, out->plane_capacity});
    const std::uint32_t count = std::min({slots, in->slots, out->slot_capacity});
    // Rows too short for the bands are a caller's fault: the block then has no channels.
    if (in->bands < qmf_bands + (with_high ? high_bands : 0) || out->row_capacity < total ||
        (with_high &&
         (high->row_capacity < high_bands || high->plane_capacity < channels || high->slot_capacity < count)))
        channels = 0;
    // Sizes are written even when no channel is left, so the output then describes an empty block
    // and not an earlier one.
    out->channels = channels;
    out->slots = count;
    out->bands = total;
    if (with_high) {
        high->channels = channels;
        high->slots = count;
        high->bands = high_bands;
    }

    // A 13-tap window needs the 12 values before its own slot; new values are appended behind
    // them.
    constexpr std::uint32_t kept = hybrid_filter_taps - 1;
    const std::uint32_t plain = qmf_bands - hybrid_split_bands;
    for (std::uint32_t ch = 0; ch < channels; ++ch) {
        hybrid_channel& state = a->channel_state[ch];
        // Each channel starts from the same ring position, so it works on local copies, and the
        // shared positions advance once after the last channel.
        std::uint32_t ring = a->ring;
        std::uint32_t high_ring = a->high_ring;
        // The history has room for a limited number of new slots, so a longer block passes through
        // in pieces.
        for (std::uint32_t first = 0; first < count; first += hybrid_history_slots) {
            const std::uint32_t slots_now = std::min(hybrid_history_slots, count - first);
            for (std::uint32_t i = 0; i < slots_now; ++i) {
                for (std::uint32_t b = 0; b < hybrid_split_bands; ++b)
                    state.history[b][kept + i] = in->planes[ch][first + i][b];
            }
            for (std::uint32_t i = 0; i < slots_now; ++i) {
                const std::uint32_t s = first + i;
                const cplx* qmf = in->planes[ch][s];
                cplx* row = out->planes[ch][s];
                // The window of slot i: the 13 values up to and including its own.
                std::array<cplx, split_bank_filters> split{};
                // The filters are centred on the seventh value of the window, so their output is
                // six slots late, matching the delay of the other bands.
                split_bank_apply(a->path, split_bank, state.history[0].data() + i,
                                 state.history[1].data() + i, state.history[2].data() + i, split);
                for (std::uint32_t lane = 0; lane < hybrid_sub_bands; ++lane) {
                    const std::uint32_t b = lane_bands[lane];
                    const cplx y = split[lane];
                    row[b] = split_sources[b].conjugate ? cplx{y.re, -y.im} : y;
                }
                // Bands 3 up leave six slots late: each takes the value stored six slots ago, and this
                // slot's value is stored in its place.
                cplx* stored = a->delay + (std::size_t{ch} * hybrid_delay_slots + ring) * qmf_bands;
                // QMF band k lands at hybrid band k + 13: band 3 at 16 and, with 64 bands, band 63
                // at 76.
                pass_through_delay(qmf + hybrid_split_bands, stored + hybrid_split_bands,
                                   row + hybrid_sub_bands, plain);
                // Clears the rest of the row, entries 77 to 79 for 64 QMF bands in a row of 80, so
                // that nothing from earlier use stays behind the last band.
                std::fill(row + hybrid_sub_bands + plain, row + out->row_capacity, cplx{0.0f, 0.0f});
                ring = (ring + 1) % hybrid_delay_slots;

                if (with_high) {
                    // This ring has a length and position of its own, since with extra delay it
                    // wraps later than the six-slot one.
                    cplx* high_stored =
                        a->high_delay + (std::size_t{ch} * a->high_delay_slots + high_ring) * a->high_stride;
                    pass_through_delay(qmf + qmf_bands, high_stored, high->planes[ch][s], high_bands);
                    high_ring = (high_ring + 1) % a->high_delay_slots;
                }
            }
            // The newest 12 values of each band move to the front for the next slots.
            for (std::uint32_t b = 0; b < hybrid_split_bands; ++b) {
                auto& h = state.history[b];
                // After four new slots, entries 4 to 15 move to 0 to 11. The destination starts
                // before the source, so a forward copy is correct although the ranges overlap.
                std::copy(h.begin() + slots_now, h.begin() + slots_now + kept, h.begin());
            }
        }
    }
    // Advances by the whole block: from position 4, four slots lead to 8 % 6 = 2.
    a->ring = (a->ring + count) % hybrid_delay_slots;
    // Without a high buffer nothing was stored in the high ring, so its position stays put.
    if (with_high) a->high_ring = (a->high_ring + count) % a->high_delay_slots;
}

void hybrid_analysis_close(hybrid_analysis* analysis) {
    // The split filters are constant tables: nothing to free.
    (void)analysis;
}

std::size_t hybrid_synthesis_size(const hybrid_synthesis_config& config) {
    // An unsupported mode needs no memory, and the initialisation returns null for it.
    if (config.mode != hybrid_split_mode) return 0;
    carver c(nullptr);
    c.take<hybrid_synthesis>();
    return c.used();
}

hybrid_synthesis* hybrid_synthesis_init(const hybrid_synthesis_config& config, void* memory) {
    if (config.mode != hybrid_split_mode) return nullptr;
    carver c(memory);
    auto* s = c.take<hybrid_synthesis>();
    if (s == nullptr) return nullptr;
    *s = hybrid_synthesis{config.channels, config.mode};
    return s;
}

void hybrid_synthesis_process(hybrid_synthesis* synthesis, const qmf_buffer* in, const qmf_buffer* high,
                              qmf_buffer* out, std::uint32_t slots) {
    // Undoes the widening of the split: 77 hybrid bands give 77 - 13 = 64 QMF bands. The fallback
    // keeps the unsigned difference from wrapping for short inputs, which the test below then
    // turns into zero channels.
    const std::uint32_t low = in->bands > hybrid_sub_bands
                                  ? in->bands - (hybrid_sub_bands - hybrid_split_bands)
                                  : hybrid_split_bands;
    const std::uint32_t high_bands = high != nullptr ? high->bands : 0;
    std::uint32_t channels = std::min({in->channels, synthesis->channels, out->plane_capacity});
    const std::uint32_t count = std::min({slots, in->slots, out->slot_capacity});
    if (in->bands < hybrid_sub_bands || out->row_capacity < low + high_bands) channels = 0;
    out->channels = channels;
    out->slots = count;
    out->bands = low + high_bands;

    for (std::uint32_t ch = 0; ch < channels; ++ch) {
        for (std::uint32_t s = 0; s < count; ++s) {
            const cplx* v = in->planes[ch][s];
            cplx* row = out->planes[ch][s];
            // Band 0 from its eight sub-bands, the two mirrored ones conjugated back.
            float re = v[0].re + v[2].re;
            float im = v[0].im + v[2].im;
            // Hybrid bands 0, 2, 4, 6, 7 and 9 hold sub-bands 0 to 5 of band 0; 3 and 1 hold the
            // mirrored sub-bands 6 and 7. Float addition depends on order, so regrouping these
            // sums can change the last bits.
            for (const std::uint32_t b : {4u, 6u, 7u, 9u}) {
                re = re + v[b].re;
                im = im + v[b].im;
            }
            re = re + v[3].re;
            im = im - v[3].im;
            re = re + v[1].re;
            im = im - v[1].im;
            row[0] = {re, im};
            // Hybrid bands 12, 5, 8 and 10 are sub-bands 0 to 3 of QMF band 1; below, 13, 14, 15
            // and 11 are those of band 2.
            row[1] = {((v[12].re + v[5].re) + v[8].re) + v[10].re,
                      ((v[12].im + v[5].im) + v[8].im) + v[10].im};
            row[2] = {((v[13].re + v[14].re) + v[15].re) + v[11].re,
                      ((v[13].im + v[14].im) + v[15].im) + v[11].im};
            // These bands were already delayed in the analysis, so a plain copy keeps them aligned
            // with the sums above.
            std::copy(v + hybrid_sub_bands, v + in->bands, row + hybrid_split_bands);
            if (high_bands > 0) {
                cplx* top = row + low;
                // A channel or slot that the high buffer does not have is filled with silence
                // instead of being read past its end.
                if (ch < high->channels && s < high->slots) {
                    std::copy(high->planes[ch][s], high->planes[ch][s] + high_bands, top);
                } else {
                    std::fill(top, top + high_bands, cplx{0.0f, 0.0f});
                }
            }
        }
    }
}

void hybrid_synthesis_close(hybrid_synthesis* synthesis) {
    (void)synthesis;
}

}  // namespace zet
