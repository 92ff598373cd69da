// A port as the user names it, resolved once: which device a text names,
// what opening it keeps, and when two names are one device.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "portuse/PortTexts.h"
#include "portuse/Target.h"
#include "support/FakePorts.h"

using namespace ravok;
using ravok::portuse::Target;

namespace {

class TargetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ports.AddPort("ttyS0");  // COM1
        ports.AddPort("ttyS1");  // COM2
    }

    Target Port(const std::string& text) const { return Target::Port(text, ports.Environment()); }

    ravok::testing::FakePorts ports;
};

// Only plain port numbers name a device, and always the one of their
// number; nothing typed becomes part of a path.
TEST_F(TargetTest, APortTextNamesTheDeviceOfItsNumberOrNone) {
    const struct {
        const char* text;
        const char* device;  // in the device directory; nullptr: none
    } cases[] = {
        {"1", "ttyS0"},
        {"2", "ttyS1"},
        {"5", "ttyS4"},  // no such node: the open says so, not the name
        // Anything but a plain number from 1 to 255 names none.
        {"0", nullptr},
        {"256", nullptr},
        {"01", nullptr},
        {" 1", nullptr},
        {"+1", nullptr},
        {"", nullptr},
        {"COM1", nullptr},
        {"../ttyS0", nullptr},
        {"/dev/null", nullptr},
    };
    for (const auto& c : cases) {
        const Target target = Port(c.text);
        EXPECT_EQ(target.Text(), c.text);
        EXPECT_FALSE(target.IsDevicePath());
        const std::optional<std::string> expected =
            c.device ? std::optional(ports.DevicePath(c.device)) : std::nullopt;
        EXPECT_EQ(target.Device(), expected) << "'" << c.text << "'";
        EXPECT_EQ(target.DeviceOrText(), expected.value_or(c.text)) << "'" << c.text << "'";
    }

    const Target path = Target::Device("/some/where");
    EXPECT_TRUE(path.IsDevicePath());
    EXPECT_EQ(path.Text(), "/some/where");
    EXPECT_EQ(path.Device(), std::optional<std::string>("/some/where"));
}

// Opening a resolved target fails and succeeds as opening the text always
// did: the text kept as asked for, the device as resolved.
TEST_F(TargetTest, OpeningATargetKeepsTheTextAndOpensItsDevice) {
    const std::string com1 = ports.DevicePath("ttyS0");
    const struct {
        Target target;
        bool opens;
        port::OpenError error;
        std::string requested;
        std::string device;
        std::string reason;
    } cases[] = {
        {Port("1"), true, port::OpenError::None, "1", com1, ""},
        {Target::Device(com1), true, port::OpenError::None, com1, com1, ""},
        {Port("x"), false, port::OpenError::BadNumber, "x", "",
         "'x' is not a port number from 1 to 255"},
        {Port("5"), false, port::OpenError::NoSuchPort, "5", ports.DevicePath("ttyS4"), ""},
    };
    for (const auto& c : cases) {
        port::PortHandle handle = portuse::OpenTarget(c.target, ports.Environment());
        EXPECT_EQ(handle.IsValid(), c.opens) << c.requested;
        EXPECT_EQ(handle.Error(), c.error) << c.requested;
        EXPECT_EQ(handle.Requested(), c.requested);
        EXPECT_EQ(handle.Device(), c.device) << c.requested;
        if (!c.reason.empty()) {
            EXPECT_EQ(portuse::OpenFailureReason(handle), c.reason);
        }
        port::ClosePort(handle);
    }
}

// Two names of one device are a loopback plug, opened once; a name of no
// device is never the same as anything, not even the same text.
TEST_F(TargetTest, SameDeviceFollowsNamesToTheirDevice) {
    const std::string com1 = ports.DevicePath("ttyS0");
    const std::string slave = ports.Pty("ttyS0").SlavePath();  // what COM1's node links to
    const struct {
        const char* what;
        Target a;
        Target b;
        bool same;
    } cases[] = {
        {"one number twice", Port("1"), Port("1"), true},
        {"a number and its path", Port("1"), Target::Device(com1), true},
        {"a number and where its node leads", Port("1"), Target::Device(slave), true},
        {"two ports", Port("1"), Port("2"), false},
        {"a path and another port's number", Target::Device(com1), Port("2"), false},
        {"a missing port's number twice", Port("5"), Port("5"), true},
        {"no port twice", Port("x"), Port("x"), false},
        {"no port and a port", Port("0"), Port("1"), false},
        {"two paths to nothing", Target::Device("/nonexistent/a"), Target::Device("/nonexistent/b"),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(portuse::SameDevice(c.a, c.b), c.same) << c.what;
        EXPECT_EQ(portuse::SameDevice(c.b, c.a), c.same) << c.what << ", turned round";
    }
}

}  // namespace
