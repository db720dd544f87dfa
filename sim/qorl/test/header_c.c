/* Compiles the library header as C, with its layout checks. */
#include "qorl.h"

int qorl_header_c_size(void) { return (int)sizeof(ModemInfo); }
