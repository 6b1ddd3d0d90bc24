// PLACEHOLDER: replaced by the search path.
#include "input/search_path.h"
#include <cstdlib>
char last_opened_name[LAST_OPENED_NAME_SIZE];
void* alloc_or_exit(uint32_t size) { return std::malloc(size ? size : 1); }
