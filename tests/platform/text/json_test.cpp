// JSON string rule, the text-list writer, and reading into text fields and text lists.
#include "platform/text/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// The texts are std::string rather than C strings so that an input can contain zero bytes, as the
// one with the "s" suffix does.
struct QuoteCase {
    std::string input;
    std::string expected;  // without the surrounding quotes
};

TEST(JsonQuote, FollowsTheStringRule) {
    // Escapes are as narrow as the rule allows: U+2028 and U+2029 are escaped but their neighbour
    // U+202A is not, and byte 0x7f passes as it is. Bad input is counted by bytes, not by
    // sequences: 0xf5 can't start a character and the 0x80 after it has no start, which gives two
    // replacements. In the last case the valid two bytes are copied and only the lone start byte
    // after them is replaced.
    const QuoteCase cases[] = {
        {"", ""},
        {"plain text/with slash", "plain text/with slash"},
        {"\"\\", "\\\"\\\\"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {"\x00\x01\x0b\x1f"s, "\\u0000\\u0001\\u000b\\u001f"},
        {"<a>&b", "\\u003ca\\u003e\\u0026b"},
        {"R&D", "R\\u0026D"},
        {"\x7f", "\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa", "\\u2028|\\u2029|\xe2\x80\xaa"},
        // Boundaries of the valid ranges pass unchanged.
        {"\xc2\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf",
         "\xc2\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
        // Each byte that is not part of valid UTF-8 becomes one \ufffd.
        {"a\xff"
         "b",
         "a\\ufffdb"},
        {"\x80", "\\ufffd"},
        {"\xc0\xaf", "\\ufffd\\ufffd"},             // overlong '/'
        {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},  // overlong, three bytes
        {"\xf0\x80\x80\xaf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // surrogate U+D800
        {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
        {"\xf5\x80", "\\ufffd\\ufffd"},
        {"\xe2\x82"
         "a",
         "\\ufffd\\ufffda"},  // cut short, scanning resumes at 'a'
        {"\xe2\x82", "\\ufffd\\ufffd"},
        {"\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
        {"\xc3\xa9\xc3", "\xc3\xa9\\ufffd"},
    };
    for (const auto& c : cases) {
        std::string quoted;
        platform::text::json::append_quoted(quoted, c.input);
        // The expected texts leave out the quotes, so they are added here. The input is printed in
        // escaped form because many cases hold control or invalid bytes.
        EXPECT_EQ(quoted, "\"" + c.expected + "\"")
            << "input bytes: " << testing::PrintToString(c.input);
    }
}

// The function adds to the end of the string, so a caller can build a longer text piece by piece.
TEST(JsonQuote, AppendsToExistingText) {
    std::string out = "x:";
    platform::text::json::append_quoted(out, "<");
    EXPECT_EQ(out, "x:\"\\u003c\"");
}

TEST(JsonWrite, TextArray) {
    std::vector<std::string> none;
    // An empty list still gives a complete array.
    EXPECT_EQ(platform::text::json::write_text_array(none), "[]");
    std::vector<std::string> ids = {"3f2a", "b7", "&"};
    // Elements follow the same string rule as above, so "&" is escaped, and no spaces are put
    // between them.
    EXPECT_EQ(platform::text::json::write_text_array(ids), R"(["3f2a","b7","\u0026"])");
}

// ---- Reading into a record ------------------------------------------------------------------

enum class Form { kStream, kWhole };

// The error and the fields are expected separately, because a failed read may still have filled
// some of the fields.
struct ReadCase {
    const char* name;
    std::string input;
    // A stream read takes the first value and ignores what follows it. A whole read allows nothing
    // but white space after the value.
    Form form;
    // The "{}" in the table stands for nullopt, so it means success and not an empty message.
    std::optional<std::string> error;  // nullopt: success
    std::string organization;          // the fields start as "keep"
    std::string project;
};

// A syntax error anywhere in the value leaves every field alone, even those that came before it,
// so the value has to be checked to its end before anything is stored. A value of the wrong type
// spoils only its own field: the others are still filled and the first such error is returned. If
// both kinds occur, the syntax error is the one reported.
TEST(JsonRead, RecordRules) {
    const std::string keep = "keep";
    const ReadCase cases[] = {
        {"object",
         R"({"organization":"R\u0026D","project":"shop"})",
         Form::kStream,
         {},
         "R&D",
         "shop"},
        {"escapes",
         R"({"project":"q\"b\\s\/n\n\u00e9\ud83d\ude00"})",
         Form::kStream,
         {},
         keep,
         "q\"b\\s/n\n\xc3\xa9\xf0\x9f\x98\x80"},
        {"empty", "", Form::kStream, "EOF", keep, keep},
        {"white space only", " \n\t\r ", Form::kStream, "EOF", keep, keep},
        {"empty whole", "  ", Form::kWhole, "EOF", keep, keep},
        {"cut off", R"({"organization":"a","project":"b")", Form::kStream,
         "json: unexpected end of input", keep, keep},
        {"cut off in a string", R"({"organization":"a","project":"b)", Form::kStream,
         "json: unexpected end of input", keep, keep},
        {"cut off in a nested value", R"({"organization":"a","x":[1,{"y":tru)", Form::kStream,
         "json: unexpected end of input", keep, keep},
        {"bad syntax later in the value", R"({"organization":"a","x":[1,]})", Form::kStream,
         "json: invalid character ']'", keep, keep},
        {"html", "<html><body>502</body></html>", Form::kStream, "json: invalid character '<'",
         keep, keep},
        {"byte-order mark", "\xEF\xBB\xBF{\"project\":\"p\"}", Form::kStream,
         "json: invalid character byte 0xef", keep, keep},
        {"trailing text in a stream",
         R"({"organization":"a","project":"b"} trailing {)",
         Form::kStream,
         {},
         "a",
         "b"},
        {"second value in a stream",
         R"({"project":"b"}{"project":"c"})",
         Form::kStream,
         {},
         keep,
         "b"},
        {"trailing text in a whole buffer", R"({"organization":"a"} x)", Form::kWhole,
         "json: invalid character 'x' after top-level value", keep, keep},
        {"second value in a whole buffer", R"({"organization":"a"}{})", Form::kWhole,
         "json: invalid character '{' after top-level value", keep, keep},
        {"white space around a whole buffer",
         " \n{\"organization\":\"a\"}\r\n ",
         Form::kWhole,
         {},
         "a",
         keep},
        {"later duplicate wins", R"({"project":"x","project":"y"})", Form::kStream, {}, keep, "y"},
        {"null does not undo a duplicate",
         R"({"project":"x","project":null})",
         Form::kStream,
         {},
         keep,
         "x"},
        {"any letter case", R"({"ORGANIZATION":"a","Project":"b"})", Form::kStream, {}, "a", "b"},
        {"null leaves a field",
         R"({"organization":null,"project":"p"})",
         Form::kStream,
         {},
         keep,
         "p"},
        {"number", R"({"organization":5,"project":"shop"})", Form::kStream,
         R"(json: cannot read number into text field "organization")", keep, "shop"},
        {"bool", R"({"project":"shop","organization":true})", Form::kStream,
         R"(json: cannot read bool into text field "organization")", keep, "shop"},
        {"object", R"({"organization":{"project":"inner"},"project":"shop"})", Form::kStream,
         R"(json: cannot read object into text field "organization")", keep, "shop"},
        {"array", R"({"organization":["a"],"project":"shop"})", Form::kStream,
         R"(json: cannot read array into text field "organization")", keep, "shop"},
        {"first type error is kept", R"({"organization":1,"project":[]})", Form::kStream,
         R"(json: cannot read number into text field "organization")", keep, keep},
        {"unknown keys with nested values",
         R"({"x":{"organization":"n","y":[{"project":"m"}]},
          "password":"secret","project":"p"})",
         Form::kStream,
         {},
         keep,
         "p"},
        {"top-level null", "null", Form::kStream, {}, keep, keep},
        {"top-level null then text", "null garbage", Form::kStream, {}, keep, keep},
        {"top-level array", R"([{"organization":"a"}])", Form::kStream,
         "json: cannot read array into record", keep, keep},
        {"top-level string", R"("organization")", Form::kStream,
         "json: cannot read string into record", keep, keep},
        {"top-level number", "42", Form::kWhole, "json: cannot read number into record", keep,
         keep},
        {"invalid UTF-8 reads as U+FFFD",
         "{\"project\":\"a\xff"
         "b\"}",
         Form::kStream,
         {},
         keep,
         "a\xef\xbf\xbd"
         "b"},
        {"unpaired surrogates read as U+FFFD",
         R"({"project":"\ud800x\udc00\ud800\u0041"})",
         Form::kStream,
         {},
         keep,
         "\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd"
         "A"},
        {"escaped quote before a surrogate",
         R"({"project":"\\\"\ud800"})",
         Form::kStream,
         {},
         keep,
         "\\\"\xef\xbf\xbd"},
        {"syntax error after a type error", R"({"organization":1,"project":"p")", Form::kStream,
         "json: unexpected end of input", keep, keep},
        {"number out of range", R"({"project":"p","organization":1e999})", Form::kStream,
         "json: number out of range", keep, keep},
        {"control character in a string", "{\"project\":\"a\x01\"}", Form::kStream,
         "json: invalid character byte 0x01", keep, keep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both texts are set afresh for each case. No input contains "keep", so a field that was
        // left alone can be told from one that was written.
        std::string organization = keep;
        std::string project = keep;
        // The fields point at the two local texts, which therefore have to outlive the read.
        const platform::text::json::TextField fields[] = {{"organization", &organization},
                                                          {"project", &project}};
        platform::Status status = c.form == Form::kStream
                                      ? platform::text::json::read_record_stream(c.input, fields)
                                      : platform::text::json::read_record_whole(c.input, fields);
        if (c.error) {
            // If the read succeeds against expectation, the placeholder is compared instead, so
            // the test fails with a readable text and never asks a successful status for its
            // error.
            EXPECT_EQ(status ? "(no error)" : status.error().message, *c.error);
        } else {
            EXPECT_TRUE(status.has_value()) << status.error().message;
        }
        // The fields are checked after failures as well, since what an error leaves in them is
        // part of the rules.
        EXPECT_EQ(organization, c.organization);
        EXPECT_EQ(project, c.project);
    }
}

// ---- Reading a list of texts ----------------------------------------------------------------

struct ArrayCase {
    std::string input;
    // An empty list is a valid result, so failure needs a value of its own.
    std::optional<std::vector<std::string>> expected;  // nullopt: an error
    // Looked at only when no list is expected, so the successful cases leave it out.
    std::string error = "";
};

TEST(JsonRead, TextArrayRules) {
    // A null in place of the list gives an empty list, and a null element gives an empty text,
    // whereas in a record null leaves the field as it was. Syntax comes first here too: in the
    // list that starts with 1 and is cut off, the missing end is reported and not the number.
    const ArrayCase cases[] = {
        {R"(["a","b"])", std::vector<std::string>{"a", "b"}},
        {"[\"a\",\"b\"] and more text", std::vector<std::string>{"a", "b"}},
        {" [ ] ", std::vector<std::string>{}},
        {"null", std::vector<std::string>{}},
        {R"(["a",null])", std::vector<std::string>{"a", ""}},
        {"", std::nullopt, "EOF"},
        {R"(["a")", std::nullopt, "json: unexpected end of input"},
        {R"(["a",1])", std::nullopt, "json: cannot read number into text list element"},
        {R"([1,"a")", std::nullopt, "json: unexpected end of input"},
        {R"([["a"]])", std::nullopt, "json: cannot read array into text list element"},
        {R"({"ids":["a"]})", std::nullopt, "json: cannot read object into text list"},
        {R"("a")", std::nullopt, "json: cannot read string into text list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto result = platform::text::json::read_text_array_stream(c.input);
        if (c.expected) {
            // The result may be read only once it is known to hold a value. This assertion ends
            // the whole test, so the cases after a failing one don't run.
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(*result, *c.expected);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, c.error);
        }
    }
}

// Where FirstValueEnd first reports an end, fed one byte at a time: the number of bytes taken
// by then, or nothing. A reader of a file stops there, so an early end would cut a value short.
std::optional<size_t> first_value_end(std::string_view text) {
    // One object takes all the pieces, since it has to remember between calls how deep the
    // brackets are and whether it is inside a string or behind a backslash.
    platform::text::json::FirstValueEnd end;
    for (size_t i = 0; i < text.size(); ++i) {
        if (end.feed(text.substr(i, 1)))
            return i + 1;
    }
    return std::nullopt;
}

TEST(JsonFirstValueEnd, EndsWhereTheFirstValueEndsAndNeverBefore) {
    // In the case with brackets inside strings, the first "}" is a key, and the escaped quote
    // keeps the next string open past its "}{". The key "x\\" ends in an escaped backslash, so the
    // quote after it does close the string. The real end is the brace at byte 23. "123 " gives 4
    // rather than 3 because the space has to be read before the number is known to be over.
    const struct {
        std::string text;
        std::optional<size_t> end;
    } cases[] = {
        {"", std::nullopt},
        {" \n\t\r ", std::nullopt},
        {R"({"a":"b"})", 9},
        {"  {\"a\":1}\0\0\0"s, 9},
        {R"({"a":{"b":[1,{}]},"c":[]} {"d":2})", 25},
        // Brackets and escaped quotes inside strings count for nothing.
        {R"({"}":"]\"}{","x\\":"y"} rest)", 23},
        {R"([1,"]",[2]],)", 11},
        {R"({"cut":"off)", std::nullopt},
        {R"({"a":1)", std::nullopt},
        {R"("t\"ext" x)", 8},
        // A number or literal ends at the byte after it: at the end of the text there is none.
        {"123 ", 4},
        {"null,", 5},
        {"-1.5e+3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(first_value_end(c.text), c.end);
        // Fed whole, the answer is the same.
        platform::text::json::FirstValueEnd whole;
        // A single call tells only whether the value ended, not where, so this checks just that a
        // position was expected.
        EXPECT_EQ(whole.feed(c.text), c.end.has_value());
    }
}

}  // namespace
