// Fuzzes the JSON record reader in its stream and whole-buffer forms and the text-list reader.
// A value that reads whole reads the same as a stream; a stream cut where FirstValueEnd says
// its first value ends reads the same as all of it; any text written by the JSON string rule
// reads back as itself, ill-formed UTF-8 bytes as U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "platform/text/json.h"
#include "platform/text/text.h"

namespace {

struct Record {
    std::string id;
    std::string token;
    bool operator==(const Record&) const = default;
};

std::pair<platform::Status, Record> read(std::string_view input, bool whole) {
    Record record;
    const platform::text::json::TextField fields[] = {{"id", &record.id},
                                                      {"access_token", &record.token}};
    auto status = whole ? platform::text::json::read_record_whole(input, fields)
                        : platform::text::json::read_record_stream(input, fields);
    return {std::move(status), std::move(record)};
}

std::string with_replacements(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        auto code = platform::text::decode_utf8(text);
        out += code.valid ? text.substr(0, code.width) : "\xEF\xBF\xBD";
        text.remove_prefix(code.width);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    auto [whole_status, whole] = read(input, true);
    auto [stream_status, stream] = read(input, false);
    if (whole_status) {
        FUZZ_CHECK(stream_status.has_value());
        FUZZ_CHECK(whole == stream);
    } else if (!stream_status && stream_status.error().message == whole_status.error().message) {
        FUZZ_CHECK(whole == stream);
    }
    // A syntax error fills nothing; a type error still takes the other members.
    for (const auto& [status, record] : {std::pair{whole_status, whole}, {stream_status, stream}}) {
        if (!status && !status.error().message.starts_with("json: cannot read"))
            FUZZ_CHECK(record == Record{});
    }
    (void)platform::text::json::read_text_array_stream(input);

    // A settings file is read only up to where its first value ends: nothing may change there.
    platform::text::json::FirstValueEnd by_byte;
    size_t end = input.size();
    for (size_t i = 0; i < input.size(); ++i) {
        if (by_byte.feed(input.substr(i, 1))) {
            end = i + 1;
            break;
        }
    }
    platform::text::json::FirstValueEnd at_once;
    FUZZ_CHECK(at_once.feed(input) == (end < input.size() || by_byte.feed({})));
    auto [cut_status, cut] = read(input.substr(0, end), false);
    FUZZ_CHECK(cut_status.has_value() == stream_status.has_value());
    FUZZ_CHECK(cut == stream);

    std::string member = "{\"id\":";
    platform::text::json::append_quoted(member, input);
    auto [quoted_status, quoted] = read(member + "}", true);
    FUZZ_CHECK(quoted_status.has_value());
    FUZZ_CHECK(quoted.id == with_replacements(input));
    auto list = platform::text::json::read_text_array_stream(
        platform::text::json::write_text_array(std::vector<std::string>{std::string(input), "x"}));
    FUZZ_CHECK(list.has_value());
    FUZZ_CHECK(*list == (std::vector<std::string>{with_replacements(input), "x"}));
    return 0;
}
