// A sibling layer, by name.
#include "quillostat/tool.h"

#include "console/shell.h"
#include "ioarea/record.h"
