#pragma once

// The band curves the instance holds: the eq curve, the regulator's thresholds and the per-channel eq,
// with the mapping and interpolation they share.
#include "core/bands/band_curve.h"
#include "core/bands/channel_eq.h"
#include "core/bands/eq_curve.h"
#include "core/bands/threshold_curve.h"
