/*
 * Starts the tool by handing the command line to RunQuillostat and returning its result.
 */
#include "stat/quillostat.h"

int main(int argc, char** argv) { return RunQuillostat(argc, argv); }
