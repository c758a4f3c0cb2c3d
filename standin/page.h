// The stand-in's read-only status pages for people: the runs and files it has received.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "junit.h"
#include "store.h"

namespace standin {

/// How many of the newest runs and files the main page lists; the totals count all.
inline constexpr std::size_t kPageRuns = 100;
inline constexpr std::size_t kPageFiles = 300;

/// `text` made safe as HTML character data and as a quoted attribute value: &, <, >, " and '
/// become character references; control characters and every byte that is not part of valid
/// UTF-8 become U+FFFD.
std::string html_escape(std::string_view text);

/// A run time as people read it: "0 ms", "<1 ms", "412 ms", "4.92 s", "12.3 s", "1 min 05 s",
/// "2 h 03 min".
std::string duration_text(std::uint64_t us);

/// The seconds of a `?refresh=N` query value: a whole number from 1 to 3600, else nothing.
std::optional<unsigned> parse_refresh(std::string_view value);

/// The main page, a UTF-8 HTML document without script: the totals of everything received,
/// then the runs and files of `snapshot`, newest first, with times in UTC. With `refresh`,
/// the page reloads itself every that many seconds, and its links keep doing so.
std::string render_page(const Snapshot& snapshot, std::optional<unsigned> refresh = {});

/// A file's test cases as its page and its run's page show them, or why they cannot be read.
using CasesOrError = std::expected<FileCases, std::string>;

/// How many of a file's failed and errored test cases, and of its skipped ones, a page lists.
inline constexpr std::size_t kPageCases = 200;
/// How many of a file's test cases its page lists in the table of all of them.
inline constexpr std::size_t kPageAllCases = 1000;

/// The page of one run: its totals, the failed and errored tests of all its files, and the
/// files. `cases` holds the cases of view.files, in the same order (those of a file that was
/// not processed are not looked at). A closed run whose files are all processed or refused
/// cannot change: its page then neither reloads itself nor says how.
std::string render_run_page(const RunView& view, const std::vector<CasesOrError>& cases,
                            std::optional<unsigned> refresh = {});

/// The page of one file: where it came from, its totals and time, its failed and errored test
/// cases (suite, name, time, message and the first lines of the failure's text), its skipped
/// ones with their reasons and a table of all of them; or, for a file that was refused, what
/// was expected and what was found, and its first lines, from `start`. A processed or refused
/// file cannot change: its page then neither reloads itself nor says how.
std::string render_file_page(const FileRecord& file, const CasesOrError& cases,
                             std::string_view start, std::optional<unsigned> refresh = {});

/// The page for a file id that the stand-in does not have.
std::string render_file_not_found(std::string_view id, std::optional<unsigned> refresh = {});

/// The page for a run id that the stand-in does not have.
std::string render_run_not_found(std::string_view id, std::optional<unsigned> refresh = {});

}  // namespace standin
