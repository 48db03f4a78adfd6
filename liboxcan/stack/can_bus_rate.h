#pragma once

// The selector is shared with the topic documents of the runtime library.
#include "liboxio/values/can_bus_rate.h"
