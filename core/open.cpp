// Sizing, opening and closing a core, the prepare step and the getters.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "analysis/bandgain/bandgain.h"
#include "analysis/bandtrack/bandtrack.h"
#include "analysis/classifier/classifier.h"
#include "core/bands/band_curves.h"
#include "core/bands/band_meter.h"
#include "core/bands/lowboost.h"
#include "core/bass/vbass.h"
#include "core/block_scratch.h"
#include "core/commit.h"
#include "core/filterbank/hybrid.h"
#include "core/filterbank/qmf.h"
#include "core/instance.h"
#include "core/output/outstage.h"
#include "core/output/regulator.h"
#include "core/pipeline.h"
#include "core/spatial/chmix.h"
#include "core/spatial/hpvirt.h"
#include "core/spatial/spkvirt.h"
#include "dsp/analysis_bands.h"

namespace zet {

namespace {

bool rate_supported(std::uint32_t rate) {
    return rate == 32000 || rate == 44100 || rate == 48000 || rate == 96000 || rate == 192000;
}

// Values above 3 fall back to profile 0, so a config with profile 9 is laid out, sized and opened
// as profile 0.
std::uint32_t normalised_profile(std::uint32_t profile) {
    return profile <= 3 ? profile : 0;
}

// Where each module lives in the instance memory; one description serves the size query and open.
struct instance_layout {
    zet_fmxr_instance* instance;
    void* qmf;
    void* hybrid;
    void* chmix;
    void* lowboost;
    void* bandtrack;
    void* bandgain;
    void* hpvirt;
    void* spkvirt;
    void* vbass[2];
    void* regulators[2];
    void* outstage;
    void* channel_eq;
    void* meter;
    void* classifier;
};

// The order of the takes is the memory map. The size query runs it over a null base and open over
// the real one, so both agree as long as every module is carved here. Members for modules that the
// configuration leaves out stay null, and open tests those pointers instead of repeating the
// profile conditions.
instance_layout layout_instance(carver& c, const zet_fmxr_open_config& config) {
    const std::uint32_t profile = normalised_profile(config.profile);
    const std::uint32_t rate = config.sample_rate;
    const std::uint32_t qmf_bands = zet_fmxr_block_length(rate) / block_slots;
    instance_layout l{};
    l.instance = c.take<zet_fmxr_instance>();
    l.qmf = c.take_bytes(qmf_analysis_size(max_channels, block_slots, qmf_bands));
    // These arguments have to match the ones zet_fmxr_open gives hybrid_analysis_init, the
    // vbass-dependent last one included; otherwise the bank would be built in a region sized for
    // another configuration.
    l.hybrid = c.take_bytes(hybrid_analysis_size(max_channels, hybrid_split_qmf_bands,
                                                 qmf_bands - hybrid_split_qmf_bands,
                                                 config.vbass_enable != 0 ? 16u : 0u));
    l.chmix = c.take_bytes(chmix_size());
    if (profile <= 2) l.lowboost = c.take_bytes(lowboost_size());
    l.bandtrack = c.take_bytes(bandtrack_state_size());
    l.bandgain = c.take_bytes(bandgain_state_size());
    if (profile <= 2) {
        l.hpvirt = c.take_bytes(hpvirt_size());
        l.spkvirt = c.take_bytes(spkvirt_size());
    }
    if (config.vbass_enable != 0) l.vbass[0] = c.take_bytes(vbass_size());
    if (config.vbass_enable != 0 && profile == 0) l.vbass[1] = c.take_bytes(vbass_size());
    // Regulators and the output stage exclude each other: profile 0 gets two regulators, profile 1
    // gets one, and profiles 2 and 3 get an output stage instead.
    if (profile <= 1) l.regulators[0] = c.take_bytes(regulator_state_size(rate));
    if (profile == 0) l.regulators[1] = c.take_bytes(regulator_state_size(rate));
    if (profile >= 2) l.outstage = c.take_bytes(outstage_size(rate));
    if (profile <= 1) l.channel_eq = c.take_bytes(channel_eq_size());
    l.meter = c.take_bytes(band_meter_size());
    if (config.disable_classifier == 0) l.classifier = c.take_bytes(classifier_state_size());
    return l;
}

}  // namespace

}  // namespace zet

using namespace zet;

extern "C" {

// Returns 0 for a null config or an unsupported rate, the same configurations for which
// zet_fmxr_open returns nullptr.
uint32_t zet_fmxr_query_instance_size(const zet_fmxr_open_config* config) {
    if (config == nullptr || !rate_supported(config->sample_rate)) return 0;
    carver c(nullptr);
    layout_instance(c, *config);
    return static_cast<uint32_t>(c.used());
}

uint32_t zet_fmxr_query_scratch_size(const zet_fmxr_open_config* config) {
    if (config == nullptr || !rate_supported(config->sample_rate)) return 0;
    carver c(nullptr);
    block_scratch_layout(c, zet_fmxr_block_length(config->sample_rate), normalised_profile(config->profile),
                         zet_fmxr_module_scratch_bytes(*config));
    return static_cast<uint32_t>(c.used());
}

// The latency is a number of slots times the samples in one slot: with 64 samples per slot it is
// 16 * 64 = 1024 samples, or 32 * 64 = 2048 with vbass enabled.
uint32_t zet_fmxr_query_latency(const zet_fmxr_open_config* config) {
    if (config == nullptr) return 0;
    const uint32_t slot = zet_fmxr_block_length(config->sample_rate) / block_slots;
    return slot * (config->vbass_enable != 0 ? 32u : 16u);
}

// The instance and its modules are built inside memory, which stays the caller's: it has to hold
// the bytes reported by zet_fmxr_query_instance_size for the same config and outlive the instance.
zet_fmxr_instance* zet_fmxr_open(const zet_fmxr_open_config* config, void* memory) {
    // Callers open only configurations whose sizes are nonzero; anything else gets no instance.
    if (config == nullptr || memory == nullptr || !rate_supported(config->sample_rate)) return nullptr;
    carver c(memory);
    const instance_layout l = layout_instance(c, *config);
    zet_fmxr_instance* in = l.instance;
    // Clearing comes before any field is set. It leaves the object pointers of absent modules
    // null, which zet_fmxr_close relies on when it decides what to close.
    std::memset(static_cast<void*>(in), 0, sizeof *in);
    in->config = *config;
    // The stored copy carries the normalised profile, so code that reads in->config sees a value
    // from 0 to 3.
    in->config.profile = normalised_profile(config->profile);
    const uint32_t rate = config->sample_rate;
    // Two rates are in use below: the band modules, the virtualisers and the classifier are built
    // for module_rate, while the regulators and the output stage get the sample rate itself.
    const uint32_t module_rate = zet_fmxr_module_rate(rate);
    const uint32_t qmf_bands = zet_fmxr_block_length(rate) / block_slots;

    in->qmf_memory = l.qmf;
    in->hybrid_memory = l.hybrid;
    in->qmf = qmf_analysis_init(max_channels, block_slots, qmf_bands, l.qmf);
    in->hybrid =
        hybrid_analysis_init(max_channels, hybrid_split_qmf_bands, qmf_bands - hybrid_split_qmf_bands,
                             config->vbass_enable != 0 ? 16u : 0u, l.hybrid);
    in->chmix = chmix_init(module_rate, l.chmix);
    const auto band_module_rate = static_cast<std::int32_t>(module_rate);
    if (l.lowboost != nullptr) in->lowboost = lowboost_init(band_module_rate, l.lowboost);
    in->bandtrack = bandtrack_init(band_module_rate, l.bandtrack);
    in->bandgain = bandgain_init(band_module_rate, l.bandgain);
    in->hpvirt_memory = l.hpvirt;
    in->spkvirt_memory = l.spkvirt;
    if (l.hpvirt != nullptr) in->hpvirt = hpvirt_init(module_rate, l.hpvirt);
    if (l.spkvirt != nullptr) in->spkvirt = spkvirt_init(module_rate, l.spkvirt);
    for (int v = 0; v < 2; ++v) {
        in->vbass_memory[v] = l.vbass[v];
        if (l.vbass[v] != nullptr) in->vbass_objects[v] = vbass_init(l.vbass[v]);
    }
    for (int r = 0; r < 2; ++r) {
        in->regulator_memory[r] = l.regulators[r];
        if (l.regulators[r] != nullptr) in->regulators[r] = regulator_init(l.regulators[r], rate);
    }
    if (l.outstage != nullptr) in->outstage = outstage_init(l.outstage, rate);
    if (l.classifier != nullptr) {
        constexpr float classifier_level_scale = 0.7924466f;
        in->classifier =
            classifier_init({module_rate, max_channels, classifier_level_scale, 1}, l.classifier);
    }

    zet_fmxr_lock_init(&in->lock);
    in->input.channel_count = 2;
    in->filterbank_channels = 2;
    // Each pending value starts equal to its active twin, so a fresh instance has no change
    // outstanding in these settings.
    in->output_channels_pending = in->output_channels = 2;
    in->virtualizer_mode_pending = in->virtualizer_mode = 1;
    in->downmix_mode_pending = in->downmix_mode = 1;
    // The same two values that zet_fmxr_prepare_block puts back for a block that comes without
    // downmix levels.
    in->downmix_centre = 0.3535f;
    in->downmix_surround = 0.5f;
    in->hybrid_band_count = hybrid_band_count_of_mode_one();

    gain_plan_init(&in->plan);
    in->upmix_enable = in->upmix_enable_pending = 1;
    in->lowboost_amount = in->lowboost_amount_pending = 0.046153847f;  // 6 dB
    in->virt.coeff_set_given = -1;

    in->classifier_runs = 1;
    in->steering = classifier_result_defaults;
    steer_gates_init(&in->gates);
    if (in->classifier != nullptr) classifier_set_enabled(in->classifier, 1);

    // The curves, settings and channel equaliser set up below are built from these counts and
    // centres, so they have to be in place first.
    in->band_count = analysis_band_count(module_rate);
    in->band_centres = analysis_band_centres(module_rate);
    in->hybrid_list_count = hybrid_band_list_count;
    in->hybrid_centres = hybrid_band_centres(module_rate);

    bandgain_settings_init(&in->analyser, in->band_centres, in->band_count);
    low_shelf_curve_init(&in->low_shelf, in->band_centres, in->band_count);
    virt_settings_init(&in->virt, in->hybrid_centres, in->hybrid_list_count);
    for (auto& params : in->vbass) vbass_params_init(&params, module_rate);
    threshold_curve_init(&in->thresholds, in->band_centres, in->band_count);
    threshold_curve_clear_reports(in->regulator_gain_report.data(), in->regulator_level_report.data());
    eq_curve_init(&in->eq, in->band_centres, in->band_count);
    if (l.channel_eq != nullptr)
        in->channel_eq = channel_eq_init(in->band_centres, in->band_count, l.channel_eq);
    in->meter = band_meter_init(l.meter, module_rate);
    in->current_vbass = 0;
    in->current_regulator = 0;

    // The dirty mark makes the first commit work from the defaults set above. It runs without the
    // lock, since no other thread can know the instance before open returns.
    in->dirty = 1;
    zet_fmxr_commit(in);
    return in;
}

// Closes the modules but frees no instance memory, which belongs to whoever called open. No other
// thread may still be using the instance, as its lock goes too. A null instance is accepted.
void zet_fmxr_close(zet_fmxr_instance* in) {
    if (in == nullptr) return;
    hybrid_analysis_close(in->hybrid);
    qmf_analysis_close(in->qmf);
    for (auto* object : in->vbass_objects)
        if (object != nullptr) vbass_close(object);
    if (in->outstage != nullptr) outstage_close(in->outstage);
    for (auto* regulator : in->regulators)
        if (regulator != nullptr) regulator_close(regulator);
    if (in->classifier != nullptr) classifier_close(in->classifier);
    zet_fmxr_lock_destroy(&in->lock);
}

// Stores what the coming block needs and commits pending settings if the lock is free. Returns the
// output channel count, or 0 when the filterbank's channel count is not 1, 2, 6 or 8.
uint32_t zet_fmxr_prepare_block(zet_fmxr_instance* in, const zet_fmxr_buffer_desc* desc,
                                const zet_fmxr_classifier_override* override_values,
                                const zet_fmxr_downmix_levels* levels) {
    in->input = *desc;
    in->input.channel_count = std::min<uint32_t>(desc->channel_count, max_channels);
    // A single -1 cancels the override as a whole: {5, 7, -1, 9} is ignored, and the classifier
    // runs for this block.
    const bool overridden = override_values != nullptr && std::none_of(std::begin(override_values->values),
                                                                       std::end(override_values->values),
                                                                       [](int32_t v) { return v == -1; });
    if (overridden) {
        float* fields[4] = {&in->steering.bandgain_steer_a, &in->steering.bandgain_steer_b,
                            &in->steering.bandtrack_steer, &in->steering.dynamics_steer};
        // The override values are fractions with 31 fractional bits: 1073741824, which is 2^30,
        // becomes 0.5. Their order is that of the fields array above.
        for (int i = 0; i < 4; ++i)
            *fields[i] = std::ldexp(static_cast<float>(override_values->values[i]), -31);
        in->classifier_runs = 0;
    } else {
        in->classifier_runs = 1;
    }
    if (levels != nullptr) {
        // The levels have 15 fractional bits and are capped from above: the centre at 23134 /
        // 32768, about 0.706, and the surround at 16384 / 32768 = 0.5.
        in->downmix_centre = static_cast<float>(std::min<int32_t>(levels->centre, 23134)) / 32768.0f;
        in->downmix_surround = static_cast<float>(std::min<int32_t>(levels->surround, 16384)) / 32768.0f;
    } else {
        in->downmix_centre = 0.3535f;
        in->downmix_surround = 0.5f;
    }
    // The block thread must not wait for a setter. If the lock is taken, this block runs on the
    // settings already in force; a changed channel count is not lost, because the comparison is
    // made again at the next block.
    if (zet_fmxr_trylock(&in->lock)) {
        if (in->input.channel_count != in->filterbank_channels) in->dirty = 1;
        zet_fmxr_commit(in);
        zet_fmxr_unlock(&in->lock);
    }
    // This looks at the count the filterbank has, not the one in desc, because a skipped commit
    // leaves the earlier count in force.
    const uint32_t built = in->filterbank_channels;
    return (built == 1 || built == 2 || built == 6 || built == 8) ? in->output_channels : 0;
}

zet_fmxr_block_result* zet_fmxr_process(zet_fmxr_block_result* result, zet_fmxr_instance* in,
                                        const zet_fmxr_buffer_desc* out, void* scratch) {
    zet_fmxr_run_block(result, in, *out, scratch);
    return result;
}

// The arrays need room for band_count values. Null pointers are skipped, so a first call with only
// count_out can ask for the size.
void zet_fmxr_get_regulator_bands(zet_fmxr_instance* in, uint32_t* count_out, int32_t* gains_out,
                                  int32_t* levels_out) {
    if (count_out != nullptr) *count_out = in->band_count;
    zet_fmxr_lock(&in->lock);
    for (uint32_t i = 0; i < in->band_count; ++i) {
        // The block thread stores these words whole, without the lock.
        const int32_t gain =
            std::atomic_ref<int32_t>(in->regulator_gain_report[i]).load(std::memory_order_relaxed);
        const int32_t level =
            std::atomic_ref<int32_t>(in->regulator_level_report[i]).load(std::memory_order_relaxed);
        // Reports are confined to -2080..0: a stored 35 is returned as 0, and -3000 as -2080.
        if (gains_out != nullptr) gains_out[i] = std::clamp(gain, -2080, 0);
        if (levels_out != nullptr) levels_out[i] = std::clamp(level, -2080, 0);
    }
    zet_fmxr_unlock(&in->lock);
}

}  // extern "C"
