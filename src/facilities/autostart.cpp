#include "facilities/autostart.h"
