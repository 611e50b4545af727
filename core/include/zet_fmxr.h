/*
 * zet_fmxr.h - the programming interface of the processing core.
 *
 * The core renders one audio stream block by block: up- and downmixing, speaker and headphone
 * virtualization, per-band gain control and a peak-limited output stage, all in a hybrid QMF domain.
 * It allocates nothing after zet_fmxr_open: the caller provides two memory areas, sized by the two
 * queries below.
 *
 * Use, in this order:
 *   1. zet_fmxr_query_instance_size and zet_fmxr_query_scratch_size for a filled configuration;
 *      0 means that the configuration is not supported.
 *   2. zet_fmxr_open in instance memory of at least the queried size (any alignment).
 *   3. Per block, on one thread: zet_fmxr_prepare_block with the input description, then
 *      zet_fmxr_process with the output description and scratch memory of the queried size.
 *      A block is exactly zet_fmxr_block_length(rate) frames.
 *   4. From any thread, at any time while open: the zet_fmxr_set_* parameter setters and the getters.
 *      A setter stores a pending value; it becomes active at the start of a later block.
 *   5. zet_fmxr_close once; then the caller frees both areas.
 *
 * Units: "db16" values are integers in 1/16 dB (16 = 1 dB). Frequencies are in Hz.
 * Setters report nothing: out-of-range values are clamped, malformed curves and refused modes are
 * ignored as a whole.
 *
 * This header compiles as C11 and as C++.
 */
#ifndef ZET_FMXR_H
#define ZET_FMXR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define ZET_FMXR_API
#elif defined(ZET_FMXR_BUILDING)
#define ZET_FMXR_API __attribute__((visibility("default")))
#else
#define ZET_FMXR_API
#endif

/* Open-time configuration, 40 bytes. */
typedef struct zet_fmxr_open_config {
    uint32_t sample_rate;        /* 32000, 44100, 48000, 96000 or 192000 */
    uint32_t reserved[6];        /* not read by the core; write 0 */
    uint32_t disable_classifier; /* nonzero: no content classifier; steering keeps its defaults */
    uint32_t vbass_enable;       /* nonzero: virtual bass objects exist (adds 16 slots of delay) */
    uint32_t profile;            /* 0 (full), 1, 2 or 3; any other value counts as 0 */
} zet_fmxr_open_config;

/* Sample format codes of zet_fmxr_buffer_desc. Frame i of channel c is element i * stride of
 * channels[c]. */
enum {
    ZET_FMXR_FORMAT_FLOAT32 = 3,      /* 32-bit float */
    ZET_FMXR_FORMAT_INT16 = 4,        /* 16-bit signed integer, full scale 32768 */
    ZET_FMXR_FORMAT_INT32_IN = 5,     /* 32-bit signed integer on input; written like code 6 on output */
    ZET_FMXR_FORMAT_INT32 = 6,        /* 32-bit signed integer, full scale 2^31 */
    ZET_FMXR_FORMAT_FLOAT32_HOST = 7, /* 32-bit float, the host's code */
    ZET_FMXR_FORMAT_FLOAT64 = 8       /* 64-bit float */
};

/* One side of a block's samples. */
typedef struct zet_fmxr_buffer_desc {
    uint32_t channel_count; /* input: at most 8; output: not read */
    uint64_t stride;        /* samples between successive frames of one channel */
    uint32_t sample_format; /* a ZET_FMXR_FORMAT_* code */
    void* const* channels;  /* per-channel pointers to the first sample */
} zet_fmxr_buffer_desc;

/* The block's five steering values as Q31 (value * 2^31, 1.0 saturating to 2147483647). */
typedef struct zet_fmxr_block_result {
    int32_t bandgain_steer_a;
    int32_t bandgain_steer_b;
    int32_t bandtrack_steer;
    int32_t dynamics_steer;
    int32_t spkvirt_steer;
} zet_fmxr_block_result;

/* Optional steering for one block, Q31; taken only when none of the four values is -1. */
typedef struct zet_fmxr_classifier_override {
    int32_t values[4];
} zet_fmxr_classifier_override;

/* Optional downmix levels for one block, Q15: centre (at most 23134), surround (at most 16384). */
typedef struct zet_fmxr_downmix_levels {
    int32_t centre;
    int32_t surround;
} zet_fmxr_downmix_levels;

typedef struct zet_fmxr_instance zet_fmxr_instance;

/* The records' layout on 64-bit targets, the same for GCC, Clang and Microsoft's compiler: a
 * caller built with any of them and a core built with another agree on every offset. */
#if UINTPTR_MAX > 0xFFFFFFFFu
#ifdef __cplusplus
#define ZET_FMXR_LAYOUT(condition, what) static_assert(condition, what)
#else
#define ZET_FMXR_LAYOUT(condition, what) _Static_assert(condition, what)
#endif
ZET_FMXR_LAYOUT(sizeof(zet_fmxr_open_config) == 40, "open configuration: 40 bytes");
ZET_FMXR_LAYOUT(offsetof(zet_fmxr_open_config, disable_classifier) == 28 &&
                    offsetof(zet_fmxr_open_config, profile) == 36,
                "open configuration: switches after the reserved words");
ZET_FMXR_LAYOUT(offsetof(zet_fmxr_buffer_desc, stride) == 8 &&
                    offsetof(zet_fmxr_buffer_desc, sample_format) == 16 &&
                    offsetof(zet_fmxr_buffer_desc, channels) == 24 && sizeof(zet_fmxr_buffer_desc) == 32,
                "buffer description: naturally aligned, 32 bytes");
ZET_FMXR_LAYOUT(sizeof(zet_fmxr_block_result) == 20, "block result: five 32-bit values");
ZET_FMXR_LAYOUT(sizeof(zet_fmxr_classifier_override) == 16, "classifier override: four 32-bit values");
ZET_FMXR_LAYOUT(sizeof(zet_fmxr_downmix_levels) == 8, "downmix levels: two 32-bit values");
#undef ZET_FMXR_LAYOUT
#endif

/* Frames per block: 1024 at 192000 Hz, 512 at 96000 Hz, else 256. */
ZET_FMXR_API uint32_t zet_fmxr_block_length(uint32_t sample_rate);
/* The rate the band modules run at: 48000 for 96000 and 192000 Hz, else the rate itself. */
ZET_FMXR_API uint32_t zet_fmxr_module_rate(uint32_t sample_rate);

ZET_FMXR_API uint32_t zet_fmxr_query_instance_size(const zet_fmxr_open_config* config);
ZET_FMXR_API uint32_t zet_fmxr_query_scratch_size(const zet_fmxr_open_config* config);
/* Signal delay in frames: 16 QMF time slots (32 with vbass_enable). */
ZET_FMXR_API uint32_t zet_fmxr_query_latency(const zet_fmxr_open_config* config);
ZET_FMXR_API const char* zet_fmxr_get_version(void);

ZET_FMXR_API zet_fmxr_instance* zet_fmxr_open(const zet_fmxr_open_config* config, void* instance_memory);
ZET_FMXR_API void zet_fmxr_close(zet_fmxr_instance* instance);

/* Records the input description, takes the optional steering and downmix levels and commits
 * pending parameter changes when the instance lock is free (it never waits). Returns the active
 * output channel count, or 0 while the filterbank is built for 3, 4, 5 or 7 input channels. */
ZET_FMXR_API uint32_t zet_fmxr_prepare_block(zet_fmxr_instance* instance, const zet_fmxr_buffer_desc* in,
                                             const zet_fmxr_classifier_override* override_values,
                                             const zet_fmxr_downmix_levels* levels);
/* Renders the prepared block into out, which must carry one channel pointer per active output
 * channel. Returns result_out. */
ZET_FMXR_API zet_fmxr_block_result* zet_fmxr_process(zet_fmxr_block_result* result_out,
                                                     zet_fmxr_instance* instance,
                                                     const zet_fmxr_buffer_desc* out, void* scratch);

/* Getters; every output may be null. Gains and levels in db16, clamped to -2080 ... 0. */
ZET_FMXR_API void zet_fmxr_get_regulator_bands(zet_fmxr_instance* instance, uint32_t* count_out,
                                               int32_t* gains_out, int32_t* levels_out);
ZET_FMXR_API void zet_fmxr_get_band_meter(zet_fmxr_instance* instance, uint32_t* count_out,
                                          uint32_t* frequencies_out, int32_t* current_out,
                                          int32_t* smoothed_out);
/* The meter regrouped onto count (1 ... 20) ascending frequencies of the caller's. */
ZET_FMXR_API void zet_fmxr_get_band_meter_at(zet_fmxr_instance* instance, uint32_t count,
                                             const uint32_t* frequencies, int32_t* current_out,
                                             int32_t* smoothed_out);

/* ---- Parameter setters (id: range, default) ---- */

/* Gain plan, db16. */
ZET_FMXR_API void zet_fmxr_set_chain_gain(zet_fmxr_instance* instance, int32_t value); /* 0: -2080...480, 0 */
ZET_FMXR_API void zet_fmxr_set_chain_boost(zet_fmxr_instance* instance, int32_t value); /* 1: 0...192, 0 */
ZET_FMXR_API void zet_fmxr_set_leveller_boost(zet_fmxr_instance* instance,
                                              int32_t value);                         /* 2: 0...192, 144 */
ZET_FMXR_API void zet_fmxr_set_pre_gain(zet_fmxr_instance* instance, int32_t value);  /* 3: -2080...480, 0 */
ZET_FMXR_API void zet_fmxr_set_post_gain(zet_fmxr_instance* instance, int32_t value); /* 4: -2080...480, 0 */
ZET_FMXR_API void zet_fmxr_set_analysis_gain_offset(zet_fmxr_instance* instance,
                                                    int32_t value); /* 5: +-320, 0 */
ZET_FMXR_API void zet_fmxr_set_reference_level_b(zet_fmxr_instance* instance,
                                                 int32_t value); /* 6: -640...0, -320 */
ZET_FMXR_API void zet_fmxr_set_reference_level_a(zet_fmxr_instance* instance,
                                                 int32_t value); /* 7: -640...0, -320 */

/* Band gain analyser. */
ZET_FMXR_API void zet_fmxr_set_gain_compensation_enable(zet_fmxr_instance* instance,
                                                        int32_t value); /* 8: bool, 0 */
ZET_FMXR_API void zet_fmxr_set_band_emphasis_enable(zet_fmxr_instance* instance,
                                                    int32_t value);                         /* 9: bool, 0 */
ZET_FMXR_API void zet_fmxr_set_leveller_enable(zet_fmxr_instance* instance, int32_t value); /* 10: bool, 0 */
ZET_FMXR_API void zet_fmxr_set_leveller_amount(zet_fmxr_instance* instance,
                                               int32_t value); /* 11: 0...10, 7 */
ZET_FMXR_API void zet_fmxr_set_band_emphasis_amount(zet_fmxr_instance* instance,
                                                    int32_t value); /* 12: 0...16, 10 */
/* 13: 1 ... 20 points, frequencies ascending in 20 ... 20000 Hz, gains db16 -480 ... 480. */
ZET_FMXR_API void zet_fmxr_set_bandgain_curve(zet_fmxr_instance* instance, uint32_t count,
                                              const uint32_t* frequencies, const int32_t* gains);

/* Low shelf. */
ZET_FMXR_API void zet_fmxr_set_low_shelf_enable(zet_fmxr_instance* instance, int32_t value); /* 14: bool, 0 */
ZET_FMXR_API void zet_fmxr_set_low_shelf_gain(zet_fmxr_instance* instance,
                                              int32_t value); /* 15: db16 0...384, 192 */
ZET_FMXR_API void zet_fmxr_set_low_shelf_frequency(zet_fmxr_instance* instance,
                                                   uint32_t value); /* 16: 20...2000, 200 */
ZET_FMXR_API void zet_fmxr_set_low_shelf_width(zet_fmxr_instance* instance,
                                               int32_t value); /* 17: 2...64, 16 */

/* Per-channel eq (profiles 0 and 1). 18: gains[c] may be null for a channel without a curve. */
ZET_FMXR_API void zet_fmxr_set_channel_eq_curves(zet_fmxr_instance* instance, uint32_t count,
                                                 const uint32_t* frequencies, const int32_t* const* gains);
ZET_FMXR_API void zet_fmxr_set_channel_eq_enable(zet_fmxr_instance* instance,
                                                 int32_t value); /* 19: bool, 0 */

/* Eq. */
ZET_FMXR_API void zet_fmxr_set_eq_enable(zet_fmxr_instance* instance, int32_t value); /* 20: bool, 0 */
/* 21: 1 ... 20 points, gains db16 -576 ... 576. */
ZET_FMXR_API void zet_fmxr_set_eq_curve(zet_fmxr_instance* instance, uint32_t count,
                                        const uint32_t* frequencies, const int32_t* gains);

/* Band gain regulator. 22: 1 ... 20 points, low <= high thresholds in db16, per-point flags. */
ZET_FMXR_API void zet_fmxr_set_regulator_thresholds(zet_fmxr_instance* instance, uint32_t count,
                                                    const uint32_t* frequencies, const int32_t* low,
                                                    const int32_t* high, const int32_t* flags);
ZET_FMXR_API void zet_fmxr_set_regulator_enable(zet_fmxr_instance* instance, int32_t value); /* 23: bool, 1 */
ZET_FMXR_API void zet_fmxr_set_regulator_alt_mode(zet_fmxr_instance* instance,
                                                  int32_t value); /* 24: bool, 0 */
ZET_FMXR_API void zet_fmxr_set_regulator_level_a(zet_fmxr_instance* instance,
                                                 int32_t value); /* 25: 0...144, 96 */
ZET_FMXR_API void zet_fmxr_set_regulator_amount(zet_fmxr_instance* instance,
                                                int32_t value); /* 26: 0...16, 16 */
ZET_FMXR_API void zet_fmxr_set_regulator_level_b(zet_fmxr_instance* instance,
                                                 int32_t value); /* 27: 0...192, 0 */

/* Virtualizers. */
ZET_FMXR_API void zet_fmxr_set_hpvirt_gain(zet_fmxr_instance* instance,
                                           int32_t value); /* 28: db16 -2080...192, 0 */
/* 29: loudspeaker angle in degrees, mapped to 5, 10, 15, 20, 25 or 30; default 10. */
ZET_FMXR_API void zet_fmxr_set_spkvirt_coeff_set(zet_fmxr_instance* instance, uint32_t value);
/* 30: Hz, 20 ... 20000: the speaker virtualizer leaves the bands below it alone; default 20. */
ZET_FMXR_API void zet_fmxr_set_spkvirt_frequency(zet_fmxr_instance* instance, uint32_t value);

/* Steering gates (31 ... 34), truth values. */
ZET_FMXR_API void zet_fmxr_set_bandgain_steer_b_enable(zet_fmxr_instance* instance, int32_t value);
ZET_FMXR_API void zet_fmxr_set_bandgain_steer_a_enable(zet_fmxr_instance* instance, int32_t value);
ZET_FMXR_API void zet_fmxr_set_bandtrack_steer_enable(zet_fmxr_instance* instance, int32_t value);
ZET_FMXR_API void zet_fmxr_set_dynamics_steer_enable(zet_fmxr_instance* instance, int32_t value);
ZET_FMXR_API void zet_fmxr_set_spkvirt_steer_enable(zet_fmxr_instance* instance, int32_t value);

/* Switches. */
ZET_FMXR_API void zet_fmxr_set_upmix_enable(zet_fmxr_instance* instance, int32_t value); /* 35: bool, 1 */
ZET_FMXR_API void zet_fmxr_set_lowboost_amount(zet_fmxr_instance* instance,
                                               int32_t value); /* 36: db16 0...96, 96 */
ZET_FMXR_API void zet_fmxr_set_bandtrack_amount(zet_fmxr_instance* instance,
                                                int32_t value);                            /* 37: 0...16, 0 */
ZET_FMXR_API void zet_fmxr_set_bandtrack_mode(zet_fmxr_instance* instance, int32_t value); /* 38: 0...16, 0 */
ZET_FMXR_API void zet_fmxr_set_bandtrack_enable(zet_fmxr_instance* instance,
                                                int32_t value); /* 39: truth value, 0 */

/* Virtual bass (effective only when opened with vbass_enable). */
ZET_FMXR_API void zet_fmxr_set_vbass_mode(zet_fmxr_instance* instance,
                                          int32_t value); /* 41: 0...3, 0; else refused */
/* 42: source range in Hz: first 30 ... 90, second 90 ... 270; default 35, 160. */
ZET_FMXR_API void zet_fmxr_set_vbass_low_range(zet_fmxr_instance* instance, uint32_t first, uint32_t second);
ZET_FMXR_API void zet_fmxr_set_vbass_gain(zet_fmxr_instance* instance,
                                          int32_t value); /* 43: db16 -480...0, 0 */
ZET_FMXR_API void zet_fmxr_set_vbass_exponent(zet_fmxr_instance* instance, int32_t value); /* 44: -3...0, 0 */
/* 45: up to three harmonic weights in db16, -480 ... 0; default -32, -144, -192. */
ZET_FMXR_API void zet_fmxr_set_vbass_gains(zet_fmxr_instance* instance, uint32_t count,
                                           const int32_t* values);
/* 46: first 0 ... 375, second 281 ... 938, refused when the second is below the first. */
ZET_FMXR_API void zet_fmxr_set_vbass_high_range(zet_fmxr_instance* instance, uint32_t first, uint32_t second);

/* 47: channel mode 0 ... 12 (output channels, virtualizer, downmix mode); default 1 (stereo). */
ZET_FMXR_API void zet_fmxr_set_channel_mode(zet_fmxr_instance* instance, int32_t value);

#ifdef __cplusplus
}
#endif

#endif /* ZET_FMXR_H */
