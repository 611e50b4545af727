/* The smallest use of the core: open it in caller memory, set a parameter, run one second of a
 * stereo tone through it, and close it. Built and run by the tests. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "zet_fmxr.h"

int main(void) {
    zet_fmxr_open_config config = {0};
    config.sample_rate = 48000;
    config.disable_classifier = 1;

    const uint32_t instance_bytes = zet_fmxr_query_instance_size(&config);
    const uint32_t scratch_bytes = zet_fmxr_query_scratch_size(&config);
    void* instance_memory = malloc(instance_bytes);
    void* scratch = malloc(scratch_bytes);
    if (instance_bytes == 0 || instance_memory == NULL || scratch == NULL) return 1;

    zet_fmxr_instance* core = zet_fmxr_open(&config, instance_memory);
    zet_fmxr_set_chain_gain(core, -96); /* -6 dB, in 1/16 dB */

    const uint32_t frames = zet_fmxr_block_length(config.sample_rate);
    float* left = calloc(frames, sizeof(float));
    float* right = calloc(frames, sizeof(float));
    float* out_left = calloc(frames, sizeof(float));
    float* out_right = calloc(frames, sizeof(float));
    if (!left || !right || !out_left || !out_right) return 1;
    void* in_channels[2] = {left, right};
    void* out_channels[2] = {out_left, out_right};
    const zet_fmxr_buffer_desc in = {2, 1, ZET_FMXR_FORMAT_FLOAT32_HOST, in_channels};
    const zet_fmxr_buffer_desc out = {2, 1, ZET_FMXR_FORMAT_FLOAT32_HOST, out_channels};

    float peak = 0.0f;
    for (uint32_t start = 0; start < config.sample_rate; start += frames) {
        for (uint32_t i = 0; i < frames; ++i)
            left[i] = right[i] = 0.5f * sinf(6.2831853f * 1000.0f * (float)(start + i) / 48000.0f);
        zet_fmxr_prepare_block(core, &in, NULL, NULL);
        zet_fmxr_block_result result;
        zet_fmxr_process(&result, core, &out, scratch);
        for (uint32_t i = 0; i < frames; ++i)
            if (fabsf(out_left[i]) > peak) peak = fabsf(out_left[i]);
    }
    zet_fmxr_close(core);
    printf("%s: latency %u frames, output peak %.3f\n", zet_fmxr_get_version(),
           zet_fmxr_query_latency(&config), peak);
    free(left);
    free(right);
    free(out_left);
    free(out_right);
    free(scratch);
    free(instance_memory);
    /* A 0.5 tone at -6 dB: about 0.25 once the latency has passed. */
    return (peak > 0.2f && peak < 0.3f) ? 0 : 1;
}
