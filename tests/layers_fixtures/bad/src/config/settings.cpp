// A folder that reaches up: config/ may not include file/ or auth/.
#include "config/settings.h"

#include "auth/dialogue.h"
#include "file/upload.h"
#include "platform/error.h"
