// The agent's command-line options: one table that the entry parses with and the option
// parser's fuzzer exercises, so the two can never drift apart.
#pragma once

#include <array>

#include "platform/text/option_parser.h"

namespace agent {

/// In the order the options are defined; the listing sorts them itself.
inline constexpr std::array<platform::text::options::OptionDefinition, 9> kOptions{{
    {"mode", "I", "App Mode"},
    {"u", "", "User Name"},
    {"p", "", "User Password"},
    {"o", "", "Organization Name"},
    {"pr", "", "Project Name"},
    {"r", "", "Repository Name"},
    {"file", "", "File Name"},
    {"op", "UP", "Operation: [UP], U or P"},
    {"runId", "", "Run Id"},
}};

}  // namespace agent
