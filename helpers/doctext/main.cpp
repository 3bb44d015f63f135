// KRDHelper2: see helpers/doctext/helpermain.h.
#include "helpers/doctext/helpermain.h"

int main(int argc, char** argv) { return helperMain(argc, argv); }
