// The Tensor record and its mapped storage without Python, run natively against
// the module's own file-mapping layer and, cross-built, under Wine against
// kernel32. Outcomes are asserted (null or not, lengths, bytes, reports), never
// platform error codes. tests/test_memory_tensor.py covers much of the same
// storage behaviour through Python; both are kept, since this test is what
// runs on Windows' own kernel32 (under Wine) and the Python suite is what runs
// on the forge's Windows and macOS runners. Ends with the line
// "<platform>: N passed, N failed, N skipped".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <thread>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#endif
#ifdef __linux__
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <ucontext.h>

#include <cstdarg>
#include <cstddef>
#include <cstring>
#endif

#include "platform/file_mapping.h"
#ifndef _WIN32
#include "platform/posix/call_gate.h"
#endif
#include "platform/utf8_path.h"
#include "tensor/tensor.h"

namespace fs = std::filesystem;
using marrowgale::Tensor;
using namespace marrowgale::platform;  // INVALID_HANDLE_VALUE (a macro on Windows)

namespace {

#ifdef _WIN32
const char* const platform_name = "windows";
#else
const char* const platform_name = "native";
#endif

// ThreadSanitizer tracks descriptors, and fails on its own check when it
// reports a write to a standard number that another thread closed and filled:
// rows whose thread writes there leave that thread out under it.
#if defined(__SANITIZE_THREAD__)
constexpr bool under_thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool under_thread_sanitizer = true;
#else
constexpr bool under_thread_sanitizer = false;
#endif
#else
constexpr bool under_thread_sanitizer = false;
#endif

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
const std::string mapped_prefix = "--- \xF0\x9F\x9B\xB0\xEF\xB8\x8F VAULT MAPPED: ";

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A case that cannot run here, with the reason.
struct Skipped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition))                                                                          \
            throw Failure(std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #condition); \
    } while (0)

#ifdef _WIN32
// Collects what the record writes to std::cout while it lives.
class CapturedOutput {
  public:
    CapturedOutput() : saved_(std::cout.rdbuf(text_.rdbuf())) {}
    ~CapturedOutput() { std::cout.rdbuf(saved_); }
    std::string take() {
        std::string out = text_.str();
        text_.str("");
        return out;
    }

  private:
    std::ostringstream text_;
    std::streambuf* saved_;
};
#else
// Collects what the record writes to descriptor 1 while it lives, in an
// unlinked file; its own descriptors are above 2, and a closed descriptor 1
// is left closed (nothing is collected then).
class CapturedOutput {
  public:
    CapturedOutput() {
        if (::fcntl(1, F_GETFD) == -1) return;
        std::cout.flush();  // what the driver printed goes where it was meant to
        std::string name = (fs::temp_directory_path() / "marrowgale-output-XXXXXX").string();
        int fd = ::mkstemp(name.data());
        if (fd < 0) throw Failure("no file to collect the output in");
        ::unlink(name.c_str());
        file_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        if (file_ < 0 || saved_ < 0 || ::dup2(file_, 1) != 1) throw Failure("output not collected");
    }
    ~CapturedOutput() {
        if (file_ < 0) return;
        ::dup2(saved_, 1);
        ::close(saved_);
        ::close(file_);
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
    std::string take() {
        if (file_ < 0) return "";
        std::string out;
        char buffer[4096];
        for (off_t at = 0;; at += static_cast<off_t>(sizeof buffer)) {
            ssize_t got = ::pread(file_, buffer, sizeof buffer, at);
            if (got <= 0) break;
            out.append(buffer, static_cast<std::size_t>(got));
            if (static_cast<std::size_t>(got) < sizeof buffer) break;
        }
        // Descriptor 1 shares the file's offset: back to its start.
        if (::ftruncate(file_, 0) != 0 || ::lseek(file_, 0, SEEK_SET) != 0) {
            throw Failure("the collected output could not be emptied");
        }
        return out;
    }

  private:
    int file_ = -1;
    int saved_ = -1;
};
#endif

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool has_room_for(const fs::path& folder, std::uint64_t bytes) {
    std::error_code error;
    auto space = fs::space(folder, error);
    return !error && space.available > bytes + GiB;
}

struct Storage {
    bool data, file, mapping;
};

Storage storage_of(const Tensor& t) {
    auto s = t.storage();
    return {s.data != nullptr, s.file_handle != INVALID_HANDLE_VALUE, s.mapping_handle != nullptr};
}

void check_storage(const Tensor& t, Storage expected) {
    Storage actual = storage_of(t);
    CHECK(actual.data == expected.data);
    CHECK(actual.file == expected.file);
    CHECK(actual.mapping == expected.mapping);
}

constexpr Storage mapped{true, true, true};
constexpr Storage open_only{false, true, false};
constexpr Storage nothing{false, false, false};

std::string report_for(const fs::path& path) { return mapped_prefix + path.string() + " ---\n"; }

// --- byte sizes ------------------------------------------------------------

struct SizeCase {
    std::vector<std::int32_t> shape;
    std::uint64_t bytes;
};

const SizeCase size_cases[] = {
    {{}, 4},
    {{2, 3}, 24},
    {{5, 0, 7}, 0},
    {{-1}, 0xFFFFFFFFFFFFFFFCull},
    {{-2, -3}, 24},
    {{2147483647}, 8589934588ull},
    {{-2147483647 - 1}, 0xFFFFFFFE00000000ull},
    {{65536, 65536, 65536, 65536}, 0},
    {{1073741824, 1073741824, 4}, 0},
    {{1 << 30}, std::uint64_t{1} << 32},              // high half 1, low half 0
    {{(1 << 30) + 1}, (std::uint64_t{1} << 32) + 4},  // high half 1, low half 4
};

// --- storage ---------------------------------------------------------------

struct StorageCase {
    const char* name;
    std::vector<std::int32_t> shape;
    const char* existing;  // the file's bytes before, or null for no file
    Storage after_mapping;
    std::uint64_t file_length;  // after destruction
};

const StorageCase storage_cases[] = {
    {"new file", {2, 5}, nullptr, mapped, 40},
    {"shorter file lengthened, front kept", {4}, "abc", mapped, 16},
    {"longer file untouched", {1}, "0123456789", mapped, 10},
    {"size 0, new file", {0}, nullptr, open_only, 0},
    {"size 0, empty file", {0}, "", open_only, 0},
    {"size 0, n-byte file mapped whole", {0}, "xyz", mapped, 3},
    {"size wraps to 0, n-byte file", {65536, 65536, 65536, 65536}, "xyz", mapped, 3},
    {"top bit set", {-1}, nullptr, open_only, 0},
    {"4 GiB", {1 << 30}, nullptr, mapped, 4 * GiB},
    {"4 GiB + 4", {(1 << 30) + 1}, "abc", mapped, 4 * GiB + 4},
};

std::string read_range(const fs::path& path, std::uint64_t offset, std::uint64_t count) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(count, '\0');
    in.read(&bytes[0], static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// A file of one case, removed when the case ends however it ends: a case that
// fails leaves nothing behind that could fail another.
class FileOfTheCase {
  public:
    explicit FileOfTheCase(fs::path path) : path_(std::move(path)) {}
    ~FileOfTheCase() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    FileOfTheCase(const FileOfTheCase&) = delete;
    FileOfTheCase& operator=(const FileOfTheCase&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A marker is stored through the view at the last byte it should cover; after
// destruction the file must hold it (no flush is asked for), keep its earlier
// bytes and read zeros where it was lengthened. Each case has a file of its own.
void run_storage_case(const fs::path& folder, std::size_t row, const StorageCase& c) {
    FileOfTheCase file(folder / ("vault-" + std::to_string(row) + ".bin"));
    const fs::path& path = file.path();
    std::string before = c.existing ? c.existing : "";
    if (c.existing) write_file(path, before);
    std::uint64_t marker_at = 0;
    CapturedOutput output;
    {
        Tensor t(c.shape, "w");
        t.memory_tensor(path.string());
        check_storage(t, c.after_mapping);
        CHECK(output.take() == (c.after_mapping.data ? report_for(path) : ""));
        std::uint64_t view_length = t.byte_size ? t.byte_size : before.size();
        CHECK(t.storage().length == (c.after_mapping.data ? view_length : 0));
        if (c.after_mapping.data) {
            marker_at = view_length - 1;
            static_cast<char*>(t.storage().data)[marker_at] = 'Z';
        }
    }
    CHECK(fs::exists(path));
    CHECK(fs::file_size(path) == c.file_length);
    std::string head = before;
    if (c.after_mapping.data && marker_at < head.size()) head[marker_at] = 'Z';
    CHECK(read_range(path, 0, head.size()) == head);
    if (c.after_mapping.data) CHECK(read_range(path, marker_at, 1) == "Z");
    if (c.file_length > before.size()) {
        std::uint64_t zeros = std::min<std::uint64_t>(4096, c.file_length - before.size() - 1);
        CHECK(read_range(path, before.size(), zeros) == std::string(zeros, '\0'));
    }
}

// --- the hold, and the mended faults ---------------------------------------

void no_sharing(const fs::path& folder) {
    fs::path path = folder / "held.bin";
    CapturedOutput output;
    auto first = std::make_unique<Tensor>(std::vector<std::int32_t>{2}, "first");
    first->memory_tensor(path.string());
    check_storage(*first, mapped);
    Tensor second({8}, "second");
    second.memory_tensor(path.string());
    check_storage(second, nothing);  // a failed open maps nothing
    CHECK(fs::file_size(path) == 8);
    first.reset();
    second.memory_tensor(path.string());
    check_storage(second, mapped);
    CHECK(fs::file_size(path) == 32);
    CHECK(output.take() == report_for(path) + report_for(path));
}

void failed_open_maps_nothing(const fs::path& folder) {
    CapturedOutput output;
    for (fs::path target : {folder, folder / "missing" / "vault.bin", fs::path()}) {
        Tensor t({2}, "w");
        t.memory_tensor(target.string());
        check_storage(t, nothing);
    }
    CHECK(output.take().empty());
}

void mapping_again_releases_first(const fs::path& folder) {
    fs::path first = folder / "first.bin", second = folder / "second.bin";
    CapturedOutput output;
    Tensor t({1}, "w");
    t.memory_tensor(first.string());
    t.memory_tensor(first.string());
    check_storage(t, mapped);
    t.memory_tensor(second.string());
    Tensor other({1}, "other");
    other.memory_tensor(first.string());
    check_storage(other, mapped);
    CHECK(output.take() ==
          report_for(first) + report_for(first) + report_for(second) + report_for(first));
}

void embedded_zero_changes_nothing(const fs::path& folder) {
    fs::path path = folder / "kept.bin";
    CapturedOutput output;
    Tensor t({1}, "w");
    t.memory_tensor(path.string());
    auto before = t.storage();
    bool refused = false;
    try {
        t.memory_tensor(std::string("x\0y", 3));
    } catch (const std::invalid_argument& error) {
        refused = std::string(error.what()) == "embedded null byte";
    }
    CHECK(refused);
    auto after = t.storage();
    CHECK(after.data == before.data && after.file_handle == before.file_handle &&
          after.mapping_handle == before.mapping_handle);
    CHECK(!fs::exists(folder / "x"));
    CHECK(output.take() == report_for(path));
}

void name_report_bytes() {
    CapturedOutput output;
    Tensor({1}, std::string("a\0\xC3\xA9", 4)).print();
    Tensor({1}, "").print();
    CHECK(output.take() == std::string("--- \xF0\x9F\x8F\x86 THE KING'S MEMORY: a\0\xC3\xA9 ---\n"
                                       "--- \xF0\x9F\x8F\x86 THE KING'S MEMORY:  ---\n",
                                       2 * 28 + 4 + 2 * 5));
}

// A stream that had failed before a report has failed after it: the report
// clears only what its own flush made fail, and other native code's own
// failure stays for it to see.
void a_failed_stream_stays_failed() {
    CapturedOutput output;
    std::cout.setstate(std::ios::badbit);
    Tensor({1}, "w").print();
    const bool still_failed = std::cout.bad();
    std::cout.clear();
    CHECK(still_failed);
#ifndef _WIN32
    // The line goes to descriptor 1 itself here, not through the stream.
    CHECK(output.take() == "--- \xF0\x9F\x8F\x86 THE KING'S MEMORY: w ---\n");
#endif
}

#ifndef _WIN32
// --- fork: the child holds nothing of the parent's -------------------------

// Whether any descriptor of this process below `end` refers to the file at `path`.
bool has_descriptor_of(const fs::path& path, int end = 1024) {
    struct stat target;
    if (::stat(path.c_str(), &target) != 0) return false;
    for (int fd = 0; fd < end; ++fd) {
        struct stat status;
        if (::fstat(fd, &status) == 0 && status.st_dev == target.st_dev &&
            status.st_ino == target.st_ino) {
            return true;
        }
    }
    return false;
}

// Whether this process maps the file at `path` (where /proc tells).
bool maps_file(const fs::path& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() >= path.string().size() &&
            line.compare(line.size() - path.string().size(), std::string::npos, path.string()) ==
                0) {
            return true;
        }
    }
    return false;
}

// Waits for `pid` to end, at most `seconds`; a child still running then is
// killed, and the case fails at once with the reason.
int wait_for_child(pid_t pid, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            throw Failure("the forked child had not ended after " + std::to_string(seconds) +
                          " s: it hung (a lock left held across fork(), or a call that never "
                          "ends)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

// Runs `child` in a forked child and returns its exit status; a check that
// fails there exits with 1, a crash shows as a signal, and a child that hangs
// fails the case after `seconds`. `meanwhile` runs in the parent once the
// child is running and before it goes on to `child`.
int in_forked_child(
    const std::function<void()>& child, const std::function<void()>& meanwhile = [] {},
    int seconds = 10) {
    int ready[2], go[2];
    CHECK(::pipe(ready) == 0 && ::pipe(go) == 0);
    std::cout.flush();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(seconds + 60);  // only if the parent is gone and cannot kill it
        ::close(ready[0]);
        ::close(go[1]);
        char byte;
        int status = ::write(ready[1], "r", 1) == 1 && ::read(go[0], &byte, 1) == 1 ? 0 : 1;
        try {
            child();
        } catch (const std::exception& error) {
            std::cerr << "in the child: " << error.what() << "\n";
            status = 1;
        }
        ::_exit(status);
    }
    ::close(ready[1]);  // a child that dies before it is ready gives end of file
    ::close(go[0]);
    CHECK(pid > 0);
    char byte;
    bool running = ::read(ready[0], &byte, 1) == 1;
    if (running) meanwhile();
    bool released = ::write(go[1], "g", 1) == 1;
    ::close(ready[0]);
    ::close(go[1]);
    int status = wait_for_child(pid, seconds);
    CHECK(running && released);
    return status;
}

bool mapped_by_a_new_tensor(const fs::path& path) {
    Tensor probe({2}, "probe");
    probe.memory_tensor(path.string());
    return probe.storage().data != nullptr;
}

// The child's copy of a mapped tensor is inert: it holds no descriptor, no
// lock and no view; destroying it touches nothing of the child's own; mapping
// it again maps anew. The parent's hold and view survive the child.
void fork_leaves_the_hold_with_the_parent(const fs::path& folder) {
    fs::path held = folder / "parent.bin", own = folder / "child.bin";
    CapturedOutput output;
    auto parent = std::make_optional<Tensor>(std::vector<std::int32_t>{1024}, "parent");
    parent->memory_tensor(held.string());
    check_storage(*parent, mapped);
    int status = in_forked_child([&] {
        check_storage(*parent, nothing);  // the view is not in the child
        CHECK(parent->storage().length == 0);
        CHECK(!has_descriptor_of(held));
        CHECK(!maps_file(held));
        CHECK(!mapped_by_a_new_tensor(held));  // the parent still holds it
        // A view of the child's own, of the same size, may land where the
        // parent's was; dropping the stale copy must leave it mapped.
        Tensor child({1024}, "child");
        child.memory_tensor(own.string());
        check_storage(child, mapped);
        parent.reset();
        static_cast<char*>(child.storage().data)[4095] = 'C';
        CHECK(maps_file(own));
        Tensor again({1024}, "again");
        again.memory_tensor(held.string());  // a stale copy maps anew: the file is held
        check_storage(again, nothing);
    });
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(read_range(own, 4095, 1) == "C");
    CHECK(!mapped_by_a_new_tensor(held));  // the hold outlived the child
    static_cast<char*>(parent->storage().data)[0] = 'P';
    parent.reset();
    CHECK(read_range(held, 0, 1) == "P");
    CHECK(mapped_by_a_new_tensor(held));
}

// The owner's release frees the file at once, though a child still lives.
// (The child lets go before fork() returns in it.)
void release_frees_the_file_while_a_child_lives(const fs::path& folder) {
    fs::path held = folder / "released.bin";
    CapturedOutput output;
    auto parent = std::make_optional<Tensor>(std::vector<std::int32_t>{2}, "parent");
    parent->memory_tensor(held.string());
    bool freed = false;
    int status = in_forked_child([] {},
                                 [&] {
                                     parent.reset();
                                     freed = mapped_by_a_new_tensor(held);
                                 });
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(freed);
}

// A thread maps and releases while another forks: each child must be able to
// map at once (no lock left held) and hold no descriptor of the thread's files.
void fork_while_another_thread_maps(const fs::path& folder) {
    // Collects the reports in a file: no state in this process that a thread
    // could leave half-changed at a fork.
    CapturedOutput output;
    fs::path busy[] = {folder / "busy-a.bin", folder / "busy-b.bin"};
    for (const auto& path : busy) write_file(path, std::string(1024, 'b'));
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (unsigned i = 0; !stop; ++i) {
            Tensor t({256}, "busy");
            t.memory_tensor(busy[i % 2].string());
        }
    });
    // Stops and joins the worker however the loop below ends.
    struct Stopped {
        std::atomic<bool>& stop;
        std::thread& worker;
        ~Stopped() {
            stop = true;
            worker.join();
        }
    } stopped{stop, worker};
    for (int i = 0; i < 100; ++i) {  // the first failure ends it
        int status = in_forked_child([&] {
            CHECK(!has_descriptor_of(busy[0]) && !has_descriptor_of(busy[1]));
            CHECK(!maps_file(busy[0]) && !maps_file(busy[1]));
            CHECK(mapped_by_a_new_tensor(folder / ("forked-" + std::to_string(i) + ".bin")));
        });
        CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// A release right after fork() frees the file at once, though the child may
// not yet have closed its copy of the descriptor. The tensor holds the file
// without a view (its size cannot be mapped), so that it keeps a descriptor.
void release_right_after_fork_frees_the_file(const fs::path& folder) {
    fs::path held = folder / "right-after.bin";
    CapturedOutput output;
    int failures = 0;
    for (int i = 0; i < 300; ++i) {
        auto holder = std::make_optional<Tensor>(std::vector<std::int32_t>{-1}, "holder");
        holder->memory_tensor(held.string());
        check_storage(*holder, open_only);
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        CHECK(pid > 0);
        holder.reset();
        failures += !mapped_by_a_new_tensor(held);
        int status = 0;
        CHECK(::waitpid(pid, &status, 0) == pid);
    }
    CHECK(failures == 0);
}

// Whether `fd` is /dev/null: a closed standard number that the module filled.
bool holds_dev_null(int fd) {
    struct stat at_fd, dev_null;
    return ::fstat(fd, &at_fd) == 0 && ::stat("/dev/null", &dev_null) == 0 &&
           at_fd.st_rdev == dev_null.st_rdev && S_ISCHR(at_fd.st_mode);
}

// A descriptor the module keeps is never 0, 1 or 2, even when one is free:
// a closed one is filled with /dev/null, and keeps it.
void no_descriptor_below_three(const fs::path& folder) {
    int saved = ::dup(0);
    CHECK(saved >= 0);
    ::close(0);
    bool filled;
    {
        CapturedOutput output;
        Tensor t({2}, "w");
        t.memory_tensor((folder / "stdin.bin").string());
        filled = holds_dev_null(0);
    }
    ::dup2(saved, 0);
    ::close(saved);
    CHECK(filled);
}

// A thread that holds no lock writes to a closed standard descriptor while
// tensors map: the tensor's file must never be at that number, even briefly.
// The number is filled with /dev/null by the first open, and keeps it.
// Native only; the Python suite's
// test_fork.py::test_no_kept_descriptor_is_a_standard_stream has no such thread.
void closed_standard_descriptor_never_holds_the_file(const fs::path& folder, int closed) {
    if (under_thread_sanitizer) throw Skipped("its writing thread is the point of the case");
    std::vector<fs::path> files;
    for (int i = 0; i < 4; ++i) {
        files.push_back(folder / ("stream-" + std::to_string(closed) + "-" + std::to_string(i)));
        write_file(files.back(), std::string(16, 'x'));
    }
    int saved = ::dup(closed);
    CHECK(saved >= 0);
    std::cout.flush();  // the driver's lines, which a report would flush into the closed number
    ::close(closed);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            if (::write(closed, "LOG!", 4) < 0) continue;  // closed again: EBADF
        }
    });
    bool kept_filled = true;
    {
        CapturedOutput output;  // no descriptor is opened below but the tensors'
        for (int i = 0; i < 2000; ++i) {
            Tensor t({4}, "w");
            t.memory_tensor(files[i % files.size()].string());
            kept_filled = kept_filled && holds_dev_null(closed);
        }
    }
    stop = true;
    writer.join();
    ::dup2(saved, closed);
    ::close(saved);
    CHECK(kept_filled);
    for (const auto& file : files) CHECK(read_range(file, 0, 64) == std::string(16, 'x'));
}
// --- standard descriptors under a tiny limit, and O_PATH ------------------
// Native only: the Python suite's counterpart,
// test_fork.py::test_no_kept_descriptor_is_a_standard_stream, closes one
// standard descriptor under the ordinary limit; an interpreter does not start
// with a limit below 3 or an O_PATH descriptor at a standard number.

bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// With the soft limit at 1 or 2, /dev/null cannot fill a closed standard
// number either: the open must be refused rather than give the file that
// number. A number below the limit is filled all the same (0 under a limit of
// 1), and the others are left closed.
void tiny_limit_never_gives_the_file_a_standard_number(const fs::path& folder, rlim_t limit,
                                                       int closed) {
    fs::path path = folder / ("limit-" + std::to_string(limit) + "-" + std::to_string(closed));
    write_file(path, "0123456789abcdef");
    int status = in_forked_child([&] {
        CapturedOutput output;
        ::close(closed);
        rlimit limits{};
        CHECK(::getrlimit(RLIMIT_NOFILE, &limits) == 0);
        limits.rlim_cur = limit;
        CHECK(::setrlimit(RLIMIT_NOFILE, &limits) == 0);
        Tensor t({-1}, "w");  // too big to map: a file it opened would keep its descriptor
        t.memory_tensor(path.string());
        CHECK(!has_descriptor_of(path, 3));
        CHECK(static_cast<rlim_t>(closed) < limit ? holds_dev_null(closed) : is_closed(closed));
        check_storage(t, nothing);
    });
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(read_range(path, 0, 64) == "0123456789abcdef");
}

#ifdef O_PATH
// An O_PATH descriptor is open, though poll() calls it invalid: it is left
// alone, and the file maps as usual at another number.
void o_path_standard_descriptor_is_left_alone(const fs::path& folder, int standard) {
    fs::path path = folder / ("o-path-" + std::to_string(standard) + ".bin");
    int status = in_forked_child([&] {
        CapturedOutput output;
        ::close(standard);
        CHECK(::open(folder.c_str(), O_PATH) == standard);
        Tensor t({4}, "w");
        t.memory_tensor(path.string());
        check_storage(t, mapped);
        CHECK(!has_descriptor_of(path, 3));
        struct stat at_standard, expected;
        CHECK(::fstat(standard, &at_standard) == 0 && ::stat(folder.c_str(), &expected) == 0);
        CHECK(at_standard.st_ino == expected.st_ino && at_standard.st_dev == expected.st_dev);
    });
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

// --- threads: calls on separate files side by side ------------------------

// Maps `size` bytes of `path` through the calls themselves, writes `mark` at
// its first byte and lets go of it; false if any call fails. Prints nothing,
// so that threads may run it side by side.
bool map_and_release(const fs::path& path, DWORD size, char mark) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, size, nullptr);
    void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size) : nullptr;
    if (view != nullptr) static_cast<char*>(view)[0] = mark;
    bool unmapped = view == nullptr || UnmapViewOfFile(view);
    bool closed = (mapping == nullptr || CloseHandle(mapping)) && CloseHandle(file);
    return view != nullptr && unmapped && closed;
}

// Threads map and release files of their own while another thread forks
// again and again. Every call succeeds; no child holds a descriptor or view
// of the threads' files, and each can map at once; afterwards nothing of the
// files is held, and each has its size and its thread's mark.
void threads_map_side_by_side_while_another_forks(const fs::path& folder) {
    constexpr int threads = 4, rounds = 400, files_each = 2;
    auto file_of = [&](int thread, int k) {
        return folder / ("side-" + std::to_string(thread) + "-" + std::to_string(k) + ".bin");
    };
    auto size_of = [](int thread) { return static_cast<DWORD>(4096 * (thread + 1)); };
    std::vector<fs::path> files;
    for (int t = 0; t < threads; ++t) {
        for (int k = 0; k < files_each; ++k) files.push_back(file_of(t, k));
    }
    std::atomic<int> failed_calls{0};
    std::atomic<bool> mapping{true};
    std::mutex failure_lock;
    std::string child_failure;
    std::thread forker([&] {
        for (int i = 0; mapping; ++i) {
            std::string failure;
            try {
                int status = in_forked_child([&] {
                    for (const auto& path : files)
                        CHECK(!has_descriptor_of(path) && !maps_file(path));
                    CHECK(map_and_release(folder / "forked-side.bin", 4096, 'f'));
                });
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    failure = "child " + std::to_string(i) + " failed";
                }
            } catch (const std::exception& error) {
                failure = error.what();
            }
            if (!failure.empty()) {
                std::lock_guard<std::mutex> held(failure_lock);
                child_failure = failure;
                return;
            }
        }
    });
    std::vector<std::thread> mappers;
    for (int t = 0; t < threads; ++t) {
        mappers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                if (!map_and_release(file_of(t, i % files_each), size_of(t), char('a' + t))) {
                    ++failed_calls;
                }
            }
        });
    }
    for (auto& mapper : mappers) mapper.join();
    mapping = false;
    forker.join();
    if (!child_failure.empty()) throw Failure("in a forked child: " + child_failure);
    CHECK(failed_calls == 0);
    for (int t = 0; t < threads; ++t) {
        for (int k = 0; k < files_each; ++k) {
            const fs::path path = file_of(t, k);
            CHECK(!has_descriptor_of(path) && !maps_file(path));
            CHECK(fs::file_size(path) == size_of(t));
            CHECK(read_range(path, 0, 1) == std::string(1, char('a' + t)));
            CHECK(map_and_release(path, size_of(t), 'z'));  // nothing holds it
        }
    }
}

// With standard descriptor `closed` closed, threads map files of their own
// while another writes to that number. A filler of one thread must never be
// taken for an open number by another, nor closed under it: every open
// succeeds, no write lands in a file, and the number keeps /dev/null.
void threads_never_cross_fillers(const fs::path& folder, int closed) {
    constexpr int threads = 4, rounds = 1000;
    const std::string bytes(16, 'x');
    std::vector<fs::path> files;
    for (int t = 0; t < threads; ++t) {
        files.push_back(folder /
                        ("fillers-" + std::to_string(closed) + "-" + std::to_string(t) + ".bin"));
        write_file(files.back(), bytes);
    }
    int saved = ::dup(closed);
    CHECK(saved >= 0);
    ::close(closed);
    std::atomic<bool> stop{under_thread_sanitizer};
    std::thread writer([&] {
        while (!stop) {
            if (::write(closed, "LOG!", 4) < 0) continue;  // closed: EBADF
        }
    });
    std::atomic<int> failed_calls{0};
    std::vector<std::thread> mappers;
    for (int t = 0; t < threads; ++t) {
        mappers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) failed_calls += !map_and_release(files[t], 16, 'x');
        });
    }
    for (auto& mapper : mappers) mapper.join();
    stop = true;
    writer.join();
    bool kept_filled = holds_dev_null(closed);
    ::dup2(saved, closed);
    ::close(saved);
    CHECK(failed_calls == 0);
    CHECK(kept_filled);
    for (const auto& file : files) CHECK(read_range(file, 0, 64) == bytes);
}
#endif

#ifdef __linux__
// --- lengthening while signals arrive ------------------------------------
// Native only: no Python test can stand in for the old kernels' fallocate().
// test_memory_tensor.py::test_existing_file_keeps_its_bytes
// lengthens files through the module without signals.

// The tmpfs of kernels before 6.10 undoes a whole fallocate() when a signal
// arrives during it and fails it with EINTR, so that retrying never ends
// under a periodic signal. This stand-in, linked in place of fallocate()
// (-Wl,--wrap=fallocate), does the same, and makes sure of the signal: it
// sends one to its own thread during every reservation. After 100 undone
// reservations in a row it fails with EIO instead, so that a lengthening that
// would retry forever fails the case at once.
std::atomic<bool> old_kernel_fallocate{false};
std::atomic<unsigned> signals_handled{0};
std::atomic<unsigned> undone_reservations{0};
constexpr unsigned endless = 100;

// Stalls the next reservation, inside the system call as the layer sees it,
// until released: a call blocked in the kernel, for as long as a case needs.
std::atomic<bool> stall_next_fallocate{false};
std::atomic<bool> fallocate_stalled{false};
std::atomic<bool> stall_released{false};

}  // namespace

extern "C" int __real_fallocate(int fd, int mode, off_t offset, off_t length);

extern "C" int __wrap_fallocate(int fd, int mode, off_t offset, off_t length) {
    if (stall_next_fallocate.exchange(false)) {
        fallocate_stalled = true;
        while (!stall_released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!old_kernel_fallocate) return __real_fallocate(fd, mode, offset, length);
    struct stat before;
    if (::fstat(fd, &before) != 0) return -1;
    unsigned seen = signals_handled;
    if (__real_fallocate(fd, mode, offset, length) != 0) return -1;
    ::pthread_kill(::pthread_self(), SIGUSR1);  // handled before this returns, unless blocked
    if (signals_handled == seen) return 0;
    if (::ftruncate(fd, before.st_size) != 0) return -1;
    errno = ++undone_reservations < endless ? EINTR : EIO;
    return -1;
}

namespace {

// A signal arrives during every reservation: the lengthening must end, with
// the file at its full length, and the signals are delivered after it.
void lengthening_ends_though_signals_arrive(const fs::path& folder) {
    fs::path path = folder / "signalled.bin";
    int status = in_forked_child([&] {
        struct sigaction counting{};
        counting.sa_handler = [](int) { ++signals_handled; };
        CHECK(::sigaction(SIGUSR1, &counting, nullptr) == 0);
        old_kernel_fallocate = true;
        bool mapped;
        {
            CapturedOutput output;
            Tensor t({16 << 20}, "w");  // 64 MiB
            t.memory_tensor(path.string());
            mapped = t.storage().data != nullptr;
        }
        old_kernel_fallocate = false;
        bool retries_ended = undone_reservations < endless;
        CHECK(retries_ended);  // else the signals were not blocked during the reservation
        CHECK(mapped);
        CHECK(fs::file_size(path) == std::uint64_t{64} << 20);
        CHECK(signals_handled > 0);  // the signal was sent, and delivered after the call
    });
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// --- a sandbox that emulates fallocate() ---------------------------------------

// Sandboxes emulate some system calls: a seccomp filter traps the call, and a
// SIGSYS handler stands in for it. This handler makes fallocate() fail as
// unsupported, so that the file is lengthened plainly.
volatile sig_atomic_t fallocates_trapped = 0;

void fallocate_unsupported(int, siginfo_t*, void* context) {
    ++fallocates_trapped;
    auto* machine = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    machine->uc_mcontext.gregs[REG_RAX] = -EOPNOTSUPP;
#elif defined(__aarch64__)
    machine->uc_mcontext.regs[0] = static_cast<unsigned long long>(-EOPNOTSUPP);
#else
    (void)machine;
#endif
}

#if defined(__x86_64__)
constexpr std::uint32_t this_audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t this_audit_arch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t this_audit_arch = 0;  // no handler here: the case is skipped
#endif

constexpr int cannot_run_here = 77;  // a forked child's exit status: skip the case

// Traps fallocate() in this process from now on; false where seccomp is missing.
bool trap_fallocate() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_audit_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fallocate, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The trap's SIGSYS arrives during the reservation, while the asynchronous
// signals are blocked: were it blocked too, it would kill the process.
void emulated_fallocate_is_handled(const fs::path& folder) {
    fs::path path = folder / "emulated.bin";
    int status = in_forked_child([&] {
        if (this_audit_arch == 0) ::_exit(cannot_run_here);
        struct sigaction emulating{};
        emulating.sa_sigaction = fallocate_unsupported;
        emulating.sa_flags = SA_SIGINFO;
        CHECK(::sigaction(SIGSYS, &emulating, nullptr) == 0);
        if (!trap_fallocate()) ::_exit(cannot_run_here);
        CapturedOutput output;
        Tensor t({16 << 10}, "w");  // 64 KiB
        t.memory_tensor(path.string());
        check_storage(t, mapped);
        CHECK(fallocates_trapped > 0);
        CHECK(fs::file_size(path) == std::uint64_t{64} << 10);
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == cannot_run_here)
        throw Skipped("no seccomp filter, or no SIGSYS handler for this architecture");
    if (WIFSIGNALED(status))
        throw Failure("the child was killed by signal " + std::to_string(WTERMSIG(status)));
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// --- /dev/null that cannot be opened -----------------------------------------

// In a mount namespace of its own, /dev/null is a read-only file, so the guard
// cannot fill closed descriptor 0 with it: the open must be refused before
// the file is made, and descriptor 0 left closed. Needs CAP_SYS_ADMIN
// (unshare -m); skipped without it.
void unopenable_dev_null_refuses_the_open(const fs::path& folder) {
    fs::path path = folder / "no-dev-null.bin", stand_in = folder / "dev-null-stand-in";
    write_file(stand_in, "");
    int status = in_forked_child([&] {
        // Private first, so that nothing below reaches the machine's mounts.
        constexpr unsigned long read_only = MS_REMOUNT | MS_BIND | MS_RDONLY;
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(stand_in.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, "/dev/null", nullptr, read_only, nullptr) != 0 ||
            ::open("/dev/null", O_RDWR) != -1) {  // what the guard is to meet
            ::_exit(cannot_run_here);
        }
        CapturedOutput output;
        ::close(0);
        Tensor t({4}, "w");
        t.memory_tensor(path.string());
        check_storage(t, nothing);
        CHECK(is_closed(0));
        CHECK(!fs::exists(path));
        CHECK(output.take().empty());
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == cannot_run_here)
        throw Skipped(
            "no mount namespace of its own where /dev/null can be made read-only "
            "(unshare -m needs CAP_SYS_ADMIN)");
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(!fs::exists(path));
}

// --- a file that lands on a standard number ------------------------------------

// Another thread may close descriptor 2 after the guard looked and before the
// file opens, and the file then takes that number. These stand-ins, linked in
// place of open() and openat() (-Wl,--wrap), make that happen to the path
// that `lands_on_two` names: the file opens as asked, and its descriptor is
// moved onto 2.
std::atomic<const char*> lands_on_two{nullptr};
std::atomic<unsigned> moved_onto_two{0};

int landed(const char* path, int fd) {
    const char* target = lands_on_two;
    if (fd < 0 || fd == 2 || target == nullptr || std::strcmp(path, target) != 0) return fd;
    int moved = ::dup2(fd, 2);
    ::close(fd);
    ++moved_onto_two;
    return moved;
}

// The mode argument, passed only with the flags that create a file.
mode_t mode_of(int flags, va_list& arguments) {
    bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return creates ? static_cast<mode_t>(va_arg(arguments, unsigned)) : 0;
}

}  // namespace

extern "C" int __real_open(const char* path, int flags, ...);
extern "C" int __real_openat(int folder, const char* path, int flags, ...);

extern "C" int __wrap_open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return landed(path, __real_open(path, flags, mode));
}

extern "C" int __wrap_openat(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return landed(path, __real_openat(folder, path, flags, mode));
}

namespace {

// The file that lands on 2 is refused: nothing mapped or printed, the file not
// lengthened, no lock of it kept, no descriptor of it kept above 2. Number 2
// is left holding it: the program that closed 2 may have put its own
// descriptor there since, which a close would end. What is written to 2
// meanwhile goes after the file's bytes.
void file_landing_on_a_standard_number_is_refused(const fs::path& folder) {
    fs::path path = folder / "lands-on-2.bin";
    write_file(path, "0123456789abcdef");
    int status = in_forked_child([&] {
        int stderr_copy = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        CHECK(stderr_copy >= 0);
        std::string printed;
        Storage storage;
        bool kept_above_two, left_at_two, written_after, unlocked;
        {
            CapturedOutput output;
            Tensor t({8}, "w");  // 32 bytes: mapping would lengthen the file
            lands_on_two = path.c_str();
            t.memory_tensor(path.string());
            lands_on_two = nullptr;
            storage = storage_of(t);
            printed = output.take();
            struct stat at_two, file;
            left_at_two = ::fstat(2, &at_two) == 0 && ::stat(path.c_str(), &file) == 0 &&
                          at_two.st_ino == file.st_ino && at_two.st_dev == file.st_dev;
            kept_above_two = false;
            for (int fd = 3; fd < 1024; ++fd) {
                struct stat status;
                kept_above_two =
                    kept_above_two || (::fstat(fd, &status) == 0 && status.st_ino == file.st_ino &&
                                       status.st_dev == file.st_dev);
            }
            written_after = ::write(2, "!", 1) == 1;
            unlocked = mapped_by_a_new_tensor(path);
        }
        ::dup2(stderr_copy, 2);  // for the messages of the checks below
        ::close(stderr_copy);
        if (moved_onto_two == 0) throw Failure("the file was not opened by open() or openat()");
        CHECK(!storage.data && !storage.file && !storage.mapping);
        CHECK(printed.empty());
        CHECK(left_at_two);
        CHECK(!kept_above_two);
        CHECK(written_after);
        CHECK(unlocked);
    });
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(read_range(path, 0, 64) == "0123456789abcdef!");
    CapturedOutput output;
    CHECK(mapped_by_a_new_tensor(path));
}

// --- an unmap that fails -----------------------------------------------------

// munmap() refuses part of a huge page, for one; this stand-in, linked in
// place of munmap() (-Wl,--wrap=munmap), fails the next `failing_unmaps` calls.
std::atomic<int> failing_unmaps{0};

}  // namespace

extern "C" int __real_munmap(void* address, std::size_t length);

extern "C" int __wrap_munmap(void* address, std::size_t length) {
    if (failing_unmaps > 0) {
        --failing_unmaps;
        errno = EINVAL;
        return -1;
    }
    return __real_munmap(address, length);
}

namespace {

// A view whose unmapping fails keeps its entry: the call fails, the view still
// holds the file, and a later unmap of the same address frees it.
void failed_unmap_keeps_the_view(const fs::path& folder) {
    fs::path path = folder / "unmap.bin";
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    CHECK(file != INVALID_HANDLE_VALUE);
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 4096);
    CHECK(view != nullptr);
    failing_unmaps = 1;
    bool first = UnmapViewOfFile(view);
    failing_unmaps = 0;
    CHECK(!first);
    CHECK(maps_file(path));
    CHECK(UnmapViewOfFile(view));  // the entry was kept
    CHECK(!maps_file(path));
    CHECK(CloseHandle(mapping) && CloseHandle(file));
    CapturedOutput output;
    CHECK(mapped_by_a_new_tensor(path));
}

// --- a call blocked in the kernel holds up no other file's calls ----------

pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits until `done`, or until thread `id` of this process sleeps in futex(),
// the wait of a lock; true if it finished first. Fails after 60 s, as hung.
bool finished_before_waiting_on_a_lock(const std::atomic<bool>& done, pid_t id) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string where = "/proc/self/task/" + std::to_string(id) + "/syscall";
    for (;;) {
        if (done) return true;
        std::ifstream in(where);
        std::string call;  // the number, or "running"
        if (!(in >> call)) {
            if (done) return true;  // it ended between the two looks
            throw Skipped("/proc does not tell a thread's system call");
        }
        if (call == std::to_string(SYS_futex)) return false;
        if (std::chrono::steady_clock::now() > deadline) {
            throw Failure("the thread neither finished nor waited on a lock within 60 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// One thread's call is blocked inside a reservation (a slow disk, a full
// quota's retries). Another thread's calls on another file go on meanwhile:
// they never wait on a lock. A fork() in a third thread waits for the blocked
// call, so that its child never catches it half-way, and goes on once it ends.
void blocked_call_holds_up_no_other_file(const fs::path& folder) {
    fs::path blocked = folder / "blocked.bin", other = folder / "other.bin";
    write_file(other, std::string(8192, 'o'));
    HANDLE blocked_file = INVALID_HANDLE_VALUE, blocked_mapping = nullptr;
    std::atomic<bool> blocked_done{false}, other_done{false}, fork_done{false};
    std::atomic<pid_t> other_id{0}, fork_id{0};
    bool other_mapped = false;
    int child_status = -1;
    std::vector<std::thread> threads;
    // Releases the blocked call and joins every thread however the case ends.
    struct Released {
        std::vector<std::thread>& threads;
        ~Released() {
            stall_released = true;
            for (auto& thread : threads) thread.join();
            stall_next_fallocate = false;
            stall_released = false;
            fallocate_stalled = false;
        }
    } released{threads};
    stall_next_fallocate = true;
    threads.emplace_back([&] {
        blocked_file = CreateFileA(blocked.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (blocked_file != INVALID_HANDLE_VALUE) {
            blocked_mapping =
                CreateFileMappingA(blocked_file, nullptr, PAGE_READWRITE, 0, 8192, nullptr);
        }
        blocked_done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fallocate_stalled && !blocked_done) {
        if (std::chrono::steady_clock::now() > deadline) throw Failure("no reservation in 60 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    CHECK(fallocate_stalled);
    threads.emplace_back([&] {
        other_id = this_thread_id();
        other_mapped = map_and_release(other, 8192, 'O');
        other_done = true;
    });
    while (other_id == 0) std::this_thread::yield();
    if (!finished_before_waiting_on_a_lock(other_done, other_id)) {
        throw Failure("a call on another file waited for the blocked call");
    }
    CHECK(other_mapped);
    threads.emplace_back([&] {
        fork_id = this_thread_id();
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(has_descriptor_of(blocked) || has_descriptor_of(other) ? 1 : 0);
        if (pid > 0) child_status = wait_for_child(pid, 10);
        fork_done = true;
    });
    while (fork_id == 0) std::this_thread::yield();
    if (finished_before_waiting_on_a_lock(fork_done, fork_id)) {
        throw Failure("fork() went ahead while a call was half-way");
    }
    CHECK(!blocked_done);
    stall_released = true;
    for (auto& thread : threads) thread.join();
    threads.clear();
    CHECK(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0);
    CHECK(blocked_file != INVALID_HANDLE_VALUE && blocked_mapping != nullptr);
    CHECK(fs::file_size(blocked) == 8192);
    CHECK(CloseHandle(blocked_mapping) && CloseHandle(blocked_file));
    CHECK(!has_descriptor_of(blocked));
    CHECK(read_range(other, 0, 2) == "Oo");
}

// --- the gate: one waiting to pass alone -------------------------------------

// While one waits to pass the gate alone (fork()'s handler does), a new call
// is turned back, and the one alone gets in once the calls inside have left.
// Checked on a gate of its own, so that a fault fails here at once instead of
// leaving a fork() in a later row waiting for ever.
// Waits until `done`, or until thread `id` of this process sleeps in futex()
// on a word inside `object` (one of its locks); true if it finished first.
// Fails after 60 s, as hung. A sleep on some other lock (the runtime's, a
// sanitizer's) is not taken for it.
template <typename Object>
bool finished_before_waiting_inside(const std::atomic<bool>& done, pid_t id, const Object& object) {
    const auto begin = reinterpret_cast<std::uintptr_t>(&object);
    const auto end = begin + sizeof(Object);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string where = "/proc/self/task/" + std::to_string(id) + "/syscall";
    for (;;) {
        if (done) return true;
        std::ifstream in(where);
        std::string call, word;  // the number, or "running"; the first argument
        if (!(in >> call)) {
            if (done) return true;  // it ended between the two looks
            throw Skipped("/proc does not tell a thread's system call");
        }
        if (call == std::to_string(SYS_futex) && in >> word) {
            std::uintptr_t address = std::stoull(word, nullptr, 16);
            if (address >= begin && address < end) return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw Failure("the thread neither finished nor waited on the object within 60 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void gate_turns_calls_back_while_one_waits_alone() {
    using marrowgale::platform::posix::CallGate;
    // Shared with the threads, which are detached: one that a faulty gate
    // leaves waiting keeps the gate alive and holds up nothing else.
    struct Passes {
        CallGate gate;
        std::atomic<pid_t> alone_id{0}, late_id{0};
        std::atomic<bool> alone_in{false}, late_in{false};
    };
    auto passes = std::make_shared<Passes>();
    // The call inside: this thread's, left however the case ends.
    struct Inside {
        CallGate& gate;
        bool in = true;
        void leave() {
            if (in) gate.leave_together();
            in = false;
        }
        ~Inside() { leave(); }
    } inside{passes->gate};
    passes->gate.enter_together();
    std::thread([passes] {
        passes->alone_id = this_thread_id();
        passes->gate.enter_alone();
        passes->alone_in = true;
        passes->gate.leave_alone();
    }).detach();
    while (passes->alone_id == 0) std::this_thread::yield();
    if (finished_before_waiting_inside(passes->alone_in, passes->alone_id, passes->gate)) {
        throw Failure("one passed alone while a call was inside");
    }
    std::thread([passes] {
        passes->late_id = this_thread_id();
        passes->gate.enter_together();
        passes->late_in = true;
        passes->gate.leave_together();
    }).detach();
    while (passes->late_id == 0) std::this_thread::yield();
    if (finished_before_waiting_inside(passes->late_in, passes->late_id, passes->gate)) {
        throw Failure("a call got in while one waited to pass alone");
    }
    inside.leave();
    // At once on a sound gate; the bound only keeps a faulty one from hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(passes->alone_in && passes->late_in)) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw Failure(passes->alone_in ? "the call turned back never got in"
                                           : "the one waiting alone was not let in once the "
                                             "last call left");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
#endif

#ifdef __linux__
// --- the filesystem asked only for blocks above a page ----------------------

// Only hugetlbfs maps in units above a page, and it reports them as the
// files' block size: a file whose block is one page (tmpfs) maps without
// asking the filesystem. This stand-in, linked in place of fstatfs()
// (-Wl,--wrap=fstatfs), counts the calls.
std::atomic<unsigned> filesystem_queries{0};

}  // namespace

extern "C" int __real_fstatfs(int fd, struct statfs* buffer);

extern "C" int __wrap_fstatfs(int fd, struct statfs* buffer) {
    ++filesystem_queries;
    return __real_fstatfs(fd, buffer);
}

namespace {

void one_page_blocks_ask_no_filesystem() {
    fs::path path = fs::path("/dev/shm") / ("marrowgale-page-" + std::to_string(::getpid()));
    write_file(path, std::string(16, 'x'));
    struct stat status;
    bool one_page =
        ::stat(path.c_str(), &status) == 0 && status.st_blksize == ::sysconf(_SC_PAGESIZE);
    if (!one_page) {
        fs::remove(path);
        throw Skipped("no /dev/shm whose files' block is one page");
    }
    struct statfs filesystem;
    unsigned before = filesystem_queries;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool counted = fd >= 0 && ::fstatfs(fd, &filesystem) == 0 && filesystem_queries == before + 1;
    if (fd >= 0) ::close(fd);
    before = filesystem_queries;
    bool mapped;
    {
        CapturedOutput output;
        Tensor t({1024}, "w");
        t.memory_tensor(path.string());
        mapped = t.storage().data != nullptr;
    }
    unsigned queries = filesystem_queries - before;
    fs::remove(path);
    CHECK(counted);  // the stand-in is the one called
    CHECK(mapped);
    CHECK(queries == 0);
}
#endif

// --- paths: UTF-8 bytes, and the file they name on Windows -----------------

struct Utf16Case {
    const char* name;
    std::string utf8;
    std::optional<std::u16string> utf16;  // nothing: the bytes do not decode
};

const std::optional<std::u16string> undecodable;

const Utf16Case utf16_cases[] = {
    {"empty", "", u""},
    {"ASCII", "C:\\vault.bin", u"C:\\vault.bin"},
    {"2 bytes", "r\xC3\xA9gion", u"r\u00E9gion"},
    {"3 bytes", "\xE9\xAD\x94", u"\u9B54"},
    {"4 bytes: a surrogate pair", "\xF0\x9F\x9B\xB0", u"\U0001F6F0"},
    {"shortest 2-byte form", "\xC2\x80", u"\u0080"},
    {"longest 2-byte form", "\xDF\xBF", u"\u07FF"},
    {"shortest 3-byte form", "\xE0\xA0\x80", u"\u0800"},
    {"longest 3-byte form", "\xEF\xBF\xBF", u"\uFFFF"},
    {"shortest 4-byte form", "\xF0\x90\x80\x80", u"\U00010000"},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"last before the surrogates", "\xED\x9F\xBF", u"\uD7FF"},
    {"first after the surrogates", "\xEE\x80\x80", u"\uE000"},
    {"lone high surrogate", "a\xED\xA0\x80z", std::u16string{u'a', 0xD800, u'z'}},
    {"lone low surrogate", "\xED\xBF\xBF", std::u16string{0xDFFF}},
    {"a pair encoded as two surrogates", "\xED\xA0\xBD\xED\xB8\x80",
     std::u16string{0xD83D, 0xDE00}},
    {"overlong 2-byte zero", "\xC0\x80", undecodable},
    {"overlong 2-byte", "\xC1\xBF", undecodable},
    {"overlong 3-byte", "\xE0\x9F\xBF", undecodable},
    {"overlong 4-byte", "\xF0\x8F\xBF\xBF", undecodable},
    {"above U+10FFFF", "\xF4\x90\x80\x80", undecodable},
    {"lead F5", "\xF5\x80\x80\x80", undecodable},
    {"lead F8", "\xF8\x88\x80\x80\x80", undecodable},
    {"byte FF", "a\xFF", undecodable},
    {"stray continuation", "a\x80z", undecodable},
    // A continuation byte read as a 2-byte lead would take the next one with it.
    {"continuation, then a continuation", "\x82\x80", undecodable},
    {"continuation, then a continuation, not ASCII", "\xA9\xAD", undecodable},
    {"cut short at the end", "r\xC3", undecodable},
    {"3-byte sequence cut short at the end", "\xE9\xAD", undecodable},
    {"4-byte sequence cut short by ASCII A", "\xF0\x9F\x9B\x41", undecodable},
    {"continuation missing in the middle", "\xE2(\xA1", undecodable},
};

std::string shown(const std::optional<std::u16string>& units) {
    if (!units) return " nothing";
    std::ostringstream out;
    out << std::hex;
    for (char16_t unit : *units) out << " " << static_cast<unsigned>(unit);
    return out.str();
}

void run_utf16_case(const Utf16Case& c) {
    auto actual = marrowgale::platform::utf16_from_utf8(c.utf8);
    if (actual != c.utf16) throw Failure("got" + shown(actual) + ", not" + shown(c.utf16));
}

// A sequence is cut short at the end of the view, though the bytes after it
// in memory would complete it.
void view_end_cuts_a_sequence_short() {
    const std::string whole = "r\xC3\xA9 \xF0\x9F\x9B\xB0";
    for (std::size_t end : {2, 7}) {
        CHECK(!marrowgale::platform::utf16_from_utf8(std::string_view(whole.data(), end)));
    }
    CHECK(marrowgale::platform::utf16_from_utf8(whole) == u"r\u00E9 \U0001F6F0");
}

#ifdef _WIN32
// The names in a folder as Windows lists them, in UTF-16.
std::vector<std::wstring> names_in(const fs::path& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((folder.wstring() + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return names;
}

// For failure messages: names as UTF-8, so a name misread in the ANSI code
// page shows as what it became.
std::string shown(const std::vector<std::wstring>& names) {
    std::string out;
    for (const auto& name : names) {
        int length =
            WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, nullptr, 0, nullptr, nullptr);
        std::string bytes(static_cast<std::size_t>(std::max(length, 1)), '\0');
        WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, &bytes[0], length, nullptr, nullptr);
        out += " \"" + bytes.substr(0, bytes.size() - 1) + "\"";
    }
    return out.empty() ? " none" : out;
}

// A fresh folder for one case, so that its listing is exactly what the case made.
fs::path fresh_folder(const fs::path& folder, const std::string& name) {
    fs::path inside = folder / name;
    fs::remove_all(inside);
    fs::create_directories(inside);
    return inside;
}

struct NamedFileCase {
    const char* name;
    std::string utf8;        // the file's name as the path's bytes end
    std::u16string on_disk;  // the name Windows lists
};

const NamedFileCase named_file_cases[] = {
    {"accents and a CJK character", "r\xC3\xA9gion \xE9\xAD\x94.bin", u"r\u00E9gion \u9B54.bin"},
    {"outside the BMP", "\xF0\x9F\x9B\xB0.bin", u"\U0001F6F0.bin"},
    {"a pair encoded as two surrogates", "\xED\xA0\xBD\xED\xB8\x80.bin", u"\U0001F600.bin"},
};

// The path's bytes name the file Windows lists by that text, under any ANSI
// code page, and the report holds the path's bytes; so does the path in its
// \\?\ form, which Windows passes on without normalising it.
void non_ascii_path_names_the_file(const fs::path& folder, const NamedFileCase& c, bool long_form) {
    fs::path inside = fresh_folder(folder, "named");
    std::string path =
        (long_form ? "\\\\?\\" + fs::absolute(inside).u8string() : inside.u8string()) + "\\" +
        c.utf8;
    CapturedOutput output;
    {
        Tensor t({1}, "w");
        t.memory_tensor(path);
        check_storage(t, mapped);
    }
    CHECK(output.take() == mapped_prefix + path + " ---\n");
    auto names = names_in(inside);
    std::wstring expected(c.on_disk.begin(), c.on_disk.end());
    if (names != std::vector<std::wstring>{expected}) {
        throw Failure("the folder holds" + shown(names) + ", not" +
                      shown(std::vector<std::wstring>{expected}));
    }
    CHECK(fs::file_size(inside / expected) == 4);
}

// A lone surrogate names the file with that lone unit, as Python names it.
// NTFS takes such a name; where the file system takes none (Wine keeps names
// in UTF-8), CreateFileW itself cannot make the file and the case is skipped.
void lone_surrogate_names_the_file(const fs::path& folder) {
    std::wstring name = std::wstring(L"lone-") + wchar_t(0xDC80) + L".bin";
    fs::path probe = fresh_folder(folder, "lone-probe");
    HANDLE file = CreateFileW((probe.wstring() + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw Skipped("this file system takes no name with a lone surrogate");
    CloseHandle(file);
    CHECK(names_in(probe) == std::vector<std::wstring>{name});

    fs::path inside = fresh_folder(folder, "lone");
    std::string path = inside.u8string() + "\\lone-\xED\xB2\x80.bin";
    CapturedOutput output;
    Tensor t({1}, "w");
    t.memory_tensor(path);
    check_storage(t, mapped);
    CHECK(output.take() == mapped_prefix + path + " ---\n");
    CHECK(names_in(inside) == std::vector<std::wstring>{name});
}

// Bytes that do not decode name no file: nothing is created, nothing printed.
void undecodable_path_creates_nothing(const fs::path& folder) {
    fs::path inside = fresh_folder(folder, "undecodable");
    CapturedOutput output;
    for (const auto& c : utf16_cases) {
        if (c.utf16) continue;
        Tensor t({1}, "w");
        t.memory_tensor(inside.u8string() + "\\" + c.utf8 + ".bin");
        check_storage(t, nothing);
    }
    CHECK(output.take().empty());
    auto names = names_in(inside);
    if (!names.empty()) throw Failure("the folder holds" + shown(names));
}

// A device opens read-write under some names (as root under Wine, even COM1):
// its handle is not kept, so the record holds nothing at all.
void device_is_refused(const char* device) {
    CapturedOutput output;
    Tensor t({1}, "w");
    t.memory_tensor(device);
    check_storage(t, nothing);
    CHECK(output.take().empty());
}

// A named pipe opens as a file does, but no storage can live there: the record
// keeps nothing, and the pipe's client end is closed at once, which the server
// end sees as a broken pipe while the record still lives.
void named_pipe_is_refused() {
    std::string name = "\\\\.\\pipe\\marrowgale-core-" + std::to_string(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                     1, 4096, 4096, 0, nullptr);
    CHECK(server != INVALID_HANDLE_VALUE);
    struct Closer {
        HANDLE handle;
        ~Closer() { CloseHandle(handle); }
    } closer{server};
    CapturedOutput output;
    Tensor t({1}, "w");
    t.memory_tensor(name);
    check_storage(t, nothing);
    DWORD available = 0;
    bool client_open = PeekNamedPipe(server, nullptr, 0, nullptr, &available, nullptr);
    if (client_open) throw Failure("the pipe's client end is still open");
    CHECK(GetLastError() == ERROR_BROKEN_PIPE);
    CHECK(output.take().empty());
}

// Byte size 0 maps the whole file, and the length the record gives must be
// the one its view was made with (VirtualQuery's region), though the file
// grows meanwhile. The record holds its file without sharing, so only the
// record's own handle can lengthen it: a thread appends whole pages through
// the handle value that the last record held, which the next record's open
// takes again. A write while that value is closed fails and is not counted.
void whole_file_length_is_the_views(const fs::path& folder) {
    FileOfTheCase file(folder / "growing.bin");
    write_file(file.path(), std::string(4096, '\0'));
    std::atomic<HANDLE> target{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<int> appended{0};
    constexpr int most_pages = 16384;  // 64 MiB
    std::thread appender([&] {
        const std::string page(4096, '\0');
        while (!stop && appended < most_pages) {
            HANDLE handle = target;
            OVERLAPPED at_the_end{};
            at_the_end.Offset = at_the_end.OffsetHigh = 0xFFFFFFFF;
            DWORD written = 0;
            if (handle != nullptr && WriteFile(handle, page.data(), 4096, &written, &at_the_end) &&
                written == 4096) {
                ++appended;
            } else {
                std::this_thread::yield();
            }
        }
    });
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner() {
            stop = true;
            thread.join();
        }
    } joiner{stop, appender};
    CapturedOutput output;
    for (int round = 0; round < 3000 && appended < most_pages; ++round) {
        Tensor t({0}, "growing");
        t.memory_tensor(file.path().string());
        auto storage = t.storage();
        CHECK(storage.data != nullptr);
        MEMORY_BASIC_INFORMATION view{};
        CHECK(VirtualQuery(storage.data, &view, sizeof view) == sizeof view);
        if (storage.length > view.RegionSize) {
            throw Failure("the record gives " + std::to_string(storage.length) +
                          " bytes of a view of " + std::to_string(view.RegionSize) + " after " +
                          std::to_string(appended) + " pages appended");
        }
        target = storage.file_handle;
        output.take();
    }
    if (appended == 0) throw Failure("no page was appended: the row proves nothing");
}

// The run is under the ANSI code page that MARROWGALE_ANSI_CODE_PAGE names,
// when it names one (run.sh runs the test under several).
void ansi_code_page_is_the_one_asked_for() {
    const char* asked = std::getenv("MARROWGALE_ANSI_CODE_PAGE");
    if (asked == nullptr)
        throw Skipped("no code page asked for; this one is " + std::to_string(GetACP()));
    if (std::to_string(GetACP()) != asked) {
        throw Failure("the ANSI code page is " + std::to_string(GetACP()) + ", not " + asked);
    }
}
#endif

// --- driver ----------------------------------------------------------------

struct Test {
    std::string name;
    std::function<void()> run;
};

// Ends the run when one row outlives `limit`, naming it: a row that hangs (a
// lock never let go, a wait never woken) fails the run then, not at ctest's
// timeout, and the rows before it are still reported. The whole run takes
// about 2 s natively and under ThreadSanitizer; run.sh windows, its MSVC
// build and three runs under Wine, 33 s.
class Watchdog {
  public:
    Watchdog(std::chrono::seconds limit, fs::path folder)
        : limit_(limit), folder_(std::move(folder)), thread_([this] { watch(); }) {}
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    void starts(const std::string& row) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            row_ = row;
            ++rows_started_;
        }
        changed_.notify_all();
    }

  private:
    void watch() {
#ifndef _WIN32
        // The rows' signals are for the rows' threads.
        sigset_t all;
        sigfillset(&all);  // a macro on some systems: not ::-qualified
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
#endif
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            unsigned seen = rows_started_;
            if (!changed_.wait_for(lock, limit_,
                                   [&] { return stopping_ || rows_started_ != seen; }) &&
                seen != 0) {
                // To the error stream: a row may be collecting the output.
                std::cout.flush();
                std::cerr << "FAIL " << row_ << ": still running after " << limit_.count()
                          << " s: it hung" << std::endl;
                std::error_code ignored;
                fs::remove_all(folder_, ignored);
                std::_Exit(1);
            }
        }
    }

    const std::chrono::seconds limit_;
    const fs::path folder_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    unsigned rows_started_ = 0;
    std::string row_;
    std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace

// With an argument, runs only the rows whose name holds it (as ctest's
// --verbose prints them), for instance: core_test "fork: while".
int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);  // "\n", not CR LF, so CI reads the closing line
#endif
    fs::path folder =
        fs::temp_directory_path() / ("marrowgale-core-" + std::to_string(std::random_device{}()));
    fs::remove_all(folder);
    fs::create_directories(folder);

    std::vector<Test> tests;
    for (const auto& c : size_cases) {
        std::string name;
        for (auto extent : c.shape) name += (name.empty() ? "" : ", ") + std::to_string(extent);
        tests.push_back({"byte size of [" + name + "]",
                         [c] { CHECK(Tensor(c.shape, "w").byte_size == c.bytes); }});
    }
    for (std::size_t row = 0; row < std::size(storage_cases); ++row) {
        const StorageCase& c = storage_cases[row];
        tests.push_back({std::string("storage: ") + c.name, [&folder, row, &c] {
                             if (c.file_length > GiB && !has_room_for(folder, c.file_length)) {
                                 throw Skipped("needs more free disk space");
                             }
                             run_storage_case(folder, row, c);
                         }});
    }
    tests.push_back({"no sharing while held", [&folder] { no_sharing(folder); }});
    tests.push_back({"failed open maps nothing", [&folder] { failed_open_maps_nothing(folder); }});
    tests.push_back(
        {"mapping again releases first", [&folder] { mapping_again_releases_first(folder); }});
    tests.push_back({"embedded zero byte", [&folder] { embedded_zero_changes_nothing(folder); }});
    tests.push_back({"name report bytes", name_report_bytes});
    tests.push_back({"a failed stream stays failed", a_failed_stream_stays_failed});
#ifdef __linux__
    tests.push_back({"gate: calls wait behind one waiting to pass alone",
                     gate_turns_calls_back_while_one_waits_alone});
#endif
#ifndef _WIN32
    tests.push_back({"fork: the hold stays with the parent",
                     [&folder] { fork_leaves_the_hold_with_the_parent(folder); }});
    tests.push_back({"fork: release frees the file while a child lives",
                     [&folder] { release_frees_the_file_while_a_child_lives(folder); }});
    tests.push_back(
        {"fork: while another thread maps", [&folder] { fork_while_another_thread_maps(folder); }});
    tests.push_back({"no descriptor below 3", [&folder] { no_descriptor_below_three(folder); }});
    tests.push_back({"fork: a release right after fork frees the file",
                     [&folder] { release_right_after_fork_frees_the_file(folder); }});
    for (int closed : {0, 1, 2}) {
        tests.push_back({"closed descriptor " + std::to_string(closed) + " never holds the file",
                         [&folder, closed] {
                             closed_standard_descriptor_never_holds_the_file(folder, closed);
                         }});
    }
    for (rlim_t limit : {1, 2}) {
        for (int closed : {0, 1}) {
            tests.push_back(
                {"limit " + std::to_string(limit) + ", descriptor " + std::to_string(closed) +
                     " closed: no standard number for the file",
                 [&folder, limit, closed] {
                     tiny_limit_never_gives_the_file_a_standard_number(folder, limit, closed);
                 }});
        }
    }
    tests.push_back({"threads: separate files side by side while another forks",
                     [&folder] { threads_map_side_by_side_while_another_forks(folder); }});
    for (int closed : {0, 1, 2}) {
        tests.push_back({"threads: descriptor " + std::to_string(closed) +
                             " closed, no filler crosses between them",
                         [&folder, closed] { threads_never_cross_fillers(folder, closed); }});
    }
#ifdef O_PATH
    for (int standard : {0, 1, 2}) {
        tests.push_back(
            {"O_PATH at descriptor " + std::to_string(standard) + " is left alone",
             [&folder, standard] { o_path_standard_descriptor_is_left_alone(folder, standard); }});
    }
#endif
#endif
#ifdef __linux__
    tests.push_back(
        {"a failed unmap keeps its view", [&folder] { failed_unmap_keeps_the_view(folder); }});
    tests.push_back({"threads: a call blocked in the kernel holds up no other file's calls",
                     [&folder] { blocked_call_holds_up_no_other_file(folder); }});
    tests.push_back({"lengthening ends though signals arrive",
                     [&folder] { lengthening_ends_though_signals_arrive(folder); }});
    tests.push_back({"a sandbox's SIGSYS during the reservation is handled",
                     [&folder] { emulated_fallocate_is_handled(folder); }});
    tests.push_back({"no /dev/null for closed descriptor 0: the open is refused",
                     [&folder] { unopenable_dev_null_refuses_the_open(folder); }});
    tests.push_back({"a file that lands on descriptor 2 is refused, the number left as it is",
                     [&folder] { file_landing_on_a_standard_number_is_refused(folder); }});
    tests.push_back(
        {"a block of one page asks the filesystem nothing", one_page_blocks_ask_no_filesystem});
#endif

    // Paths: UTF-8 bytes, and on Windows the file they name.
    for (const auto& c : utf16_cases) {
        tests.push_back(
            {std::string("UTF-16 of a UTF-8 path: ") + c.name, [&c] { run_utf16_case(c); }});
    }
    tests.push_back({"UTF-16 of a UTF-8 path: the view's end cuts a sequence short",
                     view_end_cuts_a_sequence_short});
#ifdef _WIN32
    tests.push_back({"ANSI code page", ansi_code_page_is_the_one_asked_for});
    for (bool long_form : {false, true}) {
        for (const auto& c : named_file_cases) {
            tests.push_back({std::string("a ") + (long_form ? "\\\\?\\ " : "") +
                                 "path names the file: " + c.name,
                             [&folder, &c, long_form] {
                                 non_ascii_path_names_the_file(folder, c, long_form);
                             }});
        }
    }
    tests.push_back({"a path names the file: a lone surrogate",
                     [&folder] { lone_surrogate_names_the_file(folder); }});
    tests.push_back({"undecodable path bytes create nothing",
                     [&folder] { undecodable_path_creates_nothing(folder); }});
    for (const char* device : {"NUL", "COM1"}) {
        tests.push_back({std::string("a device is refused: ") + device,
                         [device] { device_is_refused(device); }});
    }
    tests.push_back({"a named pipe is refused, its handle closed", named_pipe_is_refused});
    tests.push_back({"size 0: the length is the view's while the file grows",
                     [&folder] { whole_file_length_is_the_views(folder); }});
#endif

    if (argc > 1) {
        const std::string part = argv[1];
        tests.erase(std::remove_if(tests.begin(), tests.end(),
                                   [&part](const Test& test) {
                                       return test.name.find(part) == std::string::npos;
                                   }),
                    tests.end());
        if (tests.empty()) {
            std::cerr << "no row's name holds \"" << part << "\"\n";
            fs::remove_all(folder);
            return 2;
        }
    }

    int passed = 0, failed = 0, skipped = 0;
    Watchdog watchdog(std::chrono::seconds(45), folder);
    for (const auto& test : tests) {
        watchdog.starts(test.name);
        try {
            test.run();
            ++passed;
            std::cout << "ok   " << test.name << "\n";
        } catch (const Skipped& reason) {
            ++skipped;
            std::cout << "skip " << test.name << ": " << reason.what() << "\n";
        } catch (const std::exception& error) {
            ++failed;
            std::cout << "FAIL " << test.name << ": " << error.what() << "\n";
        }
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    std::cout << platform_name << ": " << passed << " passed, " << failed << " failed, " << skipped
              << " skipped" << std::endl;
    return failed == 0 ? 0 : 1;
}
