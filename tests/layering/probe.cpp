// Compiled with the include path of one layer only: includes PROBE_HEADER.
#include PROBE_HEADER
