// Runs and uploaded result files: metadata in memory, file bytes under the data folder.
#include "store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "random.h"

namespace standin {

namespace {

// Closes the descriptor on every way out.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    /// Closes now, so that a failing close(2) can be reported.
    int close() {
        int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

StoreError system_error(const std::string& call, const std::filesystem::path& path) {
    return StoreError{500, call + " " + path.string() + ": " + std::strerror(errno)};
}

std::expected<void, StoreError> write_new_file(const std::filesystem::path& path,
                                               std::string_view content) {
    // O_EXCL: an id that somehow exists already must not overwrite another upload.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        return std::unexpected(system_error("open", path));
    }
    while (!content.empty()) {
        ssize_t written = ::write(fd.get(), content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(system_error("write", path));
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    if (fd.close() != 0) {
        return std::unexpected(system_error("close", path));
    }
    return {};
}

std::expected<std::string, StoreError> new_id(std::string_view prefix) {
    auto random = random_hex(16);
    if (!random) {
        return std::unexpected(StoreError{500, random.error()});
    }
    return std::string(prefix) + *random;
}

StoreError run_not_found() {
    return StoreError{404, "run not found"};
}

}  // namespace

std::expected<std::string, StoreError> Store::create_run(std::string_view org,
                                                         std::string_view project) {
    auto id = new_id("r-");
    if (!id) {
        return id;
    }
    std::lock_guard lock(mutex_);
    runs_.emplace(*id,
                  Run{std::string(org), std::string(project), RunStatus::open, Clock::now(), {}});
    run_order_.push_back(*id);
    return id;
}

std::expected<void, StoreError> Store::close_run(std::string_view org, std::string_view project,
                                                 std::string_view id) {
    std::lock_guard lock(mutex_);
    auto found = runs_.find(id);
    if (found == runs_.end() || found->second.org != org || found->second.project != project) {
        return std::unexpected(run_not_found());
    }
    found->second.status = RunStatus::closed;
    return {};
}

std::expected<RunRecord, StoreError> Store::run(std::string_view org, std::string_view project,
                                                std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto found = runs_.find(id);
    if (found == runs_.end() || found->second.org != org || found->second.project != project) {
        return std::unexpected(run_not_found());
    }
    RunRecord record{
        std::string(id), found->second.org, found->second.project, found->second.status, {}, {}};
    for (const std::string& file_id : found->second.file_ids) {
        auto file_found = files_.find(file_id);
        if (file_found == files_.end()) {
            continue;
        }
        const FileRecord& file = file_found->second;
        record.files.push_back(file);
        if (file.processed) {
            record.totals += file.totals;
        }
    }
    return record;
}

std::expected<void, StoreError> Store::check_open_run(std::string_view org,
                                                      std::string_view project,
                                                      std::string_view run_id) const {
    if (run_id.empty()) {
        return {};
    }
    auto found = runs_.find(run_id);
    if (found == runs_.end() || found->second.org != org || found->second.project != project) {
        return std::unexpected(StoreError{404, "run not found: " + std::string(run_id)});
    }
    if (found->second.status != RunStatus::open) {
        return std::unexpected(StoreError{409, "run is closed: " + std::string(run_id)});
    }
    return {};
}

std::expected<std::vector<std::string>, StoreError> Store::add_files(
    std::string_view org, std::string_view project, std::string_view repo, std::string_view run_id,
    const std::vector<NewFile>& files) {
    {
        std::lock_guard lock(mutex_);
        if (auto open = check_open_run(org, project, run_id); !open) {
            return std::unexpected(open.error());
        }
    }
    // The bytes are written without the lock, so a large upload does not hold up the others;
    // the run is checked again before the files are recorded.
    std::vector<std::string> ids;
    auto remove_written = [&] {
        for (const std::string& id : ids) {
            std::error_code ignored;
            std::filesystem::remove(content_path(id), ignored);
        }
    };
    for (const NewFile& file : files) {
        auto id = new_id("f-");
        if (!id) {
            remove_written();
            return std::unexpected(id.error());
        }
        if (auto written = write_new_file(content_path(*id), file.content); !written) {
            remove_written();
            return std::unexpected(written.error());
        }
        ids.push_back(*id);
    }
    std::lock_guard lock(mutex_);
    if (auto open = check_open_run(org, project, run_id); !open) {
        remove_written();
        return std::unexpected(open.error());
    }
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < files.size(); ++i) {
        files_.emplace(ids[i], FileRecord{ids[i],
                                          std::string(org),
                                          std::string(project),
                                          std::string(repo),
                                          files[i].name,
                                          std::string(run_id),
                                          false,
                                          {},
                                          now});
        file_order_.push_back(ids[i]);
        if (!run_id.empty()) {
            runs_.find(run_id)->second.file_ids.push_back(ids[i]);
        }
    }
    return ids;
}

std::expected<std::vector<FileRecord>, StoreError> Store::files(
    std::string_view org, std::string_view project, std::string_view repo,
    const std::vector<std::string>& ids) const {
    std::lock_guard lock(mutex_);
    std::vector<FileRecord> records;
    for (const std::string& id : ids) {
        auto found = files_.find(id);
        if (found == files_.end() || found->second.org != org || found->second.project != project ||
            found->second.repo != repo) {
            return std::unexpected(StoreError{404, "unknown file id: " + id});
        }
        records.push_back(found->second);
    }
    return records;
}

std::filesystem::path Store::content_path(std::string_view id) const {
    // Ids are made here ("f-" and hexadecimal digits), so they are safe as file names.
    return data_dir_ / id;
}

void Store::record_totals(const std::vector<std::pair<std::string, Totals>>& totals) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, file_totals] : totals) {
        auto found = files_.find(id);
        if (found != files_.end()) {
            found->second.processed = true;
            found->second.totals = file_totals;
        }
    }
}

Snapshot Store::snapshot() const {
    std::lock_guard lock(mutex_);
    Snapshot snapshot;
    snapshot.runs.reserve(run_order_.size());
    for (const std::string& id : run_order_) {
        const Run& run = runs_.find(id)->second;
        snapshot.runs.push_back(
            RunSummary{id, run.org, run.project, run.status, run.created, run.file_ids.size()});
    }
    snapshot.files.reserve(file_order_.size());
    for (const std::string& id : file_order_) {
        snapshot.files.push_back(files_.find(id)->second);
    }
    return snapshot;
}

}  // namespace standin
