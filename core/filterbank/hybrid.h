#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp/complex.h"
#include "dsp/qmf_buffer.h"
#include "dsp/simd.h"

// Hybrid splitting: the three lowest QMF bands of every slot are split further by 13-tap complex
// filters running across slots (band 0 into 8 sub-bands, bands 1 and 2 into 4 each), and QMF bands
// 3 to 63 are delayed to match the filters' 6 slots. The result, 77 hybrid bands in order of rising
// centre frequency, is the domain every module works in:
//
//   hybrid band   0  1* 2  3* 4  5  6  7  8  9  10 11 12 13 14 15 | 16 + j
//   QMF band      0  0  0  0  0  1  0  0  1  0  1  2  1  2  2  2  | 3 + j, six slots late
//   sub-band      0  7  1  6  2  1  3  4  2  5  3  3  0  0  1  2  |
//   (* conjugated: the negative-frequency halves of band 0 mirrored to positive frequency)
//
// At 96000 and 192000 Hz the QMF bands from 64 up bypass the modules: the analysis delays them by
// the same 6 slots (22 with virtual bass, which delays the modules' bands by 16 more) into a
// high-band buffer, and the synthesis appends them again. Synthesis of an analysis gives back every
// QMF band delayed, exactly but for rounding: the sub-band filters of a band sum to a pure delay.
namespace zet {

inline constexpr std::uint32_t hybrid_split_mode = 1;    // the only splitting mode there is
inline constexpr std::uint32_t hybrid_sub_bands = 16;    // hybrid bands made from QMF bands 0 to 2
inline constexpr std::uint32_t hybrid_split_bands = 3;   // QMF bands that are split
inline constexpr std::uint32_t hybrid_delay_slots = 6;   // delay of the split filters
inline constexpr std::uint32_t hybrid_filter_taps = 13;  // split filter length, in slots

struct hybrid_config {
    std::uint32_t sub_band_count;    // 16
    std::uint32_t total_band_count;  // QMF bands + 13
    std::uint32_t split_qmf_bands;   // 3
    std::uint32_t delay;             // slots
};

// Fills the record for splitting mode 1 over qmf_bands; any other mode leaves it as it was.
void qmf_config_init(hybrid_config* record, std::uint32_t mode, std::uint32_t qmf_bands);

// The hybrid band count of splitting mode 1 over the 64 QMF bands the modules see (77).
inline std::uint32_t hybrid_band_count_of_mode_one() {
    hybrid_config config{};
    qmf_config_init(&config, 1, 64);
    return config.total_band_count;
}

// The split state of one channel: per QMF band 0, 1 and 2 the last 12 values (index 11 the newest),
// followed by room for the values of up to four slots, so that a block's windows of 13 values lie
// side by side and the history moves along once per four slots rather than once per slot.
inline constexpr std::uint32_t hybrid_history_slots = 4;
struct hybrid_channel {
    std::array<std::array<cplx, hybrid_filter_taps - 1 + hybrid_history_slots>, hybrid_split_bands> history;
};

// Zeroes the record; false (record untouched) for a splitting mode other than 1.
bool hybrid_channel_init(hybrid_channel* record, std::uint32_t mode);

struct hybrid_analysis {
    hybrid_channel* channel_state;  // channel_capacity records
    std::uint32_t channel_capacity;
    std::uint32_t ring;              // main delay position, 0 ... 5, shared by all channels
    std::uint32_t qmf_bands;         // QMF bands entering the hybrid domain (64)
    cplx* delay;                     // per channel 6 slots x qmf_bands values (bands 3 up are used)
    std::uint32_t high_bands;        // QMF bands above those: 0, 64 or 192
    std::uint32_t high_ring;         // high-band delay position
    std::uint32_t high_delay_slots;  // 6, plus the extra delay
    std::uint32_t high_stride;       // values per stored high-band slot: high_bands rounded up to 4
    cplx* high_delay;                // per channel high_delay_slots x high_stride values
    simd_path path;                  // the split filters' vector path, chosen at init
};

std::size_t hybrid_analysis_size(std::uint32_t channels, std::uint32_t qmf_bands, std::uint32_t high_bands,
                                 std::uint32_t extra_high_delay);
hybrid_analysis* hybrid_analysis_init(std::uint32_t channels, std::uint32_t qmf_bands,
                                      std::uint32_t high_bands, std::uint32_t extra_high_delay, void* memory);
// in: QMF rows. out: hybrid rows (room for at least 77 values; the rest of each row is zeroed).
// high: the delayed bands from qmf_bands up, or null when there are none.
void hybrid_analysis_process(hybrid_analysis* analysis, const qmf_buffer* in, qmf_buffer* out,
                             qmf_buffer* high, std::uint32_t slots);
void hybrid_analysis_close(hybrid_analysis* analysis);

struct hybrid_synthesis_config {
    std::uint32_t channels;   // 8
    std::uint32_t mode;       // 1
    std::uint32_t qmf_bands;  // 64
};

struct hybrid_synthesis {
    std::uint32_t channels;
    std::uint32_t mode;
};

// 0 for a splitting mode other than 1; init then gives null.
std::size_t hybrid_synthesis_size(const hybrid_synthesis_config& config);
hybrid_synthesis* hybrid_synthesis_init(const hybrid_synthesis_config& config, void* memory);
// in: hybrid rows; high: the high bands or null. out: QMF rows of in's bands - 13, plus high's.
void hybrid_synthesis_process(hybrid_synthesis* synthesis, const qmf_buffer* in, const qmf_buffer* high,
                              qmf_buffer* out, std::uint32_t slots);
void hybrid_synthesis_close(hybrid_synthesis* synthesis);

}  // namespace zet
