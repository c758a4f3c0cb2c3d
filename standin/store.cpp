// Runs and uploaded result files: their records in SQLite, the bytes as files, all in the data
// folder.
#include "store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "random.h"

namespace standin {

namespace {

// Keeps runs and uploaded files in two SQLite tables, with the uploaded bytes as one file per id
// beside the database. Store methods take mutex_ while they use the shared connection; the private
// helpers run_files and check_open_run expect the caller to hold it. Statement, Transaction and Fd
// free their resources on every return, and failures travel as StoreError with an HTTP status. An
// upload writes its bytes first and its rows second, in one transaction. Processing later fills in
// the totals that the run and page queries add up.
constexpr char kDatabaseName[] = "standin.sqlite3";
// Raised when the tables change, so that an older stand-in refuses a newer folder.
// Version 2 added the files' run time.
constexpr int kSchemaVersion = 2;

// CREATE IF NOT EXISTS leaves an existing table as it is, so a new column here also needs an ALTER
// in Store::open and a higher kSchemaVersion. The seq columns give the order of insertion that the
// lists sort by. time_us may be NULL, which means no time is known, while the counts start at 0.
constexpr char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS runs (
    seq        INTEGER PRIMARY KEY,
    id         TEXT NOT NULL UNIQUE,
    org        TEXT NOT NULL,
    project    TEXT NOT NULL,
    closed     INTEGER NOT NULL DEFAULT 0,
    created_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS files (
    seq         INTEGER PRIMARY KEY,
    id          TEXT NOT NULL UNIQUE,
    org         TEXT NOT NULL,
    project     TEXT NOT NULL,
    repo        TEXT NOT NULL,
    name        TEXT NOT NULL,
    run_id      TEXT NOT NULL,
    uploaded_ms INTEGER NOT NULL,
    processed   INTEGER NOT NULL DEFAULT 0,
    tests       INTEGER NOT NULL DEFAULT 0,
    failures    INTEGER NOT NULL DEFAULT 0,
    errors      INTEGER NOT NULL DEFAULT 0,
    skipped     INTEGER NOT NULL DEFAULT 0,
    error       TEXT NOT NULL DEFAULT '',
    time_us     INTEGER
);
CREATE INDEX IF NOT EXISTS files_by_run ON files (run_id);
)";

// The columns read_file expects, in its order.
constexpr char kFileColumns[] =
    "id, org, project, repo, name, run_id, processed, tests, failures, errors, skipped, "
    "uploaded_ms, error, time_us";

// Sums over the processed files only: a file that was never counted has no totals.
constexpr char kTotalsColumns[] =
    "COALESCE(SUM(CASE WHEN f.processed THEN f.tests END), 0), "
    "COALESCE(SUM(CASE WHEN f.processed THEN f.failures END), 0), "
    "COALESCE(SUM(CASE WHEN f.processed THEN f.errors END), 0), "
    "COALESCE(SUM(CASE WHEN f.processed THEN f.skipped END), 0), "
    "SUM(CASE WHEN f.processed THEN f.time_us END)";

// One prepared statement, finalized on every way out.
class Statement {
  public:
    // A failed prepare leaves statement_ null. Binding then has no effect and step() answers
    // SQLITE_ERROR, so callers check only the step and still find the prepare's message on the
    // connection.
    Statement(sqlite3* db, const std::string& sql) {
        sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement_, nullptr);
    }
    ~Statement() { sqlite3_finalize(statement_); }
    // A copy would finalize the same handle twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool prepared() const { return statement_ != nullptr; }

    // Texts are bound as their bytes: names from clients need not be UTF-8, and come back
    // unchanged. An empty text must not be bound as a null pointer, which would be NULL.
    void bind(int index, std::string_view text) {
        // The length is passed along, so the view needs no terminating zero. SQLITE_TRANSIENT
        // makes SQLite copy the bytes, so the caller's text may go away before the step.
        // Parameters count from 1, result columns from 0.
        sqlite3_bind_text(statement_, index, text.empty() ? "" : text.data(),
                          static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int index, std::int64_t value) { sqlite3_bind_int64(statement_, index, value); }
    void bind_null(int index) { sqlite3_bind_null(statement_, index); }

    /// SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return statement_ == nullptr ? SQLITE_ERROR : sqlite3_step(statement_); }

    std::string text(int column) const {
        // The text is fetched before its size, because fetching may convert the value and the size
        // must be that of the converted bytes. Passing the size keeps zero bytes inside a name.
        const auto* bytes = sqlite3_column_text(statement_, column);
        int size = sqlite3_column_bytes(statement_, column);
        return bytes == nullptr ? std::string()
                                : std::string(reinterpret_cast<const char*>(bytes),
                                              static_cast<std::size_t>(size));
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    std::uint64_t count(int column) const {
        // A negative value becomes 0 instead of wrapping to a huge unsigned number: -1 is read as
        // 0.
        return static_cast<std::uint64_t>(std::max<std::int64_t>(0, integer(column)));
    }
    /// A count that may be NULL (a time that no file gave).
    std::optional<std::uint64_t> optional_count(int column) const {
        // The type is tested before the value is read, since reading a NULL as an integer gives 0,
        // and an unknown time would then look like a time of zero.
        if (sqlite3_column_type(statement_, column) == SQLITE_NULL) {
            return std::nullopt;
        }
        return count(column);
    }

  private:
    sqlite3_stmt* statement_ = nullptr;
};

// Takes the message of the connection's latest failure, so it must be called before anything else
// runs on the same connection. In a return statement that holds: the error is built before
// destructors finalize or roll back.
StoreError database_error(sqlite3* db) {
    return StoreError{500, std::string("database: ") + sqlite3_errmsg(db)};
}

// Runs every statement in the text, as the three of kSchema, and stops at the first that fails.
// Rows are dropped, so a query whose answer matters goes through Statement.
std::expected<void, StoreError> execute(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return std::unexpected(database_error(db));
    }
    return {};
}

// Runs a statement that returns no rows.
std::expected<void, StoreError> finish(sqlite3* db, Statement& statement) {
    // A returned row counts as a failure too, so this suits only statements such as INSERT and
    // UPDATE without results.
    if (statement.step() != SQLITE_DONE) {
        return std::unexpected(database_error(db));
    }
    return {};
}

// A transaction that is rolled back unless committed.
class Transaction {
  public:
    explicit Transaction(sqlite3* db) : db_(db) {}
    ~Transaction() {
        // open_ is true only between a successful BEGIN and a successful COMMIT, so an early
        // return undoes the work and a begin that failed rolls back nothing.
        if (open_) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    std::expected<void, StoreError> begin() {
        // IMMEDIATE takes the write lock at the start. What is read inside the transaction then
        // stays true until the commit, even with another process on the same database, and a later
        // write need not wait for the lock.
        auto begun = execute(db_, "BEGIN IMMEDIATE");
        open_ = begun.has_value();
        return begun;
    }
    std::expected<void, StoreError> commit() {
        auto committed = execute(db_, "COMMIT");
        // A COMMIT that fails can leave the transaction active, so open_ stays true and the
        // destructor rolls it back.
        open_ = !committed.has_value();
        return committed;
    }

  private:
    sqlite3* db_;
    bool open_ = false;
};

// Fractions of a millisecond are cut off, so a time that went through the database can be slightly
// earlier than the original: 1.9 ms comes back as 1 ms.
std::int64_t to_millis(Clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

Clock::time_point from_millis(std::int64_t millis) {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(millis)));
}

// The numbers are positions in kFileColumns, so both must change together. time_us is last in that
// list, at 13, but belongs to the totals; uploaded_ms at 11 and error at 12 follow them in the
// record.
FileRecord read_file(const Statement& row) {
    return FileRecord{
        row.text(0),
        row.text(1),
        row.text(2),
        row.text(3),
        row.text(4),
        row.text(5),
        row.integer(6) != 0,
        Totals{row.count(7), row.count(8), row.count(9), row.count(10), row.optional_count(13)},
        from_millis(row.integer(11)),
        row.text(12)};
}

// Reads run summaries from rows of: id, org, project, closed, created_ms, file count, totals.
RunSummary read_run(const Statement& row) {
    // The totals are the five columns of kTotalsColumns, here 6 to 10. Only the last can be NULL,
    // when no processed file of the run has a time.
    return RunSummary{
        row.text(0),
        row.text(1),
        row.text(2),
        row.integer(3) != 0 ? RunStatus::closed : RunStatus::open,
        from_millis(row.integer(4)),
        static_cast<std::size_t>(row.count(5)),
        Totals{row.count(6), row.count(7), row.count(8), row.count(9), row.optional_count(10)}};
}

// The LEFT JOIN keeps runs without files, and COUNT(f.seq) gives them 0 where COUNT(*) would give
// 1. With two processed files of 5 and 7 tests and a third not processed, a run shows 3 files and
// 12 tests. The condition goes into the SQL as it stands, so it must be fixed text with a ? for
// values. The query ends after ORDER BY so that snapshot() can append a LIMIT.
std::string run_summary_query(const char* condition) {
    return std::string("SELECT r.id, r.org, r.project, r.closed, r.created_ms, COUNT(f.seq), ") +
           kTotalsColumns + " FROM runs r LEFT JOIN files f ON f.run_id = r.id " + condition +
           " GROUP BY r.seq ORDER BY r.seq DESC";
}

// Closes the descriptor on every way out.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Two owners would close the same number twice, and by the second time it may belong to
    // another open file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    /// Closes now, so that a failing close(2) can be reported.
    int close() {
        int result = ::close(fd_);
        // Cleared even when close fails, so that the destructor does not close the number again.
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

// Reads errno, so it has to be called straight after the failing system call.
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
    // One write may take only part of the bytes: of 10 it may take 4, and the next round offers
    // the remaining 6. Empty content skips the loop and leaves an empty file.
    while (!content.empty()) {
        ssize_t written = ::write(fd.get(), content.data(), content.size());
        if (written < 0) {
            // A signal interrupted the call before it wrote anything, so the same bytes are
            // offered again.
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(system_error("write", path));
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    // Some file systems report a failed write only at close, so the upload counts as written only
    // after this succeeds.
    if (fd.close() != 0) {
        return std::unexpected(system_error("close", path));
    }
    return {};
}

// The prefix keeps the ids of runs and files apart. Failing to get random digits becomes a 500 for
// the caller.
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

// Opens or creates the database in data_dir, sets up the connection, checks the version and only
// then brings the tables up to date. SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the
// connection, so each later use of db_ must hold mutex_; here no other thread has the store yet.
std::expected<std::unique_ptr<Store>, std::string> Store::open(
    const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / kDatabaseName;
    sqlite3* db = nullptr;
    int opened =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // The store takes the handle before the result is checked, because SQLite usually returns one
    // even when opening fails and it still has to be closed. The handle is null only when there
    // was no memory for it, which is why the message below has a second source.
    std::unique_ptr<Store> store(new Store(data_dir, db));
    if (opened != SQLITE_OK) {
        return std::unexpected(path.string() + ": " +
                               (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(opened)));
    }
    // Another stand-in on the same folder waits for a moment instead of failing at once. The
    // write-ahead log lets the page read while an upload writes, and needs no sync of the
    // disk on every commit.
    sqlite3_busy_timeout(db, 5000);
    auto fail = [&](std::string_view what) {
        return std::unexpected(path.string() + ": " + std::string(what) + sqlite3_errmsg(db));
    };
    if (!execute(db, "PRAGMA journal_mode = WAL") || !execute(db, "PRAGMA synchronous = NORMAL")) {
        return fail("");
    }
    // A new database reads as version 0 and gets complete tables from kSchema. Version 1 also
    // needs the ALTER, since its files table already exists and kSchema skips it. Version 2 is
    // left as it is, and 3 or more is refused.
    std::int64_t version = 0;
    {
        // The inner block finalizes this query before the tables are changed.
        Statement read_version(db, "PRAGMA user_version");
        if (read_version.step() != SQLITE_ROW) {
            return fail("");
        }
        version = read_version.integer(0);
    }
    // Checked before kSchema runs and the version is written, so a refused database keeps its
    // tables and its version number.
    if (version > kSchemaVersion) {
        return std::unexpected(path.string() + ": made by a newer quillmoor-standin");
    }
    // A folder of version 1 gains the column of the files' time, empty for the files it has.
    if (!execute(db, kSchema) ||
        (version == 1 && !execute(db, "ALTER TABLE files ADD COLUMN time_us INTEGER")) ||
        !execute(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str())) {
        return fail("");
    }
    return store;
}

// Takes ownership of db, which the destructor closes.
Store::Store(std::filesystem::path data_dir, sqlite3* db)
    : data_dir_(std::move(data_dir)), db_(db) {}

Store::~Store() {
    // SQLite refuses to close a connection with unfinalized statements. Each Statement here is
    // local to a method, so none is left by now.
    sqlite3_close(db_);
}

// The run starts open through the column's default. An id that already exists breaks the UNIQUE
// rule and comes back as a database error, not as a second run.
std::expected<std::string, StoreError> Store::create_run(std::string_view org,
                                                         std::string_view project) {
    auto id = new_id("r-");
    if (!id) {
        return id;
    }
    std::lock_guard lock(mutex_);
    Statement insert(db_, "INSERT INTO runs (id, org, project, created_ms) VALUES (?, ?, ?, ?)");
    insert.bind(1, *id);
    insert.bind(2, org);
    insert.bind(3, project);
    insert.bind(4, to_millis(Clock::now()));
    if (auto done = finish(db_, insert); !done) {
        return std::unexpected(done.error());
    }
    return id;
}

std::expected<void, StoreError> Store::close_run(std::string_view org, std::string_view project,
                                                 std::string_view id) {
    std::lock_guard lock(mutex_);
    Statement update(db_, "UPDATE runs SET closed = 1 WHERE id = ? AND org = ? AND project = ?");
    update.bind(1, id);
    update.bind(2, org);
    update.bind(3, project);
    if (auto done = finish(db_, update); !done) {
        return done;
    }
    // SQLite counts the rows that matched, even if the value was already 1, so closing a closed
    // run again succeeds. Zero means that no run has this id, organisation and project together.
    // The count belongs to the connection's latest change, so the lock must still be held.
    if (sqlite3_changes(db_) == 0) {
        return std::unexpected(run_not_found());
    }
    return {};
}

// Takes no lock, as run() and run_view() call it while holding mutex_. Files come oldest first,
// and a run without files, or an unknown one, gives an empty list, so callers look up the run
// beforehand.
std::expected<std::vector<FileRecord>, StoreError> Store::run_files(std::string_view id) const {
    Statement select(
        db_, std::string("SELECT ") + kFileColumns + " FROM files WHERE run_id = ? ORDER BY seq");
    select.bind(1, id);
    std::vector<FileRecord> files;
    int step = SQLITE_DONE;
    while ((step = select.step()) == SQLITE_ROW) {
        files.push_back(read_file(select));
    }
    // The loop also ends on an error, and without this check a list cut short would pass for a
    // complete one.
    if (step != SQLITE_DONE) {
        return std::unexpected(database_error(db_));
    }
    return files;
}

// A run under another organisation or project gives the same 404 as one that does not exist.
std::expected<RunRecord, StoreError> Store::run(std::string_view org, std::string_view project,
                                                std::string_view id) const {
    std::lock_guard lock(mutex_);
    Statement select(db_, "SELECT closed FROM runs WHERE id = ? AND org = ? AND project = ?");
    select.bind(1, id);
    select.bind(2, org);
    select.bind(3, project);
    int step = select.step();
    if (step == SQLITE_DONE) {
        return std::unexpected(run_not_found());
    }
    if (step != SQLITE_ROW) {
        return std::unexpected(database_error(db_));
    }
    RunRecord record{std::string(id),
                     std::string(org),
                     std::string(project),
                     select.integer(0) != 0 ? RunStatus::closed : RunStatus::open,
                     {},
                     {}};
    auto files = run_files(id);
    if (!files) {
        return std::unexpected(files.error());
    }
    record.files = std::move(*files);
    for (const FileRecord& file : record.files) {
        // Follows the same rule as kTotalsColumns: a file not yet processed is listed but adds
        // nothing.
        if (file.processed) {
            record.totals += file.totals;
        }
    }
    return record;
}

// The caller must hold mutex_. An empty run_id passes, as an upload need not belong to a run.
// Otherwise an unknown run gives 404 and a closed one 409.
std::expected<void, StoreError> Store::check_open_run(std::string_view org,
                                                      std::string_view project,
                                                      std::string_view run_id) const {
    if (run_id.empty()) {
        return {};
    }
    Statement select(db_, "SELECT closed FROM runs WHERE id = ? AND org = ? AND project = ?");
    select.bind(1, run_id);
    select.bind(2, org);
    select.bind(3, project);
    int step = select.step();
    if (step == SQLITE_DONE) {
        return std::unexpected(StoreError{404, "run not found: " + std::string(run_id)});
    }
    if (step != SQLITE_ROW) {
        return std::unexpected(database_error(db_));
    }
    if (select.integer(0) != 0) {
        return std::unexpected(StoreError{409, "run is closed: " + std::string(run_id)});
    }
    return {};
}

// Checks the run, writes the bytes, then records all files in one transaction, so either every
// file gets its row or none does. The returned ids are in the order of the files.
std::expected<std::vector<std::string>, StoreError> Store::add_files(
    std::string_view org, std::string_view project, std::string_view repo, std::string_view run_id,
    const std::vector<NewFile>& files) {
    {
        // This early check refuses a bad run before any bytes are written. Its block ends the
        // lock.
        std::lock_guard lock(mutex_);
        if (auto open = check_open_run(org, project, run_id); !open) {
            return std::unexpected(open.error());
        }
    }
    // The bytes are written without the lock, so a large upload does not hold up the others;
    // the run is checked again, in the transaction that records the files.
    std::vector<std::string> ids;
    auto remove_written = [&] {
        for (const std::string& id : ids) {
            std::error_code ignored;
            // The overload with an error code does not throw, so a failed removal cannot replace
            // the error that is being reported.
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
    // The lambda ends the transaction before its result is looked at. On failure the rows are
    // rolled back first and the files removed after that, with the lock still held.
    auto recorded = [&]() -> std::expected<void, StoreError> {
        Transaction transaction(db_);
        if (auto begun = transaction.begin(); !begun) {
            return begun;
        }
        // The run may have been closed while the bytes were being written. The upload then fails
        // with 409 here, although the first check passed.
        if (auto open = check_open_run(org, project, run_id); !open) {
            return open;
        }
        // Taken once, so all files of one upload carry the same time; seq still tells their order.
        const std::int64_t now = to_millis(Clock::now());
        for (std::size_t i = 0; i < files.size(); ++i) {
            Statement insert(db_,
                             "INSERT INTO files (id, org, project, repo, name, run_id, "
                             "uploaded_ms) VALUES (?, ?, ?, ?, ?, ?, ?)");
            // ids[i] belongs to files[i], because the loop above added exactly one id per file, in
            // order.
            insert.bind(1, ids[i]);
            insert.bind(2, org);
            insert.bind(3, project);
            insert.bind(4, repo);
            insert.bind(5, files[i].name);
            insert.bind(6, run_id);
            insert.bind(7, now);
            if (auto done = finish(db_, insert); !done) {
                return done;
            }
        }
        return transaction.commit();
    }();
    if (!recorded) {
        remove_written();
        return std::unexpected(recorded.error());
    }
    return ids;
}

// Answers in the order of ids, and an id given twice is returned twice. The first id that is
// unknown, or that belongs to another organisation, project or repo, fails the whole call with
// 404. No ids give an empty list.
std::expected<std::vector<FileRecord>, StoreError> Store::files(
    std::string_view org, std::string_view project, std::string_view repo,
    const std::vector<std::string>& ids) const {
    std::lock_guard lock(mutex_);
    std::vector<FileRecord> records;
    for (const std::string& id : ids) {
        Statement select(db_, std::string("SELECT ") + kFileColumns +
                                  " FROM files WHERE id = ? AND org = ? AND project = ? AND "
                                  "repo = ?");
        select.bind(1, id);
        select.bind(2, org);
        select.bind(3, project);
        select.bind(4, repo);
        int step = select.step();
        if (step == SQLITE_DONE) {
            return std::unexpected(StoreError{404, "unknown file id: " + id});
        }
        if (step != SQLITE_ROW) {
            return std::unexpected(database_error(db_));
        }
        records.push_back(read_file(select));
    }
    return records;
}

// Looks up by id alone, without organisation or project. A missing file is an empty optional, not
// an error, which leaves the reply to the caller.
std::expected<std::optional<FileRecord>, StoreError> Store::file(std::string_view id) const {
    std::lock_guard lock(mutex_);
    Statement select(db_, std::string("SELECT ") + kFileColumns + " FROM files WHERE id = ?");
    select.bind(1, id);
    int step = select.step();
    if (step == SQLITE_DONE) {
        return std::nullopt;
    }
    if (step != SQLITE_ROW) {
        return std::unexpected(database_error(db_));
    }
    return read_file(select);
}

std::filesystem::path Store::content_path(std::string_view id) const {
    // Ids are made here ("f-" and hexadecimal digits), so they are safe as file names.
    return data_dir_ / id;
}

// Records the whole batch or nothing: a failed update returns early and the transaction rolls back
// the earlier ones. Values replace what was there, so processing a file again does not count it
// twice, and an earlier processing error is cleared.
std::expected<void, StoreError> Store::record_totals(
    const std::vector<std::pair<std::string, Totals>>& totals) {
    std::lock_guard lock(mutex_);
    Transaction transaction(db_);
    if (auto begun = transaction.begin(); !begun) {
        return begun;
    }
    for (const auto& [id, file_totals] : totals) {
        Statement update(db_,
                         "UPDATE files SET processed = 1, tests = ?, failures = ?, errors = ?, "
                         "skipped = ?, time_us = ?, error = '' WHERE id = ?");
        update.bind(1, static_cast<std::int64_t>(file_totals.tests));
        update.bind(2, static_cast<std::int64_t>(file_totals.failures));
        update.bind(3, static_cast<std::int64_t>(file_totals.errors));
        update.bind(4, static_cast<std::int64_t>(file_totals.skipped));
        // A file without a time is stored as NULL, which SUM skips. With times of 200, none and
        // 300 the total is 500, and with none at all it stays NULL.
        if (file_totals.time_us) {
            update.bind(5, static_cast<std::int64_t>(*file_totals.time_us));
        } else {
            update.bind_null(5);
        }
        update.bind(6, id);
        if (auto done = finish(db_, update); !done) {
            return done;
        }
    }
    return transaction.commit();
}

// Changes only the message. processed and the counts stay as they were, so a file counted earlier
// remains in the totals.
std::expected<void, StoreError> Store::record_processing_error(std::string_view id,
                                                               std::string_view error) {
    std::lock_guard lock(mutex_);
    Statement update(db_, "UPDATE files SET error = ? WHERE id = ?");
    update.bind(1, error);
    update.bind(2, id);
    return finish(db_, update);
}

// The limits cut only the two lists, newest first. The counts and totals cover everything: with 25
// runs and a run_limit of 10, the lists hold 10 runs and run_count is 25.
std::expected<Snapshot, StoreError> Store::snapshot(std::size_t run_limit,
                                                    std::size_t file_limit) const {
    std::lock_guard lock(mutex_);
    // One read transaction: the lists and the totals agree with each other.
    if (auto begun = execute(db_, "BEGIN"); !begun) {
        return std::unexpected(begun.error());
    }
    Snapshot snapshot;
    // Returning from the lambda finalizes its statements, and each way out of it leads to the
    // COMMIT below. A return straight from the method would leave the transaction open and make
    // the next BEGIN on this connection fail.
    auto read = [&]() -> std::expected<void, StoreError> {
        Statement runs(db_, run_summary_query("") + " LIMIT ?");
        runs.bind(1, static_cast<std::int64_t>(run_limit));
        int step = SQLITE_DONE;
        while ((step = runs.step()) == SQLITE_ROW) {
            snapshot.runs.push_back(read_run(runs));
        }
        if (step != SQLITE_DONE) {
            return std::unexpected(database_error(db_));
        }
        Statement files(
            db_, std::string("SELECT ") + kFileColumns + " FROM files ORDER BY seq DESC LIMIT ?");
        files.bind(1, static_cast<std::int64_t>(file_limit));
        while ((step = files.step()) == SQLITE_ROW) {
            snapshot.files.push_back(read_file(files));
        }
        if (step != SQLITE_DONE) {
            return std::unexpected(database_error(db_));
        }
        // The runs are counted in a subquery, because joining them to the files would count rows
        // more than once. An aggregate without GROUP BY gives one row even for empty tables, so
        // anything but a row is an error. The totals follow the two counts, at 2 to 6.
        Statement counts(db_, std::string("SELECT (SELECT COUNT(*) FROM runs), COUNT(*), ") +
                                  kTotalsColumns + " FROM files f");
        if (counts.step() != SQLITE_ROW) {
            return std::unexpected(database_error(db_));
        }
        snapshot.run_count = static_cast<std::size_t>(counts.count(0));
        snapshot.file_count = static_cast<std::size_t>(counts.count(1));
        snapshot.totals = Totals{counts.count(2), counts.count(3), counts.count(4), counts.count(5),
                                 counts.optional_count(6)};
        return {};
    }();
    // Only ends the read: there is nothing to keep or undo when that fails.
    static_cast<void>(execute(db_, "COMMIT"));
    if (!read) {
        return std::unexpected(read.error());
    }
    return snapshot;
}

// Reads the summary and the files in one transaction, so the file count and the list agree. An
// unknown id gives an empty optional: the GROUP BY in the query yields no row when no run matches.
std::expected<std::optional<RunView>, StoreError> Store::run_view(std::string_view id) const {
    std::lock_guard lock(mutex_);
    if (auto begun = execute(db_, "BEGIN"); !begun) {
        return std::unexpected(begun.error());
    }
    auto read = [&]() -> std::expected<std::optional<RunView>, StoreError> {
        Statement select(db_, run_summary_query("WHERE r.id = ?"));
        select.bind(1, id);
        int step = select.step();
        if (step == SQLITE_DONE) {
            return std::nullopt;
        }
        if (step != SQLITE_ROW) {
            return std::unexpected(database_error(db_));
        }
        RunView view{read_run(select), {}};
        auto files = run_files(id);
        if (!files) {
            return std::unexpected(files.error());
        }
        // run_files() lists the oldest first; reversing it puts the newest first, as in
        // snapshot().
        view.files.assign(files->rbegin(), files->rend());
        return view;
    }();
    // Only ends the read: there is nothing to keep or undo when that fails.
    static_cast<void>(execute(db_, "COMMIT"));
    return read;
}

}  // namespace standin
