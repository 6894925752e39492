// On ioarea alone.
#include "ioarea/record.h"
