// The process-wide credentials record.
#include "config/credentials.h"

namespace config {

Credentials Creds;

}  // namespace config
