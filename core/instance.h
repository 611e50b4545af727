#pragma once

#include <array>
#include <cstdint>

#include "core/bandgain_settings.h"
#include "core/bands/eq_curve.h"
#include "core/bands/low_shelf.h"
#include "core/bands/threshold_curve.h"
#include "core/bass/vbass_params.h"
#include "core/gain_plan.h"
#include "core/instance_lock.h"
#include "core/steering.h"
#include "core/virt_settings.h"
#include "dsp/band_matrix.h"
#include "zet_fmxr.h"

// Modules, each in its own folder; the instance holds one slot per module, null when the open
// configuration does not create it.
namespace zet {
struct band_meter;
struct channel_eq;
struct qmf_analysis;
struct hybrid_analysis;
struct chmix_state;
struct hpvirt_state;
struct spkvirt_state;
struct classifier_state;
struct outstage_state;
struct lowboost_state;
struct bandtrack_state;
struct bandgain_state;
struct regulator_state;
struct vbass_state;
}  // namespace zet

// Active values are written only by the commit and read by the block; pending values are written by
// the setters under the lock.
struct zet_fmxr_instance {
    zet_fmxr_open_config config;  // profile normalised to 0 ... 3
    zet::zet_fmxr_lock_word lock;
    zet_fmxr_buffer_desc input;  // of the last prepare step

    // Channel words.
    std::uint32_t filterbank_channels;  // input channels the analysis was last built for
    std::uint32_t output_channels_pending;
    std::uint32_t output_channels;
    std::uint32_t virtualizer_mode_pending;  // 1 none, 2 headphone, 3 speaker, 4 both
    std::uint32_t virtualizer_mode;
    std::uint32_t downmix_mode_pending;  // 1 or 2
    std::uint32_t downmix_mode;
    std::uint32_t hybrid_band_count;  // 77

    std::uint32_t hybrid_list_count;
    const std::uint32_t* hybrid_centres;  // Hz, of the module rate

    zet::gain_plan plan;
    zet::classifier_result steering;
    zet::steer_gates gates;
    std::int32_t classifier_runs;  // 0 while the block took an override

    std::uint32_t band_count;  // analysis bands: 19 at 32000 Hz, else 20
    const std::uint32_t* band_centres;

    // Switch words.
    std::int32_t chmix_running;
    std::int32_t upmix_enable;
    std::int32_t upmix_enable_pending;
    std::int32_t bandtrack_enable;
    std::int32_t bandtrack_enable_pending;
    std::int32_t bandtrack_mode;
    std::int32_t bandtrack_mode_pending;
    float bandtrack_amount;
    float bandtrack_amount_pending;
    float lowboost_amount;  // level_db130
    float lowboost_amount_pending;

    zet::bandgain_settings analyser;
    float level_offset;  // the band gain analyser's of the last block, level_db130

    zet::virt_settings virt;
    float downmix_centre;
    float downmix_surround;

    zet::eq_curve eq;
    zet::low_shelf_curve low_shelf;
    zet::channel_eq* channel_eq;  // profiles 0 and 1 only
    zet::threshold_curve thresholds;

    std::array<std::int32_t, zet::max_analysis_bands> regulator_gain_report;
    std::array<std::int32_t, zet::max_analysis_bands> regulator_level_report;

    std::int32_t dirty;  // global: set by every setter that changes something

    // Module slots and the memory kept for rebuilding in place.
    zet::band_meter* meter;  // written by the block without the lock, read by the getters under it
    zet::qmf_analysis* qmf;
    zet::hybrid_analysis* hybrid;
    zet::chmix_state* chmix;            // the QMF channel mixer
    zet::lowboost_state* lowboost;      // profiles 0 to 2
    zet::bandtrack_state* bandtrack;    // the band level tracker
    zet::bandgain_state* bandgain;      // the band gain analyser
    zet::classifier_state* classifier;  // null with disable_classifier
    void* qmf_memory;
    void* hybrid_memory;
    void* hpvirt_memory;  // kept so that the commit can start a virtualizer afresh in place
    zet::hpvirt_state* hpvirt;
    void* spkvirt_memory;
    zet::spkvirt_state* spkvirt;
    std::uint32_t current_vbass;  // 0 or 1
    zet::vbass_params vbass[2];   // the second drives the object that is not current, mode 0
    void* vbass_memory[2];
    zet::vbass_state* vbass_objects[2];  // with vbass_enable; the second with profile 0
    std::uint32_t current_regulator;     // 0 or 1
    void* regulator_memory[2];
    zet::regulator_state* regulators[2];
    zet::outstage_state* outstage;  // the output stage alone (profiles 2 and 3)
};
