// The library's result codes are constants in updater/result.h; this unit keeps the
// library non-empty while its parts are added.
#include "updater/result.h"
