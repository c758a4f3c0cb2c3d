// Byte buffers on anonymous mappings of their own.
#include "platform/system/buffer.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/system/fd.h"

namespace platform::system {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Filling is shared between threads only in pieces this large, so a thread is worth its start.
constexpr std::size_t kFillPiece = std::size_t{32} << 20;
constexpr unsigned kMostFillers = 4;
// What a filler faults in at a time, so that it stops soon when the buffer is dropped early.
constexpr std::size_t kFillStep = std::size_t{8} << 20;

// With a unit of 4096, 5000 becomes 9095 / 4096 * 4096 = 8192, while 4096 stays as it is. The sum
// must not wrap, which with_capacity() ensures by its limit on the capacity.
std::size_t round_up(std::size_t value, std::size_t unit) {
    return (value + unit - 1) / unit * unit;
}

[[noreturn]] void overflow() {
    // A body sized wrongly would otherwise be sent cut short or written past its end.
    static constexpr char kMessage[] = "internal error: request body larger than planned\n";
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    std::abort();
}

// The whole of a small kernel file such as /proc/buddyinfo; empty when it cannot be read.
std::string read_small_file(const char* path) {
    Fd file(::open(path, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!file)
        return text;
    std::array<char, 4096> chunk{};
    for (;;) {
        ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return text;
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

// Whether a fault in a region advised MADV_HUGEPAGE may stop to compact or reclaim memory
// until a huge page is free: the kernel does so for advised regions unless its defrag
// setting is "defer" or "never" (the kernel's transhuge documentation).
bool advised_faults_may_compact() {
    const std::string setting = read_small_file("/sys/kernel/mm/transparent_hugepage/defrag");
    return setting.find("[defer]") == std::string::npos &&
           setting.find("[never]") == std::string::npos;
}

// Bytes free in blocks of `block` bytes or more, over every zone of /proc/buddyinfo, whose
// lines read "Node 0, zone Normal" and then the count of free blocks of each order.
std::size_t free_in_blocks_of(std::size_t block, std::size_t page) {
    const std::string text = read_small_file("/proc/buddyinfo");
    std::size_t total = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const std::size_t zone = line.find("zone");
        if (zone == std::string_view::npos)
            continue;
        line.remove_prefix(zone + 4);
        line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
        line.remove_prefix(std::min(line.find(' '), line.size()));  // the zone's name
        std::size_t order_size = page;
        for (;;) {
            line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
            std::size_t count = 0;
            auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), count);
            if (error != std::errc())
                break;
            line.remove_prefix(static_cast<std::size_t>(next - line.data()));
            if (order_size >= block && count <= SIZE_MAX / order_size &&
                total <= SIZE_MAX - count * order_size)
                total += count * order_size;
            if (order_size > SIZE_MAX / 2)
                break;
            order_size *= 2;
        }
    }
    return total;
}

// Whether a region of `length` bytes can be asked for huge pages without risking a stall.
// Where faults may compact, the huge pages must lie free already, with as much again to spare:
// a fault that finds none compacts and reclaims memory synchronously, which took seconds for a
// large body on a machine whose memory was all in use. Where they may not, a fault that finds
// no huge page free takes a small one at once.
bool huge_pages_come_cheap(std::size_t length, std::size_t page) {
    if (!advised_faults_may_compact())
        return true;
    return free_in_blocks_of(kHugePage, page) / 2 >= length;
}

// Faults the pages of [data, data + length) in, written, so that writes into them later find
// them mapped. A kernel without MADV_POPULATE_WRITE (before Linux 5.14) leaves the faults to the
// writes, and so does memory that cannot be had: the write then meets the shortage as it would
// have without this.
void populate(char* data, std::size_t length) {
#ifdef MADV_POPULATE_WRITE
    ::madvise(data, length, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)length;
#endif
}

unsigned usable_cores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) != 0)
        return 1;
    return static_cast<unsigned>(std::max(CPU_COUNT(&cores), 1));
}

}  // namespace

// Most of the cost of fresh memory is the kernel clearing each page, and on a virtual machine
// the host backing the page again first (memory the guest freed and handed back to it); both go
// as many times faster as cores take part, while the owner's one read into the buffer would take
// them in turn. So threads fault shares of the buffer in while the owner writes to it.
void Buffer::start_fillers() {
    const std::size_t length = mapped_;
    const auto fillers = static_cast<unsigned>(
        std::min<std::size_t>({length / kFillPiece, usable_cores(), kMostFillers}));
    if (fillers == 0)
        return;
    // Shares in whole huge pages, so that no huge page is split between two threads. Each
    // filler works from the end of its share back towards the writer, which comes from the
    // start of the buffer: the two meet instead of faulting the same pages at once.
    const std::size_t share = round_up((length + fillers - 1) / fillers, kHugePage);
    // The fillers start only once all of them exist: a new thread's stack is mapped under the
    // lock of the process's mappings, which waits for every fault being taken under it, and
    // the fills would then run one after another.
    auto all_started = std::make_shared<std::latch>(1);
    fillers_.reserve(fillers);
    for (std::size_t from = 0; from < length; from += share) {
        // std::thread reports a thread the system refuses by throwing; the writes then fault
        // that share in themselves.
        try {
            fillers_.emplace_back(
                [all_started, start = data_ + from,
                 size = std::min(share, length - from)](const std::stop_token& stop) {
                    all_started->wait();
                    for (std::size_t end = size; end > 0 && !stop.stop_requested();) {
                        const std::size_t step = std::min(end, kFillStep);
                        end -= step;
                        populate(start + end, step);
                    }
                });
        } catch (const std::system_error&) {
            break;
        }
    }
    all_started->count_down();
}

Buffer::~Buffer() {
    // The fillers stop and are joined before their memory goes.
    fillers_.clear();
    if (data_ != nullptr)
        ::munmap(data_, mapped_);
}

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      fillers_(std::move(other.fillers_)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        Buffer dropped(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
        fillers_ = std::move(other.fillers_);
    }
    return *this;
}

Result<Buffer> Buffer::with_capacity(std::size_t capacity) {
    Buffer buffer;
    if (capacity == 0)
        return buffer;
    auto refused = [capacity](int error_number) {
        return std::unexpected(
            wrap_error("cannot hold " + std::to_string(capacity) + " bytes in memory: ",
                       system_error(error_number)));
    };
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (capacity > SIZE_MAX - 2 * kHugePage)
        return refused(ENOMEM);
    const std::size_t length = round_up(capacity, page);

    if (length < kHugePage) {
        void* mapped =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return refused(errno);
        buffer.data_ = static_cast<char*>(mapped);
    } else {
        // Huge pages need 2 MiB alignment, which mmap does not promise: map a huge page more
        // than needed and give back what lies before the aligned start and after the end.
        const std::size_t reserved = length + kHugePage;
        void* mapped =
            ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return refused(errno);
        const auto start = reinterpret_cast<std::uintptr_t>(mapped);
        const std::size_t before = round_up(start, kHugePage) - start;
        char* const aligned = static_cast<char*>(mapped) + before;
        if (before > 0)
            ::munmap(mapped, before);
        const std::size_t after = reserved - before - length;
        if (after > 0)
            ::munmap(aligned + length, after);
        buffer.data_ = aligned;
        buffer.mapped_ = length;
        // Refused where transparent huge pages are off or unknown; small pages then serve.
        if (huge_pages_come_cheap(length, page))
            ::madvise(buffer.data_, length, MADV_HUGEPAGE);
        buffer.start_fillers();
    }
    buffer.capacity_ = capacity;
    buffer.mapped_ = length;
    return buffer;
}

Buffer Buffer::copy_of(std::string_view bytes) {
    auto buffer = with_capacity(bytes.size());
    if (!buffer) {
        static constexpr char kMessage[] = "out of memory\n";
        [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
        std::abort();
    }
    buffer->append(bytes);
    return std::move(*buffer);
}

void Buffer::commit(std::size_t count) {
    // Subtracting avoids the wrap that size_ + count could suffer; size_ never exceeds capacity_,
    // so the difference cannot wrap either.
    if (count > capacity_ - size_)
        overflow();
    size_ += count;
}

void Buffer::append(std::string_view bytes) {
    if (bytes.size() > capacity_ - size_)
        overflow();
    // A buffer of zero capacity has a null data_, which must not be handed to memcpy even for zero
    // bytes.
    if (!bytes.empty())
        std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

}  // namespace platform::system
