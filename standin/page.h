// The stand-in's read-only status page for people: the runs and files it has received.
#pragma once

#include <string>
#include <string_view>

#include "store.h"

namespace standin {

/// `text` made safe as HTML character data and as a quoted attribute value: &, <, >, " and '
/// become character references; control characters and every byte that is not part of valid
/// UTF-8 become U+FFFD.
std::string html_escape(std::string_view text);

/// The whole status page, a UTF-8 HTML document without script: the runs and files of
/// `snapshot`, newest first, with times in UTC. It shows nothing but what the snapshot holds.
std::string render_page(const Snapshot& snapshot);

}  // namespace standin
