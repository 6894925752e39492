#include "quillostat/quillostat.h"

int main(int argc, char** argv) { return RunQuillostat(argc, argv); }
