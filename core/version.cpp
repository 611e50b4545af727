/*
 * Reports the version and maps a stream's sample rate to its block length and module rate.
 */
#include "zet_fmxr.h"

extern "C" {

const char* zet_fmxr_get_version(void) {
    return "QRN-0.0.2";
}

// 1024 samples at 192000 Hz last as long as 256 at 48000.
uint32_t zet_fmxr_block_length(uint32_t sample_rate) {
    switch (sample_rate) {
        case 192000:
            return 1024;
        case 96000:
            return 512;
        default:
            return 256;
    }
}

uint32_t zet_fmxr_module_rate(uint32_t sample_rate) {
    return (sample_rate == 96000 || sample_rate == 192000) ? 48000 : sample_rate;
}

}  // extern "C"
