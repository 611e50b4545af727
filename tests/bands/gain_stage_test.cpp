#include "core/bands/gain_stage.h"
