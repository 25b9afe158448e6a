#include "facilities/window_state.h"
