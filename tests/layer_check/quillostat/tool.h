// A sibling layer, by climbing out of the folder.
#include "../console/shell.h"
#include "ioarea/record.h"
