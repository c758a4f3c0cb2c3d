// The stand-in's read-only status pages for people: the runs and files it has received.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

/// The seconds of a `?refresh=N` query value: a whole number from 1 to 3600, else nothing.
std::optional<unsigned> parse_refresh(std::string_view value);

/// The main page, a UTF-8 HTML document without script: the totals of everything received,
/// then the runs and files of `snapshot`, newest first, with times in UTC. With `refresh`,
/// the page reloads itself every that many seconds, and its links keep doing so.
std::string render_page(const Snapshot& snapshot, std::optional<unsigned> refresh = {});

/// The page of one run: its totals and all its files.
std::string render_run_page(const RunView& view, std::optional<unsigned> refresh = {});

/// How many of a file's failed and errored test cases its page lists.
inline constexpr std::size_t kPageCases = 200;

/// The page of one file: where it came from, its totals and its failed and errored test cases
/// (suite, name, message and the first lines of the failure's text), or why it was not
/// processed; `cases` holds the cases or why they could not be read.
std::string render_file_page(const FileRecord& file,
                             const std::expected<FailedCases, std::string>& cases,
                             std::optional<unsigned> refresh = {});

/// The page for a file id that the stand-in does not have.
std::string render_file_not_found(std::string_view id, std::optional<unsigned> refresh = {});

/// The page for a run id that the stand-in does not have.
std::string render_run_not_found(std::string_view id, std::optional<unsigned> refresh = {});

}  // namespace standin
