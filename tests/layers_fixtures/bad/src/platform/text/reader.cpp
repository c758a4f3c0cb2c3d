// A text room that reads a descriptor itself, where reading belongs to platform/system/.
#include <unistd.h>

#include <string>

#include "platform/system/secret.h"
