#pragma once

// Reading the kernel's sysfs tree, or a tree the user points the program at.
// Nothing in such a tree is trusted: attributes are read only when they are
// regular files, never through a link, without blocking and at most a page
// each, and every walk up the tree stays inside it and has a bound.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ravok::port::sysfs {

// How far up the tree a walk from a tty's device goes.
inline constexpr int kMaxLevels = 16;

// The first line of a small attribute file, without trailing white space
// and cut at 256 characters; empty when it cannot be read safely or when
// its first line does not end within a page (no attribute is longer).
std::string ReadAttribute(const std::filesystem::path& file);

// The text of a small regular file (a /proc listing), at most a page of it;
// none when it is no regular file or cannot be read.
std::optional<std::string> ReadSmallFile(const std::filesystem::path& file);

// A whole decimal or (with 0x) hexadecimal attribute that fits 32 bits, as
// the kernel writes them ("1843200", "0x10000").
std::optional<std::uint32_t> ReadNumber(const std::filesystem::path& file);

// A hexadecimal attribute without prefix that fits 16 bits, as USB
// descriptors' fields are written ("0600").
std::optional<std::uint16_t> ReadHex16(const std::filesystem::path& file);

// Whether `path` lies strictly below `root` (both canonical).
bool IsInside(const std::filesystem::path& path, const std::filesystem::path& root);

// The name a link of `directory` points at ("serial8250" for a driver link
// to .../drivers/serial8250); empty when there is no such link.
std::string LinkName(const std::filesystem::path& directory, const char* link);

// The driver that runs a tty's hardware, from the tty's device (canonical,
// inside `root`). On current kernels a UART's tty hangs below the serial
// core's own devices on the bus "serial-base"; the real driver is bound to
// the first device above them.
std::string DriverOf(std::filesystem::path device, const std::filesystem::path& root);

// The nearest directory from `device` up (inside `root`) that holds both
// attributes `a` and `b`, e.g. a USB device's idVendor and idProduct.
std::optional<std::filesystem::path> NearestWith(std::filesystem::path device,
                                                 const std::filesystem::path& root, const char* a,
                                                 const char* b);

// A device number as sysfs and /proc write it, "4:64"; none for anything else.
std::optional<dev_t> ParseDeviceNumber(const std::string& text);

}  // namespace ravok::port::sysfs
