// The tolvane program.
#include "inetconv/entry.h"

int main(int argc, char** argv) { CxMain(argc, argv); }
