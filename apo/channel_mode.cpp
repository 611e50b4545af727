// The channel mode that the virtualizer switch gives an endpoint.
#include "apo/apo.h"

namespace {

// Channel modes by output channel count (0 to 8) for the four cases of the virtualizer switch and
// the endpoint. A one-channel endpoint gets the one-channel mode whatever the switch says.
struct ModeRow {
    int32_t onHeadphone;
    int32_t onOther;
    int32_t offHeadphone;
    int32_t offOther;
};
constexpr ModeRow kModeRows[] = {
    {1, 1, 1, 1},     // 0 channels
    {0, 0, 0, 0},     // 1
    {6, 7, 1, 1},     // 2
    {6, 8, 1, 1},     // 3
    {6, 9, 11, 11},   // 4
    {6, 10, 11, 11},  // 5
    {6, 3, 1, 3},     // 6
    {1, 1, 1, 1},     // 7
    {6, 5, 1, 5},     // 8
};

}  // namespace

int32_t CProcessingCoreWrapper::VirtualizerModeFor(int on, UINT32 outputChannels,
                                                   UINT32 endpointType) noexcept {
    const ModeRow& row = outputChannels <= kMaxChannels ? kModeRows[outputChannels] : kModeRows[0];
    const bool headphone = IsHeadphoneLike(endpointType);
    if (on != 0) return headphone ? row.onHeadphone : row.onOther;
    return headphone ? row.offHeadphone : row.offOther;
}
