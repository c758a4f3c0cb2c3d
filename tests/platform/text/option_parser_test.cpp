// Option parsing rules, failure messages, the listing and the wiping of consumed values.
#include "platform/text/option_parser.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exit.h"
#include "platform/output.h"
#include "platform/text/text.h"

namespace {

using platform::text::options::OptionDefinition;
using platform::text::options::ParsedOptions;

// Deliberately out of name order, so that the listing has something to sort, and with one
// non-empty default, so that an option set to nothing differs from one left alone.
constexpr std::array<OptionDefinition, 3> kDefinitions{{
    {"mode", "I", "App Mode"},
    {"a", "", "Alpha"},
    {"bb", "", "Beta"},
}};

// Rows are sorted by name, and only an option with a non-empty default shows it.
const std::string kProgListing =
    "Usage of prog:\n"
    "  -a string\n"
    "    \tAlpha\n"
    "  -bb string\n"
    "    \tBeta\n"
    "  -mode string\n"
    "    \tApp Mode (default \"I\")\n";

// Puts "prog" in front, so index 0 is the program name and the caller's own arguments start at 1,
// which is also where parsing starts by default.
platform::text::options::ParseResult parse_args(std::vector<std::string_view> args,
                                                std::size_t first = 1) {
    args.insert(args.begin(), "prog");
    return platform::text::options::parse(kDefinitions, args, first);
}

struct OptionsCase {
    std::vector<std::string_view> args;
    std::map<std::string, std::string> changed;  // values that differ from the defaults
};

TEST(OptionParser, ParsesValuesAndStopsWhereTheRulesSay) {
    // An empty value counts as given: "-mode=" replaces the default "I" with nothing, while "-a="
    // gives the same map as no arguments because the default of "a" is empty too. Only the first
    // "=" splits, so "--bb=x=y" yields "x=y".
    const std::vector<OptionsCase> cases = {
        {{}, {}},
        {{"-a", "x"}, {{"a", "x"}}},
        {{"--a", "x"}, {{"a", "x"}}},
        {{"-a=x"}, {{"a", "x"}}},
        {{"--bb=x=y"}, {{"bb", "x=y"}}},
        {{"-a="}, {}},
        {{"-mode="}, {{"mode", ""}}},
        // The next argument is the value whatever it looks like.
        {{"-a", "-bb"}, {{"a", "-bb"}}},
        {{"-a", "--"}, {{"a", "--"}}},
        {{"-a", ""}, {}},
        {{"-a", "x", "-a=y"}, {{"a", "y"}}},
        // "--" or anything else that is no option ends them: nothing after it is parsed.
        {{"-a", "x", "--", "-bb", "y"}, {{"a", "x"}}},
        {{"-a", "x", "-", "-bb", "y"}, {{"a", "x"}}},
        {{"init", "-a", "x"}, {}},
        {{"-a", "x", "extra", "-bb", "y"}, {{"a", "x"}}},
        {{"", "-a", "x"}, {}},
        {{"-a", "x", "--", "--"}, {{"a", "x"}}},
    };
    for (const OptionsCase& c : cases) {
        std::string label = "args:";
        for (std::string_view arg : c.args)
            label += " [" + std::string(arg) + "]";
        SCOPED_TRACE(label);
        auto parsed = parse_args(c.args);
        // Stops the test on failure, because `parsed` is dereferenced below.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().error_text;
        // Starts from the defaults and compares whole maps, so an option that changed without
        // being named in the case fails as well.
        std::map<std::string, std::string> expected = {{"mode", "I"}, {"a", ""}, {"bb", ""}};
        for (const auto& [name, value] : c.changed)
            expected[name] = value;
        std::map<std::string, std::string> values(parsed->values.begin(), parsed->values.end());
        EXPECT_EQ(values, expected);
    }
}

TEST(OptionParser, StartsAtTheGivenIndexAndReportsWhereEachValueCameFrom) {
    // With "prog" at 0 the indexes are init 1, -a 2, x 3, --bb=yy 4 and -a=z 5. Starting at 2
    // steps over "init", which would otherwise end the options at once.
    auto parsed = parse_args({"init", "-a", "x", "--bb=yy", "-a=z"}, 2);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->value("a"), "z");
    EXPECT_EQ(parsed->value("bb"), "yy");
    EXPECT_EQ(parsed->value("undefined"), "");
    // One origin per occurrence, in argument order, so the "x" that "z" later replaced is still on
    // record; wipe_values needs it to find each copy. The offset is where the value begins within
    // its argument: 0 when it stands alone, 5 after "--bb=", 3 after "-a=".
    ASSERT_EQ(parsed->origins.size(), 3u);
    EXPECT_EQ(parsed->origins[0].name, "a");
    EXPECT_EQ(parsed->origins[0].arg, 3u);
    EXPECT_EQ(parsed->origins[0].offset, 0u);
    EXPECT_EQ(parsed->origins[1].name, "bb");
    EXPECT_EQ(parsed->origins[1].arg, 4u);
    EXPECT_EQ(parsed->origins[1].offset, 5u);
    EXPECT_EQ(parsed->origins[2].name, "a");
    EXPECT_EQ(parsed->origins[2].arg, 5u);
    EXPECT_EQ(parsed->origins[2].offset, 3u);

    // The vector has two entries, so index 5 lies beyond it; that means nothing to parse, not an
    // error.
    auto past_the_end = parse_args({"init"}, 5);
    ASSERT_TRUE(past_the_end.has_value());
    EXPECT_TRUE(past_the_end->origins.empty());
}

struct FailureCase {
    std::vector<std::string_view> args;
    std::string message;  // empty: a listing request
};

TEST(OptionParser, FailuresWriteTheMessageAndTheListing) {
    // An unknown or incomplete option is named with one dash however it was typed, while bad
    // syntax repeats the argument unchanged. Names are case-sensitive, so "-Mode" is not "mode".
    // In the last case the help request ends parsing before the undefined "-x" is reached.
    const std::vector<FailureCase> cases = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--x=1"}, "flag provided but not defined: -x"},
        {{"-a", "v", "-Mode", "I"}, "flag provided but not defined: -Mode"},
        {{"-a"}, "flag needs an argument: -a"},
        {{"-a", "x", "--bb"}, "flag needs an argument: -bb"},
        {{"---a"}, "bad flag syntax: ---a"},
        {{"-=a"}, "bad flag syntax: -=a"},
        {{"--=x"}, "bad flag syntax: --=x"},
        {{"-="}, "bad flag syntax: -="},
        {{"-h"}, ""},
        {{"--help"}, ""},
        {{"-help=x"}, ""},
        {{"--h="}, ""},
        {{"-a", "x", "-help", "-x"}, ""},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(std::string(c.args.front()));
        auto parsed = parse_args(c.args);
        ASSERT_FALSE(parsed.has_value());
        // Asking for help still comes back as a failed parse, but with the success status and the
        // bare listing, so a caller can print the text and exit in both cases.
        if (c.message.empty()) {
            EXPECT_EQ(parsed.error().exit_status, platform::kExitOk);
            EXPECT_EQ(parsed.error().error_text, kProgListing);
        } else {
            EXPECT_EQ(parsed.error().exit_status, platform::kExitUsage);
            EXPECT_EQ(parsed.error().error_text, c.message + "\n" + kProgListing);
        }
    }
}

TEST(OptionParser, ListingSortsByByteOrderAndQuotesDefaults) {
    // In byte order "B" (0x42) precedes "a" (0x61), and "alpha" precedes "alpha2" as its prefix. A
    // default of one space is not empty, so it is shown.
    constexpr std::array<OptionDefinition, 4> definitions{{
        {"zeta", "", "Last"},
        {"alpha", "a \"b\" \\c\n", "First"},
        {"Beta", "", "Upper case sorts first"},
        {"alpha2", " ", "Blank default shown"},
    }};
    EXPECT_EQ(platform::text::options::listing(definitions, "./x"),
              "Usage of ./x:\n"
              "  -Beta string\n"
              "    \tUpper case sorts first\n"
              "  -alpha string\n"
              "    \tFirst (default \"a \\\"b\\\" \\\\c\\n\")\n"
              "  -alpha2 string\n"
              "    \tBlank default shown (default \" \")\n"
              "  -zeta string\n"
              "    \tLast\n");
}

TEST(OptionParser, QuotesLikeTheListingShowsDefaults) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"", R"("")"},
        {"UP", R"("UP")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"\xff\xc3", R"("\xff\xc3")"},
        {"\xc0\x80", R"("\xc0\x80")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"\xc2\x85", R"("\u0085")"},
    };
    for (const auto& [text, quoted] : cases) {
        EXPECT_EQ(platform::text::quote(text), quoted);
    }
}

TEST(OptionParser, EmptyArgumentVectorGivesDefaultsAndAnEmptyProgramName) {
    auto parsed = platform::text::options::parse(kDefinitions, {}, 0);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->value("mode"), "I");
    EXPECT_TRUE(parsed->origins.empty());
    EXPECT_TRUE(platform::text::options::listing(kDefinitions, "").starts_with("Usage of :\n"));
}

TEST(OptionParser, WipesEveryConsumedValueOfTheNamedOptionInPlace) {
    // Parsing takes "secret" (3), "hunter2" (4, offset 4), an empty value (7) and "last" (10,
    // offset 3) for "p". The "-p" at 6 is the value of "-a" and the "p" at 9 that of "-bb", so
    // neither is touched. "stop" ends the options, so the last two arguments stay as they are.
    std::vector<std::string> storage = {"prog",    "init", "-p",  "secret",  "--p=hunter2",
                                        "-a",      "-p",   "-p=", "-bb",     "p",
                                        "-p=last", "stop", "-p",  "unparsed"};
    // argv and the views below point into the strings of `storage`, so it must not grow or be
    // reassigned from here on.
    std::vector<char*> argv;
    for (std::string& arg : storage)
        argv.push_back(arg.data());
    std::vector<std::string_view> views(storage.begin(), storage.end());
    constexpr std::array<OptionDefinition, 3> definitions{{
        {"p", "", "Password"},
        {"a", "", "Alpha"},
        {"bb", "", "Beta"},
    }};

    auto parsed = platform::text::options::parse(definitions, views, 2);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->value("p"), "last");
    // Works from the recorded origins, so argv must have the same indexes as the views that were
    // parsed.
    platform::text::options::wipe_values(argv, *parsed, "p");

    // The values are copies: wiping leaves them intact.
    EXPECT_EQ(parsed->value("p"), "last");
    std::vector<std::string> after(argv.begin(), argv.end());
    // Each value is overwritten at its own length, six x for "secret" and seven for "hunter2", so
    // no argument grows or shrinks and the option names remain readable.
    EXPECT_EQ(after,
              (std::vector<std::string>{"prog", "init", "-p", "xxxxxx", "--p=xxxxxxx", "-a", "-p",
                                        "-p=", "-bb", "p", "-p=xxxx", "stop", "-p", "unparsed"}));
}

}  // namespace
