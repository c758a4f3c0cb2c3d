// The entry may include from every folder: nothing here is reported.
#include "auth/dialogue.h"
#include "platform/system/descriptors.h"
