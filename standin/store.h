// Runs and uploaded result files: their records in SQLite, the bytes as files, all in the data
// folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "junit.h"

struct sqlite3;

namespace standin {

/// Why a store operation was refused: the HTTP status to answer and the message.
struct StoreError {
    int status = 500;
    std::string message;
};

enum class RunStatus { open, closed };

using Clock = std::chrono::system_clock;

/// A stored result file as clients see it.
struct FileRecord {
    std::string id;
    std::string org;
    std::string project;
    std::string repo;
    std::string name;    // as the client named it; never used as a path
    std::string run_id;  // empty when uploaded without a run
    bool processed = false;
    Totals totals;
    Clock::time_point uploaded;
    std::string error;  // why the last request to process it was refused; empty when none was
};

/// A run with the files uploaded into it, in upload order.
struct RunRecord {
    std::string id;
    std::string org;
    std::string project;
    RunStatus status = RunStatus::open;
    std::vector<FileRecord> files;
    Totals totals;  // the sum over the processed files
};

/// A run as the status page lists it.
struct RunSummary {
    std::string id;
    std::string org;
    std::string project;
    RunStatus status = RunStatus::open;
    Clock::time_point created;
    std::size_t file_count = 0;
    Totals totals;  // the sum over its processed files
};

/// What the status page shows: the newest runs and files, newest first, and the counts and
/// totals of everything received.
struct Snapshot {
    std::vector<RunSummary> runs;
    std::vector<FileRecord> files;  // with a run or without
    std::size_t run_count = 0;      // all runs, also those beyond `runs`
    std::size_t file_count = 0;     // all files, also those beyond `files`
    Totals totals;                  // over every processed file
};

/// One run's page: the run and all its files, newest first.
struct RunView {
    RunSummary run;
    std::vector<FileRecord> files;
};

/// A file part of an upload.
struct NewFile {
    std::string name;
    std::string_view content;
};

/// All runs and files of the stand-in, kept across restarts. Thread-safe.
class Store {
  public:
    /// Opens, or creates, the database in `data_dir`, which must exist; the bytes of uploaded
    /// files are kept beside it. The error says why the database cannot be used.
    static std::expected<std::unique_ptr<Store>, std::string> open(
        const std::filesystem::path& data_dir);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    /// A new open run of that organization and project; its id.
    std::expected<std::string, StoreError> create_run(std::string_view org,
                                                      std::string_view project);
    /// Marks the run closed (closing a closed run again is no error). 404 when that
    /// organization and project have no run of that id.
    std::expected<void, StoreError> close_run(std::string_view org, std::string_view project,
                                              std::string_view id);
    /// The run with its files; 404 as for closing.
    std::expected<RunRecord, StoreError> run(std::string_view org, std::string_view project,
                                             std::string_view id) const;

    /// Stores the files, all or none, and returns their new ids in the same order. A
    /// non-empty `run_id` must name an open run of that organization and project: 404 when
    /// there is none, 409 when it is closed.
    std::expected<std::vector<std::string>, StoreError> add_files(
        std::string_view org, std::string_view project, std::string_view repo,
        std::string_view run_id, const std::vector<NewFile>& files);

    /// The files of those ids, in the same order; 404 naming the first id that the
    /// organization, project and repository do not have.
    std::expected<std::vector<FileRecord>, StoreError> files(
        std::string_view org, std::string_view project, std::string_view repo,
        const std::vector<std::string>& ids) const;
    /// The file of that id, whatever its organization, project and repository; nullopt when
    /// there is none.
    std::expected<std::optional<FileRecord>, StoreError> file(std::string_view id) const;
    /// Where the bytes of a stored file are.
    std::filesystem::path content_path(std::string_view id) const;
    /// Marks each file processed with its totals (a file processed again gets the new ones).
    std::expected<void, StoreError> record_totals(
        const std::vector<std::pair<std::string, Totals>>& totals);
    /// Keeps why processing the file was refused, for the status page.
    std::expected<void, StoreError> record_processing_error(std::string_view id,
                                                            std::string_view error);

    /// The newest `run_limit` runs and `file_limit` files, with the counts and totals of all.
    std::expected<Snapshot, StoreError> snapshot(std::size_t run_limit,
                                                 std::size_t file_limit) const;
    /// The run of that id with all its files; nullopt when there is none.
    std::expected<std::optional<RunView>, StoreError> run_view(std::string_view id) const;

  private:
    Store(std::filesystem::path data_dir, sqlite3* db);

    std::expected<void, StoreError> check_open_run(std::string_view org, std::string_view project,
                                                   std::string_view run_id) const;
    std::expected<std::vector<FileRecord>, StoreError> run_files(std::string_view id) const;

    std::filesystem::path data_dir_;
    // One connection, used by one request at a time: the stand-in's load is a handful of
    // clients, and SQLite then needs no locking of its own between threads.
    mutable std::mutex mutex_;
    sqlite3* db_;
};

}  // namespace standin
