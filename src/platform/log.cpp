// The process log. A single write(2) per line keeps lines whole without a lock.
#include "platform/log.h"

#include <unistd.h>

#include "platform/exit.h"
#include "platform/output.h"

namespace platform::log {

std::string format_line(std::time_t when, std::initializer_list<std::string_view> operands) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    size_t length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string out(stamp, length);
    out += join_line(operands);
    return out;
}

void line(std::initializer_list<std::string_view> operands) {
    write_all(STDERR_FILENO, format_line(std::time(nullptr), operands));
}

void fatal(std::initializer_list<std::string_view> operands) {
    line(operands);
    exit_process(kExitFailure);
}

}  // namespace platform::log
