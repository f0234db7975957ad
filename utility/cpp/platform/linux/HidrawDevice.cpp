/*
 * Implements the HID face over a Linux hidraw node. Opening takes a non-blocking descriptor and an
 * flock, shared or exclusive, so an exclusive opener keeps other openers out. Reads wait with poll
 * on both the node and the StopEvent's eventfd. Feature reports go through the hidraw ioctls.
 * Attributes join the node's raw info with a release number found in sysfs. The report descriptor
 * is read by ioctl and kept by HostReportDescriptor, and its report-id rule decides whether a read
 * gets an id byte of 0 put in front.
 */
#include "utility/cpp/platform/linux/HidrawDevice.h"

#include "utility/cpp/ErrorTranslation.h"
#include "utility/cpp/Win32Error.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fstream>
#include <linux/hidraw.h>
#include <memory>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Tabrix::Platform::Linux {
namespace {

// The ioctl number carries the length in 14 bits.
constexpr std::size_t MaxFeatureLength = (1u << 14) - 1;

std::error_code lastError() {
    return Win32::errorFromErrno(errno);
}
std::error_code win32(std::uint32_t code) {
    return Win32::make_win32api_error(code);
}

// A request the hidraw node refuses because its device has gone comes back as ENODEV
// from ioctl and EIO from read (the node lives on until closed).
std::error_code deviceCallError() {
    // Only EIO is mapped to ERROR_DEVICE_NOT_CONNECTED here; every other errno, ENODEV included,
    // goes through the general errno translation.
    return errno == EIO ? win32(Win32::ERROR_DEVICE_NOT_CONNECTED_CODE) : lastError();
}

} // namespace

std::error_code openLockedDeviceFile(const fs::path& path, bool exclusive, unique_fd& out,
                                     Hints& hints) {
    // O_NONBLOCK makes a read with no data return EAGAIN instead of blocking; the waiting is done
    // by poll in pollRead.
    unique_fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        // errno is saved before hints.give runs, since that call may change errno.
        const int reason = errno;
        // The access hint is given only for permission failures, and Hints sends each kind once
        // per process.
        if (reason == EACCES || reason == EPERM) {
            hints.give(HintKind::noAccess, noAccessHint(path));
        }
        return Win32::errorFromErrno(reason);
    }
    int result = 0;
    do {
        // LOCK_NB makes a lock held by another opener fail at once instead of waiting; only an
        // EINTR is retried.
        result = ::flock(fd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // The unique_fd closes the node on return, and `out` is left as it was.
        return lastError(); // EWOULDBLOCK: the sharing violation
    }
    out = std::move(fd);
    return {};
}

HidReadResult pollRead(int fd, std::uint8_t* buffer, std::size_t capacity, const StopEvent& stop) {
    HidReadResult result;
    if (capacity == 0) {
        result.error = win32(Win32::ERROR_INVALID_USER_BUFFER_CODE);
        result.stage = IoStage::submit;
        return result;
    }
    // From here on, failures are the wait's or the read's: the read's completion.
    for (;;) {
        // The stop is listed first, so a set stop wins even when input is ready in the same wake.
        pollfd waits[2] = {{stop.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
        // A timeout of -1 waits with no limit; only the stop or the device ends the wait.
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.error = lastError();
            return result;
        }
        if ((waits[0].revents & POLLIN) != 0) {
            result.stopped = true;
            return result;
        }
        // A hang-up or error on the node is checked before its input, so a device that has gone
        // ends the read even when POLLIN is also reported.
        if ((waits[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            result.error = win32(Win32::ERROR_DEVICE_NOT_CONNECTED_CODE);
            return result;
        }
        // A wake that brings neither stop, error nor input goes back to waiting.
        if ((waits[1].revents & POLLIN) == 0) {
            continue;
        }
        const ssize_t count = ::read(fd, buffer, capacity);
        if (count > 0) {
            result.count = static_cast<std::size_t>(count);
            return result;
        }
        // A read of zero bytes from the node is taken as the device having gone.
        if (count == 0) {
            result.error = win32(Win32::ERROR_DEVICE_NOT_CONNECTED_CODE);
            return result;
        }
        // EAGAIN means nothing was there to read, for example when another reader took the input
        // first; it and EINTR go back to poll.
        if (errno != EAGAIN && errno != EINTR) {
            result.error = deviceCallError();
            return result;
        }
    }
}

HidrawDevice::HidrawDevice(unique_fd fd, fs::path sysRoot,
                           std::optional<HidReportDescriptor> descriptor)
    : fd_(std::move(fd)), sysRoot_(std::move(sysRoot)),
      descriptor_([this](std::vector<std::uint8_t>& bytes) { return readDescriptor(bytes); },
                  std::move(descriptor)) {}

std::error_code HidrawDevice::platformAttributes(HidAttributes& attributes) {
    hidraw_devinfo info{};
    if (::ioctl(fd_.get(), HIDIOCGRAWINFO, &info) < 0) {
        return lastError();
    }
    // The kernel's vendor and product fields are cast to the 16-bit ids.
    attributes.vendorId = static_cast<std::uint16_t>(info.vendor);
    attributes.productId = static_cast<std::uint16_t>(info.product);
    // 0 when sysfs gives no release number.
    attributes.versionNumber = releaseNumber();
    return {};
}

// hidraw does not report the release; sysfs has it on the USB device above the node.
std::uint16_t HidrawDevice::releaseNumber() const {
    struct stat status {};
    // Only a character device has a /sys/dev/char entry; anything else gets release 0.
    if (::fstat(fd_.get(), &status) != 0 || !S_ISCHR(status.st_mode)) {
        return 0;
    }
    // sysRoot_ is put in front of the sysfs path. For example, device 243:0 gives
    // sysRoot_/sys/dev/char/243:0, a link to the node's sysfs directory.
    const auto link =
        sysRoot_ / "sys" / "dev" / "char" /
        (std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev)));
    std::error_code error;
    // Follows the link, then walks up through the parent directories until it finds the first
    // readable bcdDevice. It stops at the root, where has_relative_path is false. A failed
    // canonical() yields 0.
    for (fs::path device = fs::canonical(link, error); !error && device.has_relative_path();
         device = device.parent_path()) {
        std::ifstream file(device / "bcdDevice");
        std::string text;
        if (file >> text) {
            unsigned value = 0;
            const auto [end, parsed] =
                std::from_chars(text.data(), text.data() + text.size(), value, 16);
            return parsed == std::errc() && value <= 0xFFFF ? static_cast<std::uint16_t>(value) : 0;
        }
    }
    return 0;
}

std::error_code HidrawDevice::readDescriptor(std::vector<std::uint8_t>& bytes) const {
    int size = 0;
    if (::ioctl(fd_.get(), HIDIOCGRDESCSIZE, &size) < 0) {
        return lastError();
    }
    auto raw = std::make_unique<hidraw_report_descriptor>();
    // A negative or oversized reported size is clamped into the struct's fixed array. The struct
    // is allocated on the heap because that array is large.
    raw->size = static_cast<std::uint32_t>(std::clamp(size, 0, HID_MAX_DESCRIPTOR_SIZE));
    if (::ioctl(fd_.get(), HIDIOCGRDESC, raw.get()) < 0) {
        return lastError();
    }
    bytes.assign(raw->value, raw->value + raw->size);
    return {};
}

std::error_code HidrawDevice::platformValueCaps(HidReportKind kind, std::vector<HidValueCap>& out) {
    return descriptor_.valueCaps(kind, out);
}

std::error_code HidrawDevice::platformGetFeature(std::uint8_t* buffer, std::size_t length,
                                                 std::size_t& received, const StopEvent*) {
    // The 14-bit length field of the request number cannot carry more, so a larger length is
    // refused before the ioctl.
    if (length > MaxFeatureLength) {
        return win32(Win32::ERROR_INVALID_PARAMETER_CODE);
    }
    // `buffer` starts with the report id; the ioctl returns how many bytes it filled, and the
    // caller treats fewer than `length` as a failure.
    const int count = ::ioctl(fd_.get(), HIDIOCGFEATURE(length), buffer);
    if (count < 0) {
        return deviceCallError();
    }
    received = static_cast<std::size_t>(count);
    return {};
}

std::error_code HidrawDevice::platformSetFeature(const std::uint8_t* buffer, std::size_t length,
                                                 std::size_t& sent, const StopEvent*) {
    if (length > MaxFeatureLength) {
        return win32(Win32::ERROR_INVALID_PARAMETER_CODE);
    }
    // The kernel takes the buffer as non-const but only reads it.
    const int count = ::ioctl(fd_.get(), HIDIOCSFEATURE(length), const_cast<std::uint8_t*>(buffer));
    if (count < 0) {
        return deviceCallError();
    }
    sent = static_cast<std::size_t>(count);
    return {};
}

HidReadResult HidrawDevice::platformRead(std::uint8_t* buffer, std::size_t capacity,
                                         const StopEvent& stop) {
    HidReadResult result;
    bool numbered = true;
    // A descriptor that cannot be read or parsed fails the read at submit, before any wait.
    result.error = descriptor_.usesReportIds(numbered);
    if (result.error) {
        result.stage = IoStage::submit;
        return result;
    }
    if (numbered) {
        return pollRead(fd_.get(), buffer, capacity, stop);
    }
    // Without numbered reports hidraw gives the bare payload; put the id byte 0 in front.
    if (capacity < 2) {
        result.error = win32(Win32::ERROR_INVALID_USER_BUFFER_CODE);
        result.stage = IoStage::submit;
        return result;
    }
    // For example, capacity 65 reads at most 64 payload bytes into buffer+1; a 64-byte report then
    // returns count 65 with id 0 in byte 0.
    result = pollRead(fd_.get(), buffer + 1, capacity - 1, stop);
    // A stopped or failed read leaves byte 0 and the count untouched.
    if (!result.error && !result.stopped) {
        buffer[0] = 0;
        ++result.count;
    }
    return result;
}

} // namespace Tabrix::Platform::Linux
