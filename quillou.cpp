// QuilloU: a console for the Quillo connection manager. Arguments are ignored.
#include "console/console.h"

int main() { return RunQuillou(); }
