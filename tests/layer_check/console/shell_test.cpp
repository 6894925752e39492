// A test is no part of its layer: it may include what it tests against.
#include "quillostat/tool.h"
