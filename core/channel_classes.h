#pragma once

#include <algorithm>
#include <cstdint>

#include "core/instance.h"

// The channel-class tests the commit and the block share, on the active values.
namespace zet {

// The block's layout is the one the last commit built for: a block whose commit was postponed reads
// the channels it lacks as silence and leaves any extra ones for the next commit.
inline std::uint32_t input_channels(const zet_fmxr_instance* in) {
    return in->filterbank_channels;
}

bool zet_fmxr_any_analyser_feature(const zet_fmxr_instance* in);

inline bool zet_fmxr_virtualizer_active(const zet_fmxr_instance* in) {
    return input_channels(in) > 1 && in->virtualizer_mode >= 2 && in->virtualizer_mode <= 4;
}

// The channel count the QMF channel mixer brings the block to, from the given values (the commit also
// asks it of the pending ones).
inline std::uint32_t mixer_channels_for(std::uint32_t inputs, std::uint32_t outputs,
                                        std::uint32_t virtualizer, bool upmix, bool bandtrack,
                                        bool analyser_feature) {
    if (inputs == 1) return (analyser_feature || bandtrack || outputs > 1) ? 2 : 1;
    if (!upmix) return inputs;
    const bool virtualizer_active = inputs > 1 && virtualizer >= 2 && virtualizer <= 4;
    if (virtualizer_active) return inputs == 6 ? 6 : 8;
    if (outputs > inputs && !(virtualizer == 1 && outputs == 4)) return outputs;
    return inputs;
}

inline std::uint32_t zet_fmxr_mixer_channels(const zet_fmxr_instance* in) {
    return mixer_channels_for(input_channels(in), in->output_channels, in->virtualizer_mode,
                              in->upmix_enable != 0, in->bandtrack_enable != 0,
                              zet_fmxr_any_analyser_feature(in));
}

inline std::uint32_t zet_fmxr_band_rows(const zet_fmxr_instance* in) {
    return std::min<std::uint32_t>(zet_fmxr_mixer_channels(in), 3);
}

inline bool zet_fmxr_chmix_active(const zet_fmxr_instance* in) {
    const std::uint32_t n = zet_fmxr_mixer_channels(in);
    return in->upmix_enable != 0 && n >= 6 && input_channels(in) > 1 &&
           (n > input_channels(in) || zet_fmxr_virtualizer_active(in));
}

// A block without input channels has no levels to measure: the band modules wait for one that has.
inline bool zet_fmxr_band_stage_active(const zet_fmxr_instance* in) {
    if (input_channels(in) == 0) return false;
    return zet_fmxr_any_analyser_feature(in) || in->bandtrack_enable != 0 ||
           (zet_fmxr_virtualizer_active(in) && zet_fmxr_mixer_channels(in) > 2 && in->config.profile <= 2);
}

inline bool zet_fmxr_lowboost_active(const zet_fmxr_instance* in) {
    return in->config.profile <= 2 && zet_fmxr_virtualizer_active(in) && zet_fmxr_mixer_channels(in) > 2;
}

inline bool zet_fmxr_is_split_four(const zet_fmxr_instance* in) {
    return in->virtualizer_mode == 1 && in->output_channels == 4;
}

inline bool zet_fmxr_has_regulators(const zet_fmxr_instance* in) {
    return in->config.profile <= 1;
}

// The per-channel eq record exists only with regulators (profiles 0 and 1).
bool zet_fmxr_channel_eq_on(const zet_fmxr_instance* in);

}  // namespace zet
