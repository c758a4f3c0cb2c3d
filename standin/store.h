// Runs and uploaded result files: metadata in memory, file bytes under the data folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "junit.h"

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
};

/// Everything the store holds at one moment, each list in the order it arrived (oldest first).
struct Snapshot {
    std::vector<RunSummary> runs;
    std::vector<FileRecord> files;  // with a run or without
};

/// A file part of an upload.
struct NewFile {
    std::string name;
    std::string_view content;
};

/// All runs and files of the stand-in. Thread-safe.
class Store {
  public:
    /// File bytes are kept in `data_dir`, which must exist.
    explicit Store(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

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
    /// Where the bytes of a stored file are.
    std::filesystem::path content_path(std::string_view id) const;
    /// Marks each file processed with its totals (a file processed again gets the new ones).
    void record_totals(const std::vector<std::pair<std::string, Totals>>& totals);

    /// A copy of all runs and files, consistent at one moment.
    Snapshot snapshot() const;

  private:
    struct Run {
        std::string org;
        std::string project;
        RunStatus status = RunStatus::open;
        Clock::time_point created;
        std::vector<std::string> file_ids;
    };

    std::expected<void, StoreError> check_open_run(std::string_view org, std::string_view project,
                                                   std::string_view run_id) const;

    std::filesystem::path data_dir_;
    mutable std::mutex mutex_;
    std::map<std::string, Run, std::less<>> runs_;
    std::map<std::string, FileRecord, std::less<>> files_;
    // Ids in the order they were recorded: ids are random, so the maps cannot give it.
    std::vector<std::string> run_order_;
    std::vector<std::string> file_order_;
};

}  // namespace standin
