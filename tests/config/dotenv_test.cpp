// The .env syntax, row by row, and loading a file beneath the process environment.
#include "config/dotenv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "support/process.h"
#include "support/scoped_environment.h"

namespace config {
// Readable failures: name and value with their bytes escaped.
void PrintTo(const DotenvEntry& entry, std::ostream* out) {
    *out << testing::PrintToString(entry.name) << "=" << testing::PrintToString(entry.value);
}
}  // namespace config

namespace {

using config::DotenvEntry;
using Entries = std::vector<DotenvEntry>;

// One row of the well-formed table: `input` is a whole file's text and `expected` the entries in
// file order. A name defined twice appears twice, because parsing does not merge definitions;
// which one counts is left to loading. `what` is shown only when the row fails.
struct DotenvCase {
    const char* what;
    std::string input;
    Entries expected;
};

// std::string literals let rows hold NUL bytes; a hex escape before a hex digit ends its literal.
using namespace std::string_literals;

// Each row is parsed on its own, so references see only names defined earlier in the same text:
// "X=$HOME/x" gives "/x" even where the process has a HOME. Reference names are upper case here:
// in "$ABc" the name is AB, value 1, and the c stays, giving "1c", while "$A_" asks for the
// undefined A_ and gives nothing. A new row needs no other change, since the test walks the array.
const DotenvCase kParseCases[] = {
    {"plain assignment", "KEY=value", {{"KEY", "value"}}},
    {"colon separator", "KEY: value", {{"KEY", "value"}}},
    {"indentation and empty lines", "\n  \n\tA=1\n\n   B=2\n", {{"A", "1"}, {"B", "2"}}},
    {"comment lines", "# first\n  # second\nA=1\n#last", {{"A", "1"}}},
    {"export prefix", "export WATCHED_FOLDER=./in", {{"WATCHED_FOLDER", "./in"}}},
    {"export prefix with several blanks", "export \t A=1", {{"A", "1"}}},
    {"export without blank is part of the name", "exported=1", {{"exported", "1"}}},
    {"export alone as the name", "export=1", {{"export", "1"}}},
    {"blanks inside a name stay, at its end go", "A B \t=1", {{"A B", "1"}}},
    {"dots, underscores and digits in a name", "a.b_9=1", {{"a.b_9", "1"}}},
    {"ISO 8859-1 letters in a name",
     "\xC9T\xC9\xAA\xB5\xBA\xDF\xFF=1"s,
     {{"\xC9T\xC9\xAA\xB5\xBA\xDF\xFF", "1"}}},
    {"empty name", "=v", {{"", "v"}}},
    {"CR LF line ends", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
    {"a lone CR ends an unquoted value", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
    {"a lone CR is a blank in a name", "A\r=1", {{"A", "1"}}},
    {"NEL and no-break space are blanks",
     "\x85"
     "A\xA0=\xA0x\x85"s,
     {{"A", "x"}}},
    {"separator at the end of a line", "A=\nB=2", {{"A", ""}, {"B", "2"}}},
    {"separator at the end of the file", "A=", {{"A", ""}}},
    {"comment after a blank", "WATCHED_FOLDER=./in # inbox", {{"WATCHED_FOLDER", "./in"}}},
    {"comment after a tab", "A=x\t#c", {{"A", "x"}}},
    {"hash without a blank before it", "WATCHED_FOLDER=./in#1", {{"WATCHED_FOLDER", "./in#1"}}},
    {"the last hash after a blank starts the comment", "X=a #b #c", {{"X", "a #b"}}},
    {"hash at the start of the value", "X= #note", {{"X", "#note"}}},
    {"blanks around an unquoted value", "A=  two words \t", {{"A", "two words"}}},
    {"unquoted backslashes and quotes stay",
     R"(A=C:\dir\n it's "x")",
     {{"A", R"(C:\dir\n it's "x")"}}},
    {"unquoted NUL byte stays", "A=a\0b"s, {{"A", "a\0b"s}}},
    {"single quotes are literal",
     R"(A=1
B='$A \n \\ "')",
     {{"A", "1"}, {"B", R"($A \n \\ ")"}}},
    {"single-quoted value over two lines", "A='1\n2'", {{"A", "1\n2"}}},
    {"single-quoted value ending in backslash and apostrophe", R"(A='it\'')", {{"A", R"(it\')"}}},
    {"single-quoted hash and blanks kept", "A=' x #y '", {{"A", " x #y "}}},
    {"double quotes: n and r escapes", R"(A="a\nb\rc")", {{"A", "a\nb\rc"}}},
    {"double quotes: other pairs lose the backslash", R"(A="q\"x\\y\tz")", {{"A", R"(q"x\ytz)"}}},
    {"double quotes: escaped backslash before n", R"(A="\\n")", {{"A", R"(\n)"}}},
    {"double quotes: backslash before a line feed", "A=\"a\\\nb\"", {{"A", "a\nb"}}},
    {"double-quoted value over two lines", "A=\"1\n2\"", {{"A", "1\n2"}}},
    {"double-quoted value ending in backslash and quote", R"(A="a\"")", {{"A", R"(a")"}}},
    {"blanks and a comment after a closing quote",
     "A=\"1\"  # note\nB=2",
     {{"A", "1"}, {"B", "2"}}},
    {"a statement right after a closing quote",
     "A='1' B=\"2\"C=3",
     {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
    {"a final bare name defines nothing", "A=1\nJUST A NAME", {{"A", "1"}}},
    {"a final bare export defines nothing", "A=1\nexport \t", {{"A", "1"}}},
    {"a final bare name after a quote", "A='1'rest", {{"A", "1"}}},
    {"references in all their forms",
     R"(A=1
B=$A ${A} ${A $A} <$A>
C="$A${A}x")",
     {{"A", "1"}, {"B", "1 1 1 1 <1>"}, {"C", "11x"}}},
    {"a reference takes the longest name",
     "AB=1\nA=2\nX=$ABc $A_",
     {{"AB", "1"}, {"A", "2"}, {"X", "1c "}}},
    {"undefined names expand to nothing", "X=$HOME/x", {{"X", "/x"}}},
    {"escaped dollar signs",
     R"(A=1
B=\${A} \$A
C="\${A} \$A"
D=\\$A)",
     {{"A", "1"}, {"B", "${A} $A"}, {"C", "${A} $A"}, {"D", R"(\$A)"}}},
    {"escaped dollar before a parenthesis",
     R"(A=1
B=\$(A))",
     {{"A", "1"}, {"B", "$(A)"}}},
    {"dollar before a parenthesis", "A=1\nB=$(A) $({A})", {{"A", "1"}, {"B", "(A) ({A})"}}},
    {"dollar signs that start no reference",
     "a=1\nB=$a ${} ${x} $-$\nC=\"$\"",
     {{"a", "1"}, {"B", "$a ${} ${x} $-$"}, {"C", "$"}}},
    {"no expansion in names or single quotes", "A=1\nB='$A'", {{"A", "1"}, {"B", "$A"}}},
    {"expansion sees the latest earlier value",
     "A=1\nB=$A\nA=2\nC=$A\nA=$A$A",
     {{"A", "1"}, {"B", "1"}, {"A", "2"}, {"C", "2"}, {"A", "22"}}},
    {"expanded values are not expanded again",
     "A=\\$B\nB=x\nC=$A",
     {{"A", "$B"}, {"B", "x"}, {"C", "$B"}}},
    {"UTF-8 text in a value", "A=h\xC3\xA9llo w\xC3\xB6rld"s, {{"A", "h\xC3\xA9llo w\xC3\xB6rld"}}},
    {"empty file", "", {}},
    {"only white space and comments", " \n\t\r\n# x", {}},
};

TEST(DotenvParse, WellFormed) {
    for (const auto& c : kParseCases) {
        auto entries = config::parse_dotenv(c.input);
        // Fatal, because reading the value of a result that holds an error is undefined. It also
        // ends the test, so the rows after a refused one are not run.
        ASSERT_TRUE(entries.has_value()) << c.what << ": " << entries.error().message;
        // A mismatch here is not fatal, and the remaining rows still run. Comparing the vectors
        // checks order, duplicates and count as well as the text.
        EXPECT_EQ(*entries, c.expected) << c.what;
    }
}

// One row of input that must be refused. `place` is only the start of the expected message, so the
// wording after it can change without touching the table.
struct MalformedCase {
    const char* what;
    std::string input;
    const char* place;
};

// Lines and columns count from 1, and columns count bytes. The byte-order mark shows it: 0xEF is a
// letter in ISO 8859-1 and passes as a name, so the error falls on 0xBB in column 2. A missing
// separator is reported where the line ends: NOSEP has five bytes, hence column 6. An unterminated
// value is reported at its opening quote, and after a closing quote "junk" is read as a new name,
// which fails only at the line feed in column 10.
const MalformedCase kMalformedCases[] = {
    {"UTF-8 byte-order mark",
     "\xEF\xBB\xBF"
     "A=1"s,
     "line 1, column 2"},
    {"third of four lines without separator", "A=1\nB=2\nNOSEP\nD=4\n", "line 3, column 6"},
    {"a line without separator in CR LF text", "A=1\r\nNOSEP\r\nB=2", "line 2, column 6"},
    {"hyphen in a name", "A-B=1", "line 1, column 2"},
    {"hash inside a name", "A#=1", "line 1, column 2"},
    {"quoted name", "A=1\n\"B\"=2", "line 2, column 1"},
    {"export before a line feed", "export\nA=1", "line 1, column 7"},
    {"text after a closing quote", "A=\"1\"junk\nB=2", "line 1, column 10"},
    {"multiplication sign in a name", "A\xD7=1"s, "line 1, column 2"},
    {"superscript two in a name", "A\xB2=1"s, "line 1, column 2"},
    {"unterminated double quote", "A=1\nB=\"open\nC=2", "line 2, column 3"},
    {"unterminated single quote", "A='open", "line 1, column 3"},
    {"only an escaped closing quote", R"(A="x\")", "line 1, column 3"},
    {"a bad line after good ones", "A=1\nB=2\nC=3\n%", "line 4, column 1"},
    // 64 bytes doubled on every line: the references of line 15 take the file past 1 MiB.
    {"references that double a value on every line",
     "A=" + std::string(64, 'x') +
         [] {
             std::string doubling;
             for (int i = 0; i < 16; ++i)
                 doubling += "\nA=\"$A$A\"";
             return doubling;
         }(),
     "line 15, column 3"},
};

TEST(DotenvParse, MalformedNamesThePlace) {
    for (const auto& c : kMalformedCases) {
        auto entries = config::parse_dotenv(c.input);
        // The error may be read only when there is no value, so a row that parses by mistake ends
        // the test here.
        ASSERT_FALSE(entries.has_value()) << c.what;
        EXPECT_THAT(entries.error().message, testing::StartsWith(c.place)) << c.what;
    }
}

TEST(DotenvParse, ErrorsNeverShowValues) {
    // The open quote swallows the rest of the text, so "other" on the next line is part of the
    // unfinished value too. Both words must stay out of the message, which may end up in a log.
    auto entries = config::parse_dotenv("TOKEN=\"s3cret\nNEXT=other");
    ASSERT_FALSE(entries.has_value());
    EXPECT_THAT(entries.error().message, testing::Not(testing::HasSubstr("s3cret")));
    EXPECT_THAT(entries.error().message, testing::Not(testing::HasSubstr("other")));
}

TEST(DotenvParse, UpperHalfNameBytesAreLatin1LettersAndBlanks) {
    // Letters of ISO 8859-1 (ª µ º and the accented letters) and the two blanks; digits of the
    // upper half do not exist (² ³ ¹ ¼ ½ ¾ are numbers, not digits).
    auto allowed = [](int b) {
        // The gaps between the letter ranges are 0xD7 and 0xF7, the multiplication and division
        // signs.
        return b == 0x85 || b == 0xA0 || b == 0xAA || b == 0xB5 || b == 0xBA ||
               (b >= 0xC0 && b <= 0xD6) || (b >= 0xD8 && b <= 0xF6) || b >= 0xF8;
    };
    // The counter is an int: an unsigned char would wrap from 0xFF to 0 and the loop would not
    // end. It also makes the failure message show a number instead of a raw byte.
    for (int b = 0x80; b <= 0xFF; ++b) {
        std::string input = "A";
        input += static_cast<char>(b);
        // The B puts the byte inside the name, where a blank is kept, instead of at its end, where
        // it would be trimmed. Only acceptance is checked, not the resulting name.
        input += "B=1";
        EXPECT_EQ(config::parse_dotenv(input).has_value(), allowed(b)) << "byte " << b;
    }
}

// Every variable a file of these tests may define starts out unset and is put back afterwards.
class DotenvLoad : public testing::Test {
  protected:
    // Loading changes the environment of the test process itself, and a variable already set there
    // wins over the file. A name that a new test loads therefore belongs in this list; otherwise a
    // value left from outside or from an earlier test could hide the file's.
    void SetUp() override {
        for (const char* name : {"DOTENV_T_HELD", "DOTENV_T_EMPTY", "DOTENV_T_NEW", "DOTENV_T_A",
                                 "DOTENV_T_B", "DOTENV_T_D", "DOTENV_T_NUL", "DOTENV_T_OK"})
            environment_.set(name, nullptr);
    }

    // Each call replaces the previous .env, as the path is the same.
    std::string write(const std::string& content) {
        std::string path = (folder_.path() / ".env").string();
        // The stream is a temporary, destroyed at the end of this statement, so the content is
        // flushed and the file closed before the caller loads it.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Keeps unset (nullopt) apart from set but empty, a difference the tests depend on. The value
    // is copied because a later change to the environment may invalidate what getenv returned.
    static std::optional<std::string> get(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }

    // GoogleTest builds a new fixture object for each test, so every test starts with a folder of
    // its own.
    testsupport::TempDir folder_;
    testsupport::ScopedEnvironment environment_;
};

TEST_F(DotenvLoad, EnvironmentWinsAndTheLastDefinitionIsSet) {
    environment_.set("DOTENV_T_HELD", "from environment");
    // A variable set to nothing still counts as set, so the file must not fill it.
    environment_.set("DOTENV_T_EMPTY", "");
    std::string path =
        write("DOTENV_T_HELD=file\nDOTENV_T_EMPTY=file\nDOTENV_T_NEW=first\nDOTENV_T_NEW=second\n");

    EXPECT_EQ(config::load_dotenv_file(path), config::DotenvFile::loaded);
    EXPECT_EQ(get("DOTENV_T_HELD"), "from environment");
    EXPECT_EQ(get("DOTENV_T_EMPTY"), "");
    // Both definitions come from the file, so the loader must not take its own "first" for a value
    // the environment already held.
    EXPECT_EQ(get("DOTENV_T_NEW"), "second");
}

TEST_F(DotenvLoad, MalformedFileSetsNothing) {
    // The first text has good lines before and after the broken one. That catches a loader that
    // sets variables while it reads as well as one that just skips the bad line.
    for (const std::string& content : {
             "DOTENV_T_A=1\nDOTENV_T_B=2\nDOTENV_T_BROKEN\nDOTENV_T_D=4\n"s,
             "\xEF\xBB\xBF"
             "DOTENV_T_A=1\n"s,
             "DOTENV_T_A=1\nDOTENV_T_B=\"unterminated\n"s,
         }) {
        auto loaded = config::load_dotenv_file(write(content));
        ASSERT_FALSE(loaded.has_value()) << content;
        EXPECT_THAT(loaded.error().message, testing::StartsWith("line "));
        EXPECT_EQ(get("DOTENV_T_A"), std::nullopt);
        EXPECT_EQ(get("DOTENV_T_B"), std::nullopt);
        EXPECT_EQ(get("DOTENV_T_D"), std::nullopt);
    }
}

// The limit sits on the bytes of the file: one at the limit loads, one byte more sets nothing.
TEST_F(DotenvLoad, AFileOverTheLimitSetsNothing) {
    const std::string assignment = "DOTENV_T_A=1\n";
    for (std::size_t size : {config::kMaxFileBytes, config::kMaxFileBytes + 1}) {
        std::string content = assignment;
        // One byte is left for the line feed added next, so the file is exactly `size` bytes long.
        content.resize(size - 1, '#');  // the rest a comment
        content += '\n';
        std::string path = write(content);
        auto loaded = config::load_dotenv_file(path);
        if (size == config::kMaxFileBytes) {
            // Equal only if the result holds a value and that value is `loaded`; an error compares
            // unequal.
            EXPECT_EQ(loaded, config::DotenvFile::loaded);
        } else {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error().message, "read " + path + ": file larger than " +
                                                  std::to_string(config::kMaxFileBytes) + " bytes");
        }
        EXPECT_EQ(get("DOTENV_T_A"), loaded ? std::optional<std::string>("1") : std::nullopt);
        // Without this the "1" from the first turn would still be set in the second, where the
        // variable is expected to be unset.
        environment_.set("DOTENV_T_A", nullptr);
    }
}

// Only a file that is not there is missing; one that is there but cannot be read is an error.
TEST_F(DotenvLoad, AFileThatIsNotThereIsMissing) {
    const std::filesystem::path path = folder_.path() / ".env";
    EXPECT_EQ(config::load_dotenv_file(path.string()), config::DotenvFile::missing);
    // A link to nothing: the name exists in the folder, but opening it follows the link and finds
    // no file, which counts as missing.
    std::filesystem::create_symlink("nowhere", path);
    EXPECT_EQ(config::load_dotenv_file(path.string()), config::DotenvFile::missing);
    // Removes the link itself, which frees the name for the directory.
    std::filesystem::remove(path);

    // A directory can be opened for reading on Linux; it is the read that fails, with EISDIR.
    std::filesystem::create_directory(path);
    auto folder = config::load_dotenv_file(path.string());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message,
              "read " + path.string() + ": " + platform::system_text(EISDIR));
}

TEST_F(DotenvLoad, RefusedSettingsAreSkipped) {
    // The `s` suffix keeps the text after the NUL byte; a plain literal would be cut off there. An
    // empty name and a value holding NUL both parse, but the environment cannot hold either.
    std::string path = write("=empty name\nDOTENV_T_NUL=a\0b\nDOTENV_T_OK=1\n"s);

    ASSERT_TRUE(config::load_dotenv_file(path).has_value());
    // Unset, not "a": the value must not be stored cut short at the NUL byte.
    EXPECT_EQ(get("DOTENV_T_NUL"), std::nullopt);
    EXPECT_EQ(get("DOTENV_T_OK"), "1");
}

TEST_F(DotenvLoad, ReadsDotEnvOfTheWorkingDirectory) {
    write("DOTENV_T_NEW=here\n");
    // With a null buffer and size 0, glibc allocates the result itself, hence the free below.
    char* previous = ::getcwd(nullptr, 0);
    ASSERT_NE(previous, nullptr);
    ASSERT_EQ(::chdir(folder_.path().c_str()), 0);
    auto loaded = config::load_dotenv();
    // The old folder is restored before the result is checked, so a failed assertion cannot leave
    // later tests in a folder that is about to go.
    EXPECT_EQ(::chdir(previous), 0);
    std::free(previous);

    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(*loaded, config::DotenvFile::loaded);
    EXPECT_EQ(get("DOTENV_T_NEW"), "here");
}

}  // namespace
