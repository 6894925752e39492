// The layer below it, a test helper (no layer) and its own header.
#include "console/shell.h"

#include <cstdio>

#include "ioarea/record.h"
#include "tests/helper.h"
