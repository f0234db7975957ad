/*
 * Lists the process's readable and writable mappings from /proc/self/maps, then reads their
 * resident pages through /proc/self/mem into a private 1 MiB scratch mapping and counts every
 * 16-byte pen frame found there. Each region is split into 1 GiB windows, mincore picks out runs
 * of resident pages, and the scan lambda reads each run in overlapping chunks. The scratch mapping
 * is left out of the search and wiped before it is unmapped, so frames copied into it are neither
 * counted nor left behind. The result keeps the count, the distinct sequence numbers and the
 * mapping name of each copy.
 */
#include "tests/tls/PlaintextScan.h"

#include "utility/cpp/Wipe.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace Tabrix::Testing {

namespace {

// A pen frame's whole length; its first four bytes hold this value big-endian.
constexpr std::size_t FrameLength = 16;
// Both the scratch buffer's size and the largest single read: 1 MiB.
constexpr std::size_t ChunkSize = 1U << 20;

// Compared byte by byte in code: a pattern kept as data could itself land in writable memory
// (a copy on the stack) and be found.
bool isPenFrame(const std::uint8_t* at) noexcept {
    // Bytes 0 to 3 must be the length 16 big-endian and bytes 4 and 5 the type 0x0104; the
    // remaining ten bytes may hold anything.
    return at[0] == 0 && at[1] == 0 && at[2] == 0 && at[3] == FrameLength && at[4] == 0x01 &&
           at[5] == 0x04;
}

struct Region {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    std::string name;
};

// Parses lines of the form "start-end perms offset device inode [name]": the range is two hex
// addresses, and the name is the rest of the line after the inode, empty for anonymous mappings.
std::vector<Region> writableRegions() {
    std::ifstream maps("/proc/self/maps");
    if (!maps) {
        throw std::runtime_error("cannot read /proc/self/maps");
    }
    std::vector<Region> regions;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range;
        std::string permissions;
        std::string offset;
        std::string device;
        std::string inode;
        std::string name;
        fields >> range >> permissions >> offset >> device >> inode;
        std::getline(fields >> std::ws, name);
        // Only mappings whose permissions begin with "rw" are kept; names starting with "[v", as
        // [vvar] and [vdso], are left out as well.
        if (permissions.size() < 2 || permissions[0] != 'r' || permissions[1] != 'w' ||
            name.starts_with("[v")) {
            continue;
        }
        const auto dash = range.find('-');
        regions.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                           std::stoull(range.substr(dash + 1), nullptr, 16),
                           name.empty() ? "anonymous" : name});
    }
    return regions;
}

// One private anonymous mapping used as the read buffer; being a mapping of its own, its address
// range can be told apart from the regions being searched.
class Scratch {
public:
    Scratch()
        : data_(::mmap(nullptr, ChunkSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                       0)) {
        if (data_ == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
    }
    ~Scratch() {
        // Wiped before being unmapped, since it holds copies of any frames just found.
        Tabrix::wipe(data_, ChunkSize);
        ::munmap(data_, ChunkSize);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    [[nodiscard]] std::uint8_t* data() const noexcept { return static_cast<std::uint8_t*>(data_); }
    [[nodiscard]] bool overlaps(const Region& region) const noexcept {
        const auto begin = reinterpret_cast<std::uintptr_t>(data_);
        // Half-open ranges overlap when each begins before the other ends; a region ending exactly
        // where the buffer starts does not count.
        return region.begin < begin + ChunkSize && begin < region.end;
    }

private:
    void* data_;
};

// Owns a read-only descriptor, closed on destruction; a failed open throws with the path.
class File {
public:
    explicit File(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) {
            throw std::runtime_error(std::string("cannot open ") + path);
        }
    }
    ~File() { ::close(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    [[nodiscard]] int fd() const noexcept { return fd_; }

private:
    int fd_;
};

} // namespace

// Counts copies per mapping name; std::map orders the names, so three copies of two distinct
// frames in [heap] and one in anonymous read "4 copies of 2 pen frames: 3 in [heap]; 1 in
// anonymous;".
std::string PlaintextFrames::describe() const {
    std::map<std::string, int> perRegion;
    for (const auto& name : whereFound) {
        ++perRegion[name];
    }
    std::ostringstream text;
    text << copies << " copies of " << sequences.size() << " pen frames:";
    for (const auto& [name, count] : perRegion) {
        text << ' ' << count << " in " << name << ';';
    }
    return text.str();
}

PlaintextFrames findPlaintextPenFrames() {
    // The mapping list is taken before the scratch buffer exists; the overlap check below keeps
    // the buffer out if it lands inside a listed range.
    const auto regions = writableRegions();
    const Scratch scratch;
    const File memory("/proc/self/mem");
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    PlaintextFrames found;

    // Reads [begin, end) of memory in chunks that overlap by a frame less one byte, so that no
    // frame is cut in two.
    const auto scan = [&](std::uintptr_t begin, std::uintptr_t end, const std::string& name) {
        // Each step is ChunkSize minus 15, so a chunk's last 15 bytes are read again at the start
        // of the next, and the inner loop only tests starts whose 16 bytes fit: every start
        // address is tested exactly once. From begin 0, the first read tests starts up to 1048560
        // and the second read begins at 1048561.
        for (std::uintptr_t at = begin; at + FrameLength <= end;
             at += ChunkSize - (FrameLength - 1)) {
            const std::size_t wanted = std::min<std::uintptr_t>(ChunkSize, end - at);
            const auto read = ::pread(memory.fd(), scratch.data(), wanted, static_cast<off_t>(at));
            // Through /proc/self/mem a page that has gone or cannot be read gives an error or a
            // short read instead of a fault; fewer than 16 bytes cannot hold a frame, so the rest
            // of the range is given up.
            if (read < static_cast<ssize_t>(FrameLength)) {
                return; // gone, or not readable after all
            }
            const std::uint8_t* bytes = scratch.data();
            for (std::size_t i = 0; i + FrameLength <= static_cast<std::size_t>(read); ++i) {
                if (isPenFrame(bytes + i)) {
                    ++found.copies;
                    found.sequences.insert(
                        static_cast<std::uint16_t>((bytes[i + 14] << 8) | bytes[i + 15]));
                    found.whereFound.push_back(name);
                }
            }
            // A read smaller than a full chunk has reached the range's end.
            if (wanted < ChunkSize) {
                return;
            }
        }
    };

    // Only pages in memory can hold a copy (there is no swap where the tests run): pages never
    // touched are skipped, which keeps the sanitizers' terabytes of reserved shadow unread.
    constexpr std::uintptr_t Window = std::uintptr_t{1} << 30;
    // One byte per page, filled by mincore; bit 0 set means the page is resident.
    std::vector<unsigned char> resident;
    for (const auto& region : regions) {
        // The scratch buffer holds copies of everything read, so a region sharing any address with
        // it is skipped whole.
        if (scratch.overlaps(region)) {
            continue;
        }
        // Windows of 1 GiB bound the mincore vector to 262144 bytes with 4 KiB pages, however
        // large the region.
        for (std::uintptr_t window = region.begin; window < region.end; window += Window) {
            const std::uintptr_t windowEnd = std::min(region.end, window + Window);
            resident.assign((windowEnd - window + page - 1) / page, 0);
            // When mincore cannot report on the window, the whole window is scanned, and the first
            // unreadable chunk ends that scan.
            if (::mincore(reinterpret_cast<void*>(window), windowEnd - window, resident.data()) !=
                0) {
                scan(window, windowEnd, region.name); // cannot tell: read it all
                continue;
            }
            // Walks runs of consecutive resident pages: first skips absent pages, last stops just
            // past the run, and each run is read with one scan call.
            std::size_t first = 0;
            while (first < resident.size()) {
                if ((resident[first] & 1U) == 0) {
                    ++first;
                    continue;
                }
                std::size_t last = first;
                while (last < resident.size() && (resident[last] & 1U) != 0) {
                    ++last;
                }
                // A frame may run on past the run's last page, into the next window.
                scan(window + first * page,
                     std::min(region.end, window + last * page + FrameLength - 1), region.name);
                first = last;
            }
        }
    }
    return found;
}

} // namespace Tabrix::Testing
