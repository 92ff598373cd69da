// From a port edit's text to the device that gets opened. Properties: a text
// either names no port or a number from 1 to 255; a number's device is a
// plain name (no "/", not "." or "..") that maps back to the same number; a
// device name maps to a number only when that number's device is the very
// same name; and the path the open is asked for is that name directly inside
// the device directory.

#include <cerrno>
#include <string>

#include "FuzzCheck.h"
#include "port/PortLinux.h"
#include "port/SerialPort.h"
#include "port/SystemCallsLinux.h"

namespace {

std::string lastOpened;
int openCalls = 0;

// Records the path instead of opening anything: no input may touch a file.
int RecordOpen(const char* path, int) {
    lastOpened = path;
    ++openCalls;
    errno = ENOENT;
    return -1;
}

bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ravok::port;
    const std::string_view text = ravok::fuzz::AsText(data, size);

    const std::optional<unsigned> number = ParsePortNumber(text);
    if (number) {
        FUZZ_CHECK(*number >= kFirstPortNumber && *number <= kLastPortNumber,
                   "a port number is from 1 to 255");
        const std::optional<std::string> name = DeviceNameForNumber(*number);
        FUZZ_CHECK(name.has_value(), "every port number has a device");
        FUZZ_CHECK(IsPlainName(*name), "a device is a plain name");
        FUZZ_CHECK(NumberForDeviceName(*name) == number, "a device maps back to its number");
    }

    if (const std::optional<unsigned> back = NumberForDeviceName(text)) {
        FUZZ_CHECK(DeviceNameForNumber(*back) == std::string(text),
                   "a device name maps only to the number whose device it is");
    }

    if (size >= 4) {
        const unsigned any = unsigned{data[0]} | unsigned{data[1]} << 8 | unsigned{data[2]} << 16 |
                             unsigned{data[3]} << 24;
        const bool inRange = any >= kFirstPortNumber && any <= kLastPortNumber;
        FUZZ_CHECK(DeviceNameForNumber(any).has_value() == inRange,
                   "exactly the numbers 1 to 255 have a device");
    }

    SystemCalls calls = RealSystemCalls();
    calls.open = RecordOpen;
    ScopedSystemCalls scoped(calls);
    for (const char* directory : {"/dev", "/tmp/ravok-devices/"}) {
        PortEnvironment environment;
        environment.deviceDirectory = directory;
        openCalls = 0;
        const PortHandle handle = OpenPort(text, environment);
        FUZZ_CHECK(!handle.IsValid(), "nothing opens while opening is refused");
        FUZZ_CHECK(openCalls == (number ? 1 : 0), "only a port number is opened, once");
        if (!number) continue;
        std::string dir = directory;
        if (dir.back() != '/') dir += '/';
        FUZZ_CHECK(lastOpened.compare(0, dir.size(), dir) == 0,
                   "the path opened lies in the device directory");
        FUZZ_CHECK(lastOpened.substr(dir.size()) == *DeviceNameForNumber(*number),
                   "the path opened is the number's device, directly in the directory");
    }
    return 0;
}
