// line-check --pair: a rack of pairs over simulated lines, checked at once
// in one process; the report as text, JSON and JUnit XML; the pairs refused
// before anything opens; a stop signal that ends every pair.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/Cli.h"
#include "cli/Rack.h"
#include "port/SerialPort.h"
#include "support/ChildProcess.h"
#include "support/CliRun.h"
#include "support/LineSimulator.h"
#include "support/PseudoTerminal.h"

using namespace ravok;
using nlohmann::json;
using ravok::testing::LineFaults;
using ravok::testing::LinePace;
using ravok::testing::LineSimulator;
using ravok::testing::PseudoTerminal;
using ravok::testing::TempDir;
namespace fs = std::filesystem;

namespace {

using Result = ravok::testing::CliResult;
constexpr auto Cli = ravok::testing::RunCliWith;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

bool StartsWith(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0;
}

// Pairs of pseudo-terminals, each joined by a simulated line of its own
// (a loopback plug for one pseudo-terminal), with the faults given.
class Rack {
  public:
    struct Spec {
        bool loopback = false;
        LineFaults faults{};
        double rate = 0;  // unpaced
    };

    explicit Rack(const std::vector<Spec>& specs) {
        for (const Spec& spec : specs) {
            PseudoTerminal* a = ptys_.emplace_back(std::make_unique<PseudoTerminal>()).get();
            PseudoTerminal* b = a;
            if (!spec.loopback) b = ptys_.emplace_back(std::make_unique<PseudoTerminal>()).get();
            lines_.push_back(std::make_unique<LineSimulator>(*a, *b, LinePace{spec.rate, 10, 8},
                                                             spec.faults));
            names_.push_back(a->SlavePath() + ":" + b->SlavePath());
        }
    }

    const std::string& Name(std::size_t i) const { return names_[i]; }
    // Overrides how pair `i` is named on the command line.
    void Rename(std::size_t i, std::string name) { names_[i] = std::move(name); }
    std::uint64_t Taken(std::size_t i) const { return lines_[i]->Taken(); }
    std::size_t Size() const { return names_.size(); }
    // A paced line ran dry: the machine held the sender up, and the line
    // carried less than its rate.
    bool RanDry() const {
        return std::any_of(lines_.begin(), lines_.end(),
                           [](const auto& line) { return line->RanDry(); });
    }

    std::vector<std::string> Args(std::vector<std::string> rest) const {
        std::vector<std::string> args = {"line-check"};
        for (const std::string& name : names_) {
            args.push_back("--pair");
            args.push_back(name);
        }
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    }

  private:
    std::vector<std::unique_ptr<PseudoTerminal>> ptys_;
    std::vector<std::unique_ptr<LineSimulator>> lines_;
    std::vector<std::string> names_;
};

// The XML against the JUnit schema of the tests, where xmllint is
// installed (scripts/packages installs it).
void ExpectValidJUnit(const fs::path& file) {
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "xmllint is missing: install libxml2-utils to check the JUnit XML";
    }
    const std::string command = "xmllint --noout --schema '" RAVOK_JUNIT_XSD "' '" +
                                file.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string said;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
    EXPECT_EQ(::pclose(pipe), 0) << said << Slurp(file);
}

// The element `tag` of the testcase named `name` holds, or nothing.
std::optional<std::string> CaseHolds(const std::string& xml, const std::string& name,
                                     const std::string& tag) {
    const std::size_t start = xml.find("<testcase classname=\"line-check\" name=\"" + name + "\"");
    if (start == std::string::npos) return std::nullopt;
    const std::size_t end = xml.find("</testcase>", start);
    const std::string testcase = xml.substr(start, end - start);
    const std::size_t open = testcase.find("<" + tag);
    if (open == std::string::npos) return std::nullopt;
    return testcase.substr(open, testcase.find("</" + tag + ">", open) - open);
}

TEST(rack_test, SplitPairCutsWhereBothHalvesArePorts) {
    using Split = std::optional<std::pair<std::string, std::string>>;
    const std::string byPath = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0";
    const struct {
        std::string text;
        Split expected;
    } cases[] = {
        {"1:2", Split({"1", "2"})},
        {"3:3", Split({"3", "3"})},
        {"/dev/ttyUSB0:/dev/ttyUSB1", Split({"/dev/ttyUSB0", "/dev/ttyUSB1"})},
        {"7:./ttyS0", Split({"7", "./ttyS0"})},
        {byPath + ":2", Split({byPath, "2"})},
        {byPath + ":" + byPath, Split({byPath, byPath})},
        {"1", std::nullopt},
        {"1:", std::nullopt},
        {":2", std::nullopt},
        {"a:b", std::nullopt},
        {"1:2:3", std::nullopt},
        {"1:ttyS0", std::nullopt},
        // Both /a and /a:/b are paths: no telling which was meant.
        {"/a:/b:/c", std::nullopt},
        // A server's address holds colons, and a path may seem to go on
        // into it: the cut that leaves it whole is the one.
        {"/dev/pts/1:rfc2217://127.0.0.1:7000",
         Split({"/dev/pts/1", "rfc2217://127.0.0.1:7000"})},
        {"rfc2217://[::1]:7000:3", Split({"rfc2217://[::1]:7000", "3"})},
        {"rfc2217://a:1:rfc2217://b:2", Split({"rfc2217://a:1", "rfc2217://b:2"})},
        {"3:rfc2217://host", std::nullopt},
        {"3:rfc2217://host:99999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::SplitPair(c.text), c.expected) << c.text;
}

// Two pairs whose lines bring errors at once, beside two clean ones (one a
// loopback plug): every error line is whole and behind its own pair's
// name, each pair has its own verdict, and the total names the two.
TEST(rack_test, EachPairHasItsOwnErrorsVerdictAndSummary) {
    Rack rack({{},
               {.faults = {.flipEvery = 3}},
               {.loopback = true},
               {.faults = {.dropEvery = 251}}});
    const Result r =
        Cli(rack.Args({"--rate", "115200", "--chars", "3000", "--framing", "8N1"}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = Lines(r.out);
    std::size_t flips = 0;
    std::size_t drops = 0;
    std::vector<std::string> summaryLines;
    for (const std::string& line : lines) {
        if (StartsWith(line, "[" + rack.Name(1) + "] ")) {
            EXPECT_NE(line.find("Char "), std::string::npos) << line;
            EXPECT_NE(line.find(": expected 0x"), std::string::npos) << line;
            EXPECT_NE(line.find("(1 bit wrong)"), std::string::npos) << line;
            ++flips;
        } else if (StartsWith(line, "[" + rack.Name(3) + "] ")) {
            EXPECT_NE(line.find(" lost"), std::string::npos) << line;
            EXPECT_EQ(line.find("expected"), std::string::npos) << line;
            ++drops;
        } else if (StartsWith(line, "[")) {
            ADD_FAILURE() << "an error line of a clean pair, or cut: " << line;
        } else {
            summaryLines.push_back(line);
        }
    }
    EXPECT_EQ(flips, 1000u);
    EXPECT_EQ(drops, 11u);
    const std::string summaries = r.out.substr(r.out.find("\npair ") + 1);
    for (const auto& [pair, verdict] : {std::pair{0, "passed"}, std::pair{1, "FAILED"},
                                        std::pair{2, "passed"}, std::pair{3, "FAILED"}}) {
        const std::string heading = "pair " + rack.Name(pair) + ": " + verdict + "\n";
        EXPECT_EQ(Count(summaries, heading), 1u) << heading << r.out;
    }
    // Each summary as one check writes it, under its pair's heading.
    EXPECT_EQ(Count(summaries, "result             completed, intact\n"), 2u) << summaries;
    EXPECT_EQ(Count(summaries, "result             completed, NOT intact\n"), 2u) << summaries;
    EXPECT_LT(summaries.find("pair " + rack.Name(1)), summaries.find("corrupted          1000"));
    EXPECT_NE(summaries.find("lost               11\n"), std::string::npos) << summaries;
    EXPECT_EQ(lines.back(),
              "total: 2 of 4 pairs passed; failed: " + rack.Name(1) + ", " + rack.Name(3));
}

// A rack's soak: each pair's report lines come as one check writes them,
// whole and behind the pair's name, among the error lines of a faulty pair.
TEST(rack_test, ReportLinesComeForEveryPairBehindItsName) {
    Rack rack({{.rate = 115200}, {.faults = {.dropEvery = 2000}, .rate = 115200}});
    const Result r = Cli(rack.Args({"--rate", "115200", "--seconds", "2.2", "--report-every",
                                    "0.5", "--framing", "8N1"}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::size_t reports[2] = {0, 0};
    std::size_t drops = 0;
    for (const std::string& line : Lines(r.out)) {
        if (!StartsWith(line, "[")) continue;
        bool named = false;
        for (std::size_t i = 0; i < 2; ++i) {
            const std::string prefix = "[" + rack.Name(i) + "] ";
            if (!StartsWith(line, prefix)) continue;
            named = true;
            const std::string rest = line.substr(prefix.size());
            if (StartsWith(rest, "report ")) {
                ++reports[i];
                EXPECT_EQ(rest.find("report " + std::to_string(reports[i]) + " at "), 0u) << line;
                EXPECT_NE(rest.find("received "), std::string::npos) << line;
            } else {
                EXPECT_EQ(i, 1u) << "an error line of the clean pair: " << line;
                EXPECT_NE(rest.find(" lost"), std::string::npos) << line;
                ++drops;
            }
        }
        EXPECT_TRUE(named) << "a line of no pair, or two run together: " << line;
    }
    // Four are due in 2.2 s; a busy machine may start a pair late.
    for (const std::size_t count : reports) {
        EXPECT_GE(count, 3u) << r.out;
        EXPECT_LE(count, 4u) << r.out;
    }
    EXPECT_GT(drops, 0u) << r.out;
}

// One faulty pair: the JSON array holds one object a pair as one check
// writes it, and the JUnit report, valid by the schema, fails that pair
// alone with its summary. The faulty pair is named through links whose
// names XML must escape.
TEST(rack_test, JsonArrayAndJUnitReportOfARackWithOneFaultyPair) {
    TempDir temp;
    Rack rack({{}, {.faults = {.flips = {{200, 0x01}}, .drops = {1000}}}, {.loopback = true}});
    const std::string tricky = (temp.Path() / "a&b<\"c\">").string();
    const std::size_t colon = rack.Name(1).find(':');
    fs::create_symlink(rack.Name(1).substr(0, colon), tricky + "1");
    fs::create_symlink(rack.Name(1).substr(colon + 1), tricky + "2");
    rack.Rename(1, tricky + "1:" + tricky + "2");
    const fs::path report = temp.Path() / "report.xml";
    const Result r = Cli(rack.Args({"--rate", "115200", "--chars", "3000", "--format", "json",
                                    "--junit", report.string()}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    const json doc = json::parse(r.out);
    ASSERT_TRUE(doc.is_array()) << r.out;
    ASSERT_EQ(doc.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const json& pair = doc[i];
        EXPECT_EQ(pair["pair"], rack.Name(i));
        EXPECT_EQ(pair["passed"], i != 1) << pair.dump();
        EXPECT_EQ(pair["charsSent"], 3000);
        EXPECT_EQ(pair["stopReason"], "completed");
        EXPECT_EQ(pair["loopback"], i == 2);
    }
    EXPECT_EQ(doc[1]["portA"], tricky + "1");
    EXPECT_EQ(doc[1]["lostChars"], 1);
    EXPECT_EQ(doc[1]["bitErrors"], 1);
    ASSERT_EQ(doc[1]["errors"].size(), 2u);
    EXPECT_EQ(doc[1]["errors"][1], "Char 1000 lost");
    EXPECT_EQ(doc[0]["errors"].size(), 0u);

    const std::string xml = Slurp(report);
    ExpectValidJUnit(report);
    EXPECT_NE(xml.find("tests=\"3\" failures=\"1\" errors=\"0\""), std::string::npos) << xml;
    EXPECT_EQ(Count(xml, "<testcase "), 3u) << xml;
    EXPECT_EQ(Count(xml, "<failure "), 1u) << xml;
    const std::string escaped = (temp.Path() / "a&amp;b&lt;&quot;c&quot;&gt;").string();
    const std::optional<std::string> failure =
        CaseHolds(xml, escaped + "1:" + escaped + "2", "failure");
    ASSERT_TRUE(failure) << xml;
    EXPECT_NE(failure->find("message=\"completed, NOT intact\" type=\"notIntact\""),
              std::string::npos)
        << *failure;
    EXPECT_NE(failure->find("lost               1\n"), std::string::npos) << *failure;
    EXPECT_NE(CaseHolds(xml, escaped + "1:" + escaped + "2", "system-out")
                  .value_or("")
                  .find("Char 1000 lost"),
              std::string::npos)
        << xml;
    EXPECT_FALSE(CaseHolds(xml, rack.Name(0), "failure")) << xml;
    EXPECT_TRUE(CaseHolds(xml, rack.Name(2), "system-out")) << xml;
    // Only the report is left in its directory: no half-written file.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.Path()), fs::directory_iterator()), 3);
}

// What cannot run is refused before anything opens: nothing is sent to or
// set on a port, no report is written, and the message names the option.
TEST(rack_test, BadPairsAndReportsOpenNothing) {
    TempDir temp;
    PseudoTerminal a(/*holdSlave=*/true);
    PseudoTerminal b(/*holdSlave=*/true);
    PseudoTerminal c(/*holdSlave=*/true);
    const std::string dev = (temp.Path() / "dev").string();
    fs::create_directories(dev);
    fs::create_symlink(a.SlavePath(), dev + "/ttyS0");
    fs::create_symlink(b.SlavePath(), dev + "/ttyS1");
    fs::create_symlink(b.SlavePath(), temp.Path() / "alias");
    const std::string ab = a.SlavePath() + ":" + b.SlavePath();
    const std::string report = (temp.Path() / "report.xml").string();
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--pair", a.SlavePath()}, "is not A:B"},
        {{"--pair", "1:x"}, "is not A:B"},
        {{"--pair", "/a:/b:/c"}, "is not A:B"},
        {{"--pair", "0:1"}, "is not a port number"},
        // A port in two pairs, by its path, through a link, by its number.
        {{"--pair", ab, "--pair", b.SlavePath() + ":" + c.SlavePath()}, "both name"},
        {{"--pair", ab, "--pair", c.SlavePath() + ":" + (temp.Path() / "alias").string()},
         "both name"},
        {{"--pair", ab, "--pair", ab}, "both name"},
        {{"--device-dir", dev, "--pair", "1:1", "--pair", "2:1"}, "both name"},
        {{"--device-dir", dev, "--pair", "1:2", "--pair", c.SlavePath() + ":2"}, "both name"},
        // With the one-pair options, or the report without pairs.
        {{"--pair", ab, "--device", c.SlavePath()}, ""},
        {{"--pair", ab, "--to-device", c.SlavePath()}, ""},
        {{"--device", a.SlavePath(), "--junit", report}, "--junit"},
        // The report's place cannot be written.
        {{"--pair", ab, "--junit", (temp.Path() / "no" / "report.xml").string()},
         "--junit: '" + (temp.Path() / "no" / "report.xml").string() + "' cannot be written"},
        {{"--pair", ab, "--junit", temp.Path().string()}, "is a directory"},
        // The settings, as for one check.
        {{"--pair", ab, "--format", "csv"}, "--format"},
        {{"--pair", ab, "--seconds", "-1"}, "--seconds"},
        // A rack reports each pair at its end, and each pair runs on both ends.
        {{"--pair", ab, "--report-every", "1", "--format", "json"}, "--report-every"},
        {{"--pair", ab, "--format", "jsonl"}, "--format text"},
        {{"--pair", ab, "--send-only"}, ""},
        {{"--pair", ab, "--internal-loopback"}, ""},
    };
    for (const auto& test : cases) {
        std::vector<std::string> args = {"line-check"};
        args.insert(args.end(), test.args.begin(), test.args.end());
        args.insert(args.end(), {"--rate", "9600"});
        std::string shown;
        for (const std::string& arg : args) shown += " [" + arg + "]";
        const Result r = Cli(args);
        EXPECT_EQ(r.status, 2) << shown << r.out << r.err;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_TRUE(StartsWith(r.err, "ravok-cli: ")) << shown << r.err;
        EXPECT_EQ(Count(r.err, "\n"), 1u) << shown << r.err;
        EXPECT_NE(r.err.find(test.says), std::string::npos) << shown << r.err;
    }
    for (PseudoTerminal* pty : {&a, &b, &c}) {
        EXPECT_EQ(pty->Drain(std::chrono::milliseconds(50)), "");
        EXPECT_FALSE(pty->IsExclusive());
    }
    EXPECT_FALSE(fs::exists(report));
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.Path()), fs::directory_iterator()), 2)
        << "no report and no part of one";
}

// ---------------------------------------------------------------- the report's place

// What is at a path, its links not followed.
enum class Node { Missing, Regular, Link, CharDevice, Fifo, Directory };

Node NodeAt(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return Node::Missing;
    if (S_ISLNK(status.st_mode)) return Node::Link;
    if (S_ISREG(status.st_mode)) return Node::Regular;
    if (S_ISCHR(status.st_mode)) return Node::CharDevice;
    if (S_ISFIFO(status.st_mode)) return Node::Fifo;
    if (S_ISDIR(status.st_mode)) return Node::Directory;
    return Node::Missing;
}

// Reads a FIFO until its writer closes it, for a bounded time.
class FifoReader {
  public:
    explicit FifoReader(const std::string& path)
        : thread_([this, path] {
              const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
              if (fd < 0) return;
              const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
              bool writerCame = false;
              char buffer[4096];
              while (std::chrono::steady_clock::now() < until) {
                  pollfd in{fd, POLLIN, 0};
                  ::poll(&in, 1, 100);
                  const ssize_t n = ::read(fd, buffer, sizeof buffer);
                  if (n > 0) {
                      text_.append(buffer, static_cast<std::size_t>(n));
                      writerCame = true;
                  } else if (n == 0 && writerCame) {
                      break;  // the writer closed it
                  } else if (n == 0) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                  }
              }
              ::close(fd);
          }) {}
    std::string Text() {
        if (thread_.joinable()) thread_.join();
        return text_;
    }
    ~FifoReader() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::string text_;
    std::thread thread_;
};

// Where --junit points, and what must be there after the run.
struct ReportCase {
    const char* name;
    // Makes what is at the place in `folder`; the --junit argument. Empty
    // when this run cannot make it (then skipped, with a message).
    std::function<std::string(const fs::path& folder)> make;
    int status;
    Node after;  // the node at the place, its links not followed
    // The report reaches: the file (or, through the link, its target), the
    // FIFO's reader, the program's output; or nothing.
    enum class Report { File, Reader, Output, None } report;
    std::string says = "";  // on stderr
};

// The cases, with `devices` the folder that holds the character devices
// /dev/null and /dev/full (and /dev/stdout) to point at.
std::vector<ReportCase> ReportCases(const std::string& devices) {
    using R = ReportCase::Report;
    return {
        {"regular_file",
         [](const fs::path& f) {
             std::ofstream(f / "report.xml") << "an older report";
             return (f / "report.xml").string();
         },
         0, Node::Regular, R::File},
        {"new_path", [](const fs::path& f) { return (f / "new.xml").string(); }, 0, Node::Regular,
         R::File},
        {"link_to_a_file",
         [](const fs::path& f) {
             std::ofstream(f / "target.xml") << "an older report";
             fs::create_symlink("target.xml", f / "link.xml");
             return (f / "link.xml").string();
         },
         0, Node::Link, R::File},
        {"link_to_nothing_yet",
         [](const fs::path& f) {
             fs::create_symlink("later.xml", f / "dangling.xml");
             return (f / "dangling.xml").string();
         },
         0, Node::Link, R::File},
        {"character_device_null", [devices](const fs::path&) { return devices + "/null"; }, 0,
         Node::CharDevice, R::None},
        {"character_device_full", [devices](const fs::path&) { return devices + "/full"; }, 1,
         Node::CharDevice, R::None, "No space left on device"},
        {"own_output", [devices](const fs::path&) { return devices + "/stdout"; }, 0, Node::Link,
         R::Output},
        {"fifo",
         [](const fs::path& f) {
             ::mkfifo((f / "fifo").c_str(), 0666);
             return (f / "fifo").string();
         },
         0, Node::Fifo, R::Reader},
        {"directory",
         [](const fs::path& f) {
             fs::create_directory(f / "dir");
             return (f / "dir").string();
         },
         2, Node::Directory, R::None, "is a directory"},
        {"empty", [](const fs::path&) { return std::string(); }, 2, Node::Missing, R::None,
         "no file named"},
        {"unwritable_folder",
         [](const fs::path& f) { return (f / "readonly" / "report.xml").string(); }, 2,
         Node::Missing, R::None, "cannot be written"},
    };
}

// Runs every report case over a loopback line; `setup` runs in the child
// before ravok-cli (to take another user's rights), `prepare` makes the
// folder of each case ready for it.
void RunReportCases(const std::string& who, const std::string& devices,
                    const std::function<void()>& setup,
                    const std::function<void(const fs::path&)>& prepare,
                    std::optional<uid_t> owner = std::nullopt) {
    for (const ReportCase& c : ReportCases(devices)) {
        SCOPED_TRACE(who + ": " + c.name);
        TempDir temp;
        ::chmod(temp.Path().c_str(), 0777);
        prepare(temp.Path());
        const std::string place = c.make(temp.Path());
        // What the case made belongs to the user it runs as.
        if (owner) {
            for (const auto& entry : fs::recursive_directory_iterator(temp.Path())) {
                if (entry.path().filename() == "readonly") continue;
                EXPECT_EQ(::lchown(entry.path().c_str(), *owner, *owner), 0) << entry.path();
            }
        }
        Rack rack(std::vector<Rack::Spec>{{.loopback = true}});
        ::chmod(rack.Name(0).substr(0, rack.Name(0).find(':')).c_str(), 0666);
        std::optional<FifoReader> reader;
        if (c.report == ReportCase::Report::Reader) reader.emplace(place);
        ravok::testing::ChildProcess child(
            RAVOK_CLI_BINARY,
            rack.Args({"--rate", "115200", "--chars", "2000", "--junit", place}), setup);
        const ravok::testing::ChildResult r = child.Finish();
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        if (!place.empty()) {
            EXPECT_EQ(NodeAt(place), c.after) << place;
        }
        switch (c.report) {
            case ReportCase::Report::File:
                EXPECT_NE(Slurp(place).find("<testsuite "), std::string::npos) << Slurp(place);
                EXPECT_EQ(Slurp(place).find("an older report"), std::string::npos);
                break;
            case ReportCase::Report::Reader:
                EXPECT_NE(reader->Text().find("</testsuite>"), std::string::npos);
                break;
            case ReportCase::Report::Output:
                EXPECT_NE(r.out.find("total: 1 of 1 pair passed\n<?xml "), std::string::npos)
                    << r.out;
                break;
            case ReportCase::Report::None:
                break;
        }
        // Nothing else was made: no half-written report left behind.
        for (const auto& entry : fs::directory_iterator(temp.Path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
        }
    }
}

// The report file is safe to point anywhere: a regular file or a new one
// gets the report whole, a link keeps leading where it led, a device or a
// FIFO takes it in place, the program's own output follows what it wrote,
// and what cannot take it is refused before anything opens. As a normal
// user on the machine's own devices; as root, where a mistake would replace
// a device node for real, in a private mount namespace whose /dev is a
// tmpfs of its own, each node's type checked after.
TEST(rack_test, AReportFileNeverReplacesWhatItShouldNot) {
    const bool root = ::geteuid() == 0;
    // A normal user: this one, or nobody when run as root.
    const auto asUser = [root] {
        if (!root) return;
        ::setgroups(0, nullptr);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    };
    // A clone in a folder only root may enter (mktemp -d makes one) keeps
    // nobody from the program itself: that half then says so and is left out.
    const auto userCanRun = [&] {
        const pid_t child = ::fork();
        if (child == 0) {
            asUser();
            ::_exit(::access(RAVOK_CLI_BINARY, X_OK) == 0 ? 0 : 1);
        }
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    };
    if (userCanRun()) {
        RunReportCases(
            "a normal user", "/dev", asUser,
            [](const fs::path& folder) {
                fs::create_directory(folder / "readonly");
                ::chmod((folder / "readonly").c_str(), 0555);
            },
            root ? std::optional<uid_t>(65534) : std::nullopt);
    } else {
        std::cout << "[ SKIPPED  ] the normal user's half: it cannot run " << RAVOK_CLI_BINARY
                  << " (a folder on the way is closed to it)\n";
    }
    if (!root) {
        std::cout << "[ SKIPPED  ] the root half: not root\n";
        return;
    }
    // Root, in a thread of its own that leaves the machine's mounts: its
    // children (ravok-cli) are born in the namespace, and the rest of the
    // test process is not.
    std::string skipped;
    std::thread([&] {
        TempDir hold;
        const std::string pts = (hold.Path() / "pts").string();
        fs::create_directory(pts);
        if (::unshare(CLONE_NEWNS) != 0) {
            skipped = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        const auto mounted = [&](const char* what, int result) {
            if (result == 0) return true;
            skipped = std::string(what) + ": " + std::strerror(errno);
            return false;
        };
        if (!mounted("private mounts", ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) ||
            !mounted("bind /dev/pts", ::mount("/dev/pts", pts.c_str(), nullptr, MS_BIND, nullptr)) ||
            !mounted("tmpfs on /dev", ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755")) ||
            !(::mkdir("/dev/pts", 0755) == 0) ||
            !mounted("move /dev/pts", ::mount(pts.c_str(), "/dev/pts", nullptr, MS_MOVE, nullptr))) {
            return;
        }
        if (::mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0 ||
            ::mknod("/dev/full", S_IFCHR | 0666, makedev(1, 7)) != 0) {
            skipped = std::string("mknod: ") + std::strerror(errno);
            return;
        }
        for (const auto& [to, link] : {std::pair{"pts/ptmx", "/dev/ptmx"},
                                        std::pair{"/proc/self/fd", "/dev/fd"},
                                        std::pair{"/proc/self/fd/1", "/dev/stdout"},
                                        std::pair{"/proc/self/fd/2", "/dev/stderr"}}) {
            if (::symlink(to, link) != 0) {
                skipped = std::string("symlink: ") + std::strerror(errno);
                return;
            }
        }
        // Root may write into any folder whose mode alone forbids it: a
        // read-only mount does not let it.
        RunReportCases("root in a private mount namespace", "/dev", {}, [](const fs::path& folder) {
            fs::create_directory(folder / "readonly");
            ::mount("tmpfs", (folder / "readonly").c_str(), "tmpfs", MS_RDONLY, nullptr);
        });
        // The namespace's /dev still holds its nodes as they were made.
        struct stat full {};
        EXPECT_EQ(::lstat("/dev/full", &full), 0);
        EXPECT_TRUE(S_ISCHR(full.st_mode));
        EXPECT_EQ(full.st_rdev, makedev(1, 7));
    }).join();
    if (!skipped.empty()) {
        std::cout << "[ SKIPPED  ] the root half: no private mount namespace here (" << skipped
                  << ")\n";
    }
}

// Every way a rack ends tells one story: each pair's verdict in the text
// and in JSON, the JUnit file's failures and the way the run ended, and the
// exit status agree. Ctrl-C is how a person ends a check: a rack to run
// until stopped passes at it, one stopped before its time does not. The
// other stop signals (SIGTERM: a CI job cancelled) kill the run: no pair
// passes, and the exit status names the signal.
struct EndingCase {
    const char* name;
    std::vector<std::string> args;
    int signal;  // sent once every pair has checked a while; 0: none
    bool faultyPair;  // the second pair's line drops every 500th character
    int status;
    std::vector<bool> passed;  // by pair
    std::string ending;        // the JUnit file's "ending"
    std::string result;        // the first pair's result row
};

class EndingTest : public ::testing::TestWithParam<EndingCase> {};

TEST_P(EndingTest, TextJsonJUnitAndExitStatusTellOneStory) {
    const EndingCase& c = GetParam();
    // A machine too busy to run a sender in time lets its simulated line run
    // dry, slower than its pace, and the rate may fail: such a run is done
    // again, a few times at most.
    for (const bool asJson : {false, true}) {
        for (int attempt = 1;; ++attempt) {
            SCOPED_TRACE(asJson ? "json" : "text");
            SCOPED_TRACE(attempt);
            TempDir temp;
            Rack rack({{.rate = 115200},
                       {.faults = {.dropEvery = c.faultyPair ? 500u : 0u}, .rate = 115200},
                       {.loopback = true, .rate = 115200}});
            const fs::path report = temp.Path() / "report.xml";
            std::vector<std::string> args = c.args;
            // The endings are under test, not the rate: a run cut short after
            // half a second on a busy machine measures its line too roughly
            // to be judged by the default tolerance.
            args.insert(args.end(), {"--rate", "115200", "--framing", "8N1", "--rate-tolerance",
                                     "500000", "--junit", report.string()});
            if (asJson) args.insert(args.end(), {"--format", "json"});
            ravok::testing::ChildProcess child(RAVOK_CLI_BINARY, rack.Args(args));
            if (c.signal != 0) {
                ASSERT_TRUE(child.WaitUntilCatching(c.signal));
                const auto until =
                    std::chrono::steady_clock::now() + ravok::testing::kChildHangBound;
                const auto flowing = [&] {
                    for (std::size_t i = 0; i < rack.Size(); ++i) {
                        if (rack.Taken(i) < 2000) return false;
                    }
                    return true;
                };
                while (!flowing() && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                ASSERT_TRUE(flowing());
                ::kill(child.Pid(), c.signal);
            }
            const ravok::testing::ChildResult r = child.Finish();
            if (rack.RanDry() && r.status != c.status) {
                if (attempt < 5) continue;
                GTEST_SKIP() << "the machine never let the simulated lines keep their pace";
            }
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            if (c.signal != 0 && c.signal != SIGINT) {
                EXPECT_EQ(r.err, std::string("ravok-cli: stopped by ") +
                                     (c.signal == SIGTERM ? "SIGTERM" : "?") +
                                     "; the ports are closed and released\n");
            }
            const auto failed =
                static_cast<std::size_t>(std::count(c.passed.begin(), c.passed.end(), false));
            if (asJson) {
                const json doc = json::parse(r.out);
                ASSERT_EQ(doc.size(), rack.Size()) << r.out;
                for (std::size_t i = 0; i < rack.Size(); ++i) {
                    EXPECT_EQ(doc[i]["passed"], c.passed[i]) << doc[i].dump();
                    if (c.signal != 0) {
                        EXPECT_EQ(doc[i]["stopSignal"], c.signal == SIGINT ? "SIGINT" : "SIGTERM");
                    } else {
                        EXPECT_TRUE(doc[i]["stopSignal"].is_null());
                    }
                }
            } else {
                for (std::size_t i = 0; i < rack.Size(); ++i) {
                    const std::string heading =
                        "pair " + rack.Name(i) + ": " + (c.passed[i] ? "passed" : "FAILED") + "\n";
                    EXPECT_EQ(Count(r.out, heading), 1u) << heading << r.out;
                }
                const std::string first = r.out.substr(r.out.find("pair " + rack.Name(0) + ": "));
                EXPECT_NE(first.find("result             " + c.result + "\n"), std::string::npos)
                    << first;
                EXPECT_EQ(Lines(r.out).back().rfind(
                              "total: " + std::to_string(rack.Size() - failed) + " of 3", 0),
                          0u)
                    << r.out;
            }
            const std::string xml = Slurp(report);
            ExpectValidJUnit(report);
            EXPECT_NE(xml.find("tests=\"3\" failures=\"" + std::to_string(failed) + "\""),
                      std::string::npos)
                << xml;
            EXPECT_EQ(Count(xml, "<failure "), failed) << xml;
            EXPECT_NE(xml.find("<property name=\"ending\" value=\"" + c.ending + "\"/>"),
                      std::string::npos)
                << xml;
            for (std::size_t i = 0; i < rack.Size(); ++i) {
                EXPECT_EQ(CaseHolds(xml, rack.Name(i), "failure").has_value(), !c.passed[i]) << xml;
            }
            // The exit status says the same: 0 only when every pair passed.
            EXPECT_EQ(r.status == 0, failed == 0);
            break;
        }
    }
}

const std::vector<EndingCase> kEndings = {
    {"its_time",
     {"--seconds", "1"},
     0,
     false,
     0,
     {true, true, true},
     "completed",
     "completed, intact"},
    {"its_count",
     {"--chars", "5000"},
     0,
     false,
     0,
     {true, true, true},
     "completed",
     "completed, intact"},
    {"the_first_error",
     {"--seconds", "2", "--stop-on-error"},
     0,
     true,
     1,
     {true, false, true},
     "completed 2, firstError 1",
     "completed, intact"},
    {"ctrl_c_before_its_end",
     {"--seconds", "60"},
     SIGINT,
     false,
     1,
     {false, false, false},
     "stopped by SIGINT (Ctrl-C)",
     "stopped before its end, intact"},
    {"ctrl_c_run_until_stopped",
     {"--seconds", "0"},
     SIGINT,
     false,
     0,
     {true, true, true},
     "stopped by SIGINT (Ctrl-C)",
     "stopped, intact"},
    {"sigterm_before_its_end",
     {"--seconds", "60"},
     SIGTERM,
     false,
     128 + SIGTERM,
     {false, false, false},
     "stopped by SIGTERM",
     "stopped by SIGTERM, intact"},
    {"sigterm_run_until_stopped",
     {"--seconds", "0"},
     SIGTERM,
     false,
     128 + SIGTERM,
     {false, false, false},
     "stopped by SIGTERM",
     "stopped by SIGTERM, intact"},
};

INSTANTIATE_TEST_SUITE_P(Endings, EndingTest, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
