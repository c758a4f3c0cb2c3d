// A platform folder that reaches sideways and up: text/ may not include net/ or config/.
#pragma once

#include "config/settings.h"
#include "platform/net/url.h"
#include "platform/system/secret.h"
