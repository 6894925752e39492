// The bottom layer: the standard library only.
#include <cstddef>
