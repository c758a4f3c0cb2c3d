// A folder that the layers do not know.
#include "platform/error.h"
