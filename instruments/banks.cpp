// PLACEHOLDER: replaced by the bank loader.
#include "instruments/banks.h"
int32_t load_missing_instruments() { return 0; }
void free_loaded_instruments() {}
