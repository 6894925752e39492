// Reaches up into a layer built on it.
#include "ioarea/record.h"

#include "console/shell.h"
