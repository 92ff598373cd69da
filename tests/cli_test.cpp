// ravok-cli: the subcommands run in-process through RunCli, a few runs of the
// real binary for exit status and stderr, and the target-rate search itself.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/Table.h"
#include "model/RateSearch.h"
#include "port/SerialPort.h"
#include "port/SystemCallsLinux.h"
#include "port/Termios2.h"
#include "support/ChildProcess.h"
#include "support/CliRun.h"
#include "support/FakeSysfs.h"
#include "support/LineSimulator.h"
#include "support/PseudoTerminal.h"
#include "support/SystemCallFaults.h"

using namespace ravok;
using nlohmann::json;

namespace {

using Result = ravok::testing::CliResult;
// Runs a whole command inside the test process, so that system calls and drivers swapped in by a
// test reach the code it checks. RunBinary, further down, is for what depends on a real process:
// descriptors, signals and the exit status.
constexpr auto Cli = ravok::testing::RunCliWith;

// An argument list as it reads in a failure message.
std::string Shown(const std::vector<std::string>& args) {
    // The brackets keep arguments apart when they hold spaces or tabs, as the row texts do.
    std::string shown;
    for (const std::string& arg : args) shown += " [" + arg + "]";
    return shown;
}

// Bad input: status 2, nothing on stdout, one "ravok-cli: " line on stderr.
void ExpectBadInput(const std::vector<std::string>& args) {
    const std::string shown = Shown(args);
    const Result r = Cli(args);
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    // This must be checked on its own: for an empty text find gives npos and size() - 1 wraps to
    // the same value, so the next check would pass.
    EXPECT_FALSE(r.err.empty()) << shown;
    // The first line end is also the last character, which proves that the message is exactly one
    // line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << shown << ": " << r.err;
    // rfind with position 0 looks at the start of the text alone, so this reads "starts with". The
    // same form is used throughout the tests below.
    EXPECT_EQ(r.err.rfind("ravok-cli: ", 0), 0u) << shown << ": " << r.err;
}

// The line ends are dropped, and a line end that closes the text adds no empty line after it. The
// counts below are therefore the number of printed lines, header included.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ---------------------------------------------------------------- the search

TEST(cli_test, TableSettingsFollowTheTableLoops) {
    // The first and last settings pin the ends of the loops in the order DLL, N, M, SCR: from 1,
    // 0, 0, 0 to 50, 7, 2, 11. The second one differs from the first in SCR alone, which fixes the
    // loop that runs fastest.
    const std::vector<DivisorSetting> settings = TableSettings();
    ASSERT_EQ(settings.size(), kTableRowCount);
    EXPECT_EQ(settings.front(), (DivisorSetting{1, 0, 0, 0}));
    EXPECT_EQ(settings[1], (DivisorSetting{1, 0, 0, 1}));  // SCR innermost
    EXPECT_EQ(settings.back(), (DivisorSetting{50, 7, 2, 11}));
}

// The target is given as a numerator and a denominator, and the bound as a fraction, so 0.01 is
// one percent. Three things are checked here: the size of the exact group, the order inside it,
// and the order of everything after it.
TEST(cli_test, FindSettingsRanksByErrorWithExactSigns) {
    const std::int64_t clock48[] = {kClock48};
    // 1 Mbaud is a divider of 48 from 48 MHz: every combination reaching it
    // comes first, with an error of exactly zero.
    const std::vector<RateMatch> matches = FindSettings({1'000'000, 1}, clock48, 0.01);
    ASSERT_FALSE(matches.empty());
    std::size_t exact = 0;
    while (exact < matches.size() && matches[exact].relativeError == 0) ++exact;
    // 46 is the number of settings whose divider is 48, for example prescaler 16 with DLL 3. The
    // find tests below meet the same number in their output.
    EXPECT_EQ(exact, 46u);
    for (std::size_t i = 0; i < exact; ++i) EXPECT_EQ(matches[i].divider, 48u);
    // Equal errors are ordered by code word. The comparison is strict, so two settings with the
    // same word would fail here.
    for (std::size_t i = 1; i < exact; ++i) EXPECT_LT(matches[i - 1].code, matches[i].code);
    // Ordering goes by the size of the error whatever its sign, so a rate slightly slow may stand
    // before one that is faster by more.
    for (std::size_t i = 1; i < matches.size(); ++i) {
        EXPECT_LE(std::fabs(matches[i - 1].relativeError), std::fabs(matches[i].relativeError));
    }
    for (const RateMatch& m : matches) EXPECT_LE(std::fabs(m.relativeError), 0.01);

    // Just above and just below the target: the sign follows the rate.
    const std::vector<RateMatch> above = FindSettings({999'999, 1}, clock48, 2e-6);
    // The bound of 2 ppm is just wide enough: 1000000 lies about 1 ppm above 999999, which gives a
    // positive error, and about 1 ppm below 1000001, which gives a negative one.
    ASSERT_FALSE(above.empty());
    EXPECT_GT(above.front().relativeError, 0);
    const std::vector<RateMatch> below = FindSettings({1'000'001, 1}, clock48, 2e-6);
    ASSERT_FALSE(below.empty());
    EXPECT_LT(below.front().relativeError, 0);
}

TEST(cli_test, FindSettingsBoundIsInclusiveAndClocksKeepTheirOrder) {
    // 14.7456 MHz / 15 = 983040, 16960 ppm below 1 Mbaud: exactly on the bound.
    const std::int64_t clock14[] = {kClock14};
    // The error is -16960 / 1000000, so 0.01696 is met exactly and the match must stay. The
    // slightly smaller 0.0169 below must drop it.
    const std::vector<RateMatch> onBound = FindSettings({1'000'000, 1}, clock14, 0.01696);
    ASSERT_FALSE(onBound.empty());
    EXPECT_EQ(onBound.front().divider, 15u);
    EXPECT_TRUE(FindSettings({1'000'000, 1}, clock14, 0.0169).empty());

    // 991520 lies halfway between 48M / 48 and 14.7456M / 15: equal errors
    // keep the order the clocks were given in.
    const std::int64_t both[] = {kClock48, kClock14};
    // Both 1000000 and 983040 lie 8480 away from 991520, an error of about 0.00855. The bound of
    // 0.0086 lets both in, and giving the clocks in both orders shows that the order given
    // decides, not the frequency.
    const std::int64_t reversed[] = {kClock14, kClock48};
    for (const std::span<const std::int64_t> clocks :
         {std::span<const std::int64_t>(both), std::span<const std::int64_t>(reversed)}) {
        const std::vector<RateMatch> tied = FindSettings({991'520, 1}, clocks, 0.0086);
        ASSERT_GE(tied.size(), 2u);
        EXPECT_EQ(tied.front().clock, clocks[0]);
        EXPECT_EQ(tied.back().clock, clocks[1]);
        // The matches of the first clock form one block before those of the second. Ordering ties
        // by code word across the clocks would mix the two and fail here.
        EXPECT_TRUE(std::is_partitioned(tied.begin(), tied.end(),
                                        [&](const RateMatch& m) { return m.clock == clocks[0]; }));
        // The errors are compared for equality, not nearness: unless the tie is exact, the order
        // of the clocks would not be what decides.
        EXPECT_EQ(std::fabs(tied.front().relativeError), std::fabs(tied.back().relativeError));
    }
    // A target with a fraction: 48M / 2048 is exactly 23437.5.
    const std::vector<RateMatch> half = FindSettings({46'875, 2}, both, 0);
    ASSERT_FALSE(half.empty());
    for (const RateMatch& m : half) EXPECT_EQ(m.divider, 2048u);
}

// ---------------------------------------------------------------- rates, rows

TEST(cli_test, RatesListsEveryRateTextAsTheWindowHoldsIt) {
    // Each text is padded on the left to eight characters, which makes text order and number order
    // agree. The first entry is 48 MHz / 4600, rounded from 10434.78, and the last is 48 MHz / 5.
    const Result r = Cli({"rates"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 853u);
    EXPECT_EQ(lines.front(), "   10435");
    EXPECT_EQ(lines.back(), " 9600000");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  842105"), lines.end());
}

// The five settings share the divider 19 * 3 = 57, and 48 MHz / 57 rounds to 842105. The baud
// column and the bit length belong to the 14.7456 MHz clock instead: 14745600 / 57 rounds to
// 258695, and one bit lasts 3865.560 ns. N and SCR rise together, so the prescaler stays 19.
const std::string k842105Rows =
    "/prescaler\tN\tM\tSCR\tD\tbaud \tbitlength\n"
    "  842105= /19\t3\t0\t0\t3\t258695\t  (3865.560ns)\n"
    "  842105= /19\t4\t0\t1\t3\t258695\t  (3865.560ns)\n"
    "  842105= /19\t5\t0\t2\t3\t258695\t  (3865.560ns)\n"
    "  842105= /19\t6\t0\t3\t3\t258695\t  (3865.560ns)\n"
    "  842105= /19\t7\t0\t4\t3\t258695\t  (3865.560ns)\n";

// Covers both ways to name a rate: as a number, which is turned into the padded text of the list,
// and as that text itself. The second loop has one failing value for each way.
TEST(cli_test, RowsFilterAsAClickOnARate) {
    // A number names the rate of the list; a rate text is used as it stands.
    for (const std::string rate : {"842105", "  842105"}) {
        const Result r = Cli({"rows", rate});
        EXPECT_EQ(r.status, 0) << rate;
        EXPECT_EQ(r.out, k842105Rows) << rate;
    }
    // One leading space too few, or a number that is no rate of the table:
    // the header row alone, as in the window; a failure, as a find that
    // matches nothing.
    for (const std::string rate : {" 842105", "833000"}) {
        const Result r = Cli({"rows", rate});
        EXPECT_EQ(r.status, 1) << rate;
        // The header goes to stdout even when no row follows, so a reader of the table finds its
        // titles in both cases. What tells the two apart is the status and the line on stderr.
        EXPECT_EQ(r.out, "/prescaler\tN\tM\tSCR\tD\tbaud \tbitlength\n") << rate;
        EXPECT_EQ(r.err, "ravok-cli: no row has the rate '" + rate + "'\n") << rate;
    }
}

// Without a rate there is no filter, so the row count is that of the whole table plus the header.
TEST(cli_test, RowsWithoutARateListTheWholeTable) {
    const Result r = Cli({"rows"});
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), kTableRowCount + 1);
    EXPECT_EQ(lines.front(), "/prescaler\tN\tM\tSCR\tD\tbaud \tbitlength");
    // The fastest rate comes last: 48 MHz / 5 is 9600000 and 14.7456 MHz / 5 is 2949120. Five
    // periods of the slower clock last 339.084 ns.
    EXPECT_EQ(lines.back(), " 9600000= /5\t0\t0\t11\t1\t2949120\t  (339.084ns)");
    // The exact half of the bit time rounds up.
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "  222222= /72\t2\t2\t0\t3\t68267\t  (14648.438ns)"),
        lines.end());
}

// The same rows in the formats for scripts. CSV splits the row text into columns with names of
// their own, and JSON gives the numbers beside the text as the window shows it.
TEST(cli_test, RowsAsCsvAndJson) {
    const Result csv = Cli({"rows", "842105", "--format", "csv"});
    EXPECT_EQ(csv.status, 0);
    const std::vector<std::string> lines = Lines(csv.out);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "rate_text,prescaler,N,M,SCR,DLL,rate14,bit_length_ns");
    // The rate text keeps its leading spaces, so it can be passed back to rows as it stands. DLL
    // is 3 here and comes after SCR; the bit length has lost its parentheses and unit.
    EXPECT_EQ(lines[2], "  842105,19,4,0,1,3,258695,3865.560");

    const Result r = Cli({"rows", "666667", "--format", "json"});
    EXPECT_EQ(r.status, 0);
    const json doc = json::parse(r.out);
    // The number given was 666667. The filter shows the padded text it was turned into, which is
    // what the rows were compared with.
    EXPECT_EQ(doc["filter"], "  666667");
    ASSERT_FALSE(doc["rows"].empty());
    const json& row = doc["rows"][0];
    EXPECT_EQ(row["rateText"], "  666667");
    EXPECT_EQ(row["row"], "  666667= /12\t0\t0\t4\t6\t204800\t  (4882.813ns)");
    // 12 * 6 = 72 periods of 14.7456 MHz last 4882.8125 ns. The row text rounds this to 4882.813,
    // while the number in JSON keeps the fourth decimal.
    EXPECT_DOUBLE_EQ(row["bitLengthNs"].get<double>(), 4882.8125);
    EXPECT_EQ(row["DLL"], 6);

    const json rates = json::parse(Cli({"rates", "--format", "json"}).out);
    // The count equals that of the plain list above, and each entry has the padded text for
    // matching and the plain number for calculating.
    ASSERT_EQ(rates["rates"].size(), 853u);
    EXPECT_EQ(rates["rates"][0]["text"], "   10435");
    EXPECT_EQ(rates["rates"][0]["rate"], 10435);
}

// ---------------------------------------------------------------- code

const std::string k71000304Text =
    "Attempting to set Baud 842105\n"
    "0x71000304=01110001000000000000001100000100\n"
    "0 111 0001 00000000 00000011 00000 100\n"
    "0 USR:111 SCR:0001 DLH:00000000 DLL:00000011 M:00000 N:100\n"
    "  842105=N=4\tM=0\tSCR=1\tDLL=3\t258695 --> 71000304\n"
    "field        bits\n"
    "USR [30:28]  0111\n"
    "SCR [27:24]  0001\n"
    "DLH [23:16]  00000000\n"
    "DLL [15:8]   00000011\n"
    "M [7:3]      00000\n"
    "N [2:0]      100\n";

// Four numbers are read in the order DLL, N, M, SCR. Both ways of naming the setting must print
// the same panel, so one expected text serves both.
TEST(cli_test, CodeFromRegistersOrFromARow) {
    // DLL 3, N 4, M 0 and SCR 1 give the word 0x71000304: 7 in the top field, SCR from bit 24, DLL
    // from bit 8, M from bit 3 and N in the lowest three bits.
    const Result registers = Cli({"code", "3", "4", "0", "1"});
    EXPECT_EQ(registers.status, 0);
    EXPECT_EQ(registers.out, k71000304Text);

    const Result row = Cli({"code", "--row", "  842105= /19\t4\t0\t1\t3\t258695\t  (3865.560ns)"});
    EXPECT_EQ(row.status, 0);
    EXPECT_EQ(row.out, k71000304Text);

    // The code panel truncates the rate, the caption rounds it.
    const Result r = Cli({"code", "1", "2", "2", "0", "--format", "json"});
    EXPECT_EQ(r.status, 0);
    const json doc = json::parse(r.out);
    // DLL 1 gives 0x100, and M 2 shifted by three plus N 2 gives 0x12. Together with the 7 at the
    // top that is 0x70000112.
    EXPECT_EQ(doc["code"], "0x70000112");
    // The divider is 72 and 48 MHz / 72 is 666666.67. The whole part is 666666, while the rounded
    // captions say 667 at the end; a change that shares one rounding between them would fail here.
    EXPECT_EQ(doc["truncatedRate"], 666666);
    EXPECT_EQ(doc["rateCaption"][0], "0.666667");
    EXPECT_EQ(doc["codePanel"][0], "Attempting to set Baud 666666");
    EXPECT_EQ(doc["windowCaption"], "  666667=N=2\tM=2\tSCR=0\tDLL=1\t204800 --> 70000112");
    EXPECT_EQ(doc["fields"]["M"], "00010");
}

// ---------------------------------------------------------------- find

TEST(cli_test, FindNearOneMegabaud) {
    // With --settings every setting has a line of its own, so the limit of 2 leaves the title line
    // and two settings.
    const Result exact = Cli({"find", "1M", "--limit", "2", "--settings"});
    EXPECT_EQ(exact.status, 0);
    const std::vector<std::string> lines = Lines(exact.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "clock         rate  DLL  N  M  SCR  prescaler  error ppm  error %  code        "
              "stop-bit drift");
    EXPECT_EQ(lines[1],
              "48M    1000000.000    3  0  0    0         16        0.0   0.0000  0x70000300  "
              "        0.0000");
    // The note that the list was cut goes to stderr. On stdout it would end up among the rows a
    // script reads.
    EXPECT_NE(exact.err.find("2 of 46"), std::string::npos) << exact.err;

    // From 14.7456 MHz the nearest is 983040 (DLL 1, prescaler 15), 1.696 %
    // slow: by the stop bit the sampling point is 0.161 bit late.
    const Result slow =
        Cli({"find", "1000k", "--clock", "14.7456M", "--max-error", "20000", "--format", "csv",
             "--settings"});
    EXPECT_EQ(slow.status, 0);
    const std::vector<std::string> csv = Lines(slow.out);
    ASSERT_GE(csv.size(), 2u);
    // 9.5 * -0.01696 is -0.1611: the drift is the error gathered over nine and a half bits, from
    // the start edge to the middle of the tenth. The CSV gives the clock in hertz, the text below
    // it as 14.7456M.
    EXPECT_EQ(csv[1], "14745600,983040.000,1,0,0,1,15,-16960.0,-1.6960,0x71000100,-0.1611");

    const Result text =
        Cli({"find", "1M", "--clock", "14.7456M", "--max-error", "20000", "--settings"});
    const std::vector<std::string> textLines = Lines(text.out);
    ASSERT_GE(textLines.size(), 2u);
    EXPECT_EQ(textLines[1],
              "14.7456M  983040.000    1  0  0    1         15   -16960.0  -1.6960  0x71000100  "
              "       -0.1611");
}

// By default each rate has one line, with how many settings give it, and
// the nearest rate from 14.7456 MHz stands beside those from 48 MHz: an
// exact match from either clock comes first.
TEST(cli_test, FindListsEachRateOnceNearestFirst) {
    // The titles are shared by all the cases, so each case lists just the rows it expects. The
    // third column counts the settings behind a rate; the DLL, N, M and SCR shown belong to one of
    // them.
    const char* const header =
        "clock,rate,settings,DLL,N,M,SCR,prescaler,error_ppm,error_percent,code,"
        "stop_bit_drift_bits\n";
    struct Case {
        std::vector<std::string> args;
        std::string csv;
    };
    // For 921600 the exact rate is 14745600 / 16. From 48 MHz the nearest is 48000000 / 52 =
    // 923076.923, an error of 1602.6 ppm. Its neighbours with dividers 51 and 53 are more than one
    // percent off, outside the default bound, so one line stands for that clock.
    const Case cases[] = {
        {{"find", "921600"},
         "14745600,921600.000,16,1,0,0,0,16,0.0,0.0000,0x70000100,0.0000\n"
         "48000000,923076.923,24,1,0,2,3,52,1602.6,0.1603,0x73000110,0.0152\n"},
        // --distinct was the way to ask for this: it still is.
        {{"find", "921600", "--distinct"},
         "14745600,921600.000,16,1,0,0,0,16,0.0,0.0000,0x70000100,0.0000\n"
         "48000000,923076.923,24,1,0,2,3,52,1602.6,0.1603,0x73000110,0.0152\n"},
        // Only the nearest rate from 14.7456 MHz, and only within the bound.
        {{"find", "1M", "--max-error", "20000", "--limit", "3"},
         "48000000,1000000.000,46,3,0,0,0,16,0.0,0.0000,0x70000300,0.0000\n"
         "14745600,983040.000,9,1,0,0,1,15,-16960.0,-1.6960,0x71000100,-0.1611\n"},
        {{"find", "1M", "--limit", "1"},
         "48000000,1000000.000,46,3,0,0,0,16,0.0,0.0000,0x70000300,0.0000\n"},
        {{"find", "1M", "--clock", "both", "--max-error", "20000"},
         "48000000,1000000.000,46,3,0,0,0,16,0.0,0.0000,0x70000300,0.0000\n"
         "14745600,983040.000,9,1,0,0,1,15,-16960.0,-1.6960,0x71000100,-0.1611\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The format is added here to keep the cases short.
        args.insert(args.end(), {"--format", "csv"});
        const Result r = Cli(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The target and the number of arguments together tell which case failed, since several
        // cases share a target.
        EXPECT_EQ(r.out, header + c.csv) << args[1] << " " << args.size();
    }
    // A rate's settings listed one by one, as many as its count says.
    const Result settings = Cli({"find", "921600", "--settings", "--limit", "0", "--format", "csv"});
    // One title line, then the 16 settings of the first rate and the 24 of the second, as the
    // settings column said above. A limit of 0 lifts the limit, without which the list could be
    // cut.
    EXPECT_EQ(Lines(settings.out).size(), 1u + 16u + 24u);
    // --settings asks for a line per setting and --distinct for a line per rate. The two
    // contradict each other, so giving both is bad input and not a matter of which comes last.
    EXPECT_EQ(Cli({"find", "921600", "--settings", "--distinct"}).status, 2);

    const Result r = Cli({"find", "1M", "--clock", "both", "--max-error", "20000", "--format", "csv"});
    // Both rates within the bound are shown, so there is no note about a cut list.
    EXPECT_EQ(r.err, "");
}

// Without --max-error the bound is 10000 ppm, which the loop checks on each result. With the limit
// lifted, the count in matches must equal the number of results listed.
TEST(cli_test, FindAsJson) {
    const Result r = Cli({"find", "1.5M", "--clock", "both", "--limit", "0", "--format", "json"});
    EXPECT_EQ(r.status, 0);
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["target"], 1500000.0);
    EXPECT_EQ(doc["clocks"], json::array({48000000, 14745600}));
    ASSERT_EQ(doc["results"].size(), doc["matches"].get<std::size_t>());
    double previous = 0;
    for (const json& m : doc["results"]) {
        const double error = std::fabs(m["errorPpm"].get<double>());
        EXPECT_LE(error, 10000.0);
        // previous carries the last error along, so the results must come with errors that stay
        // equal or grow.
        EXPECT_GE(error, previous);
        previous = error;
        // The drift follows from the error alone: 9.5 bit times times the error as a fraction. The
        // other tests of the drift rest on the same factor.
        EXPECT_DOUBLE_EQ(m["stopBitDriftBits"].get<double>(),
                         9.5 * m["errorPpm"].get<double>() / 1e6);
    }
    EXPECT_EQ(doc["results"][0]["rate"], 1500000.0);  // 48M / 32
    EXPECT_EQ(doc["results"][0]["divider"], 32);
}

// 3.3M lies between 48 MHz / 15 = 3200000 and 48 MHz / 14, about 3428571. Both are some percent
// away, so 100 ppm matches nothing and the nearer one, 3200000, is named.
TEST(cli_test, FindWithNothingInBoundNamesTheNearest) {
    const Result r = Cli({"find", "3.3M", "--max-error", "100"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Lines(r.out).size(), 1u);  // the column titles alone
    EXPECT_NE(r.err.find("3200000.000"), std::string::npos) << r.err;

    const json doc =
        json::parse(Cli({"find", "3.3M", "--max-error", "100", "--format", "json"}).out);
    // The document is complete even when nothing matched, so a script can parse stdout without
    // looking at the status first.
    EXPECT_TRUE(doc["results"].empty());
}

// Ten decimals put the target's denominator at 10^10: the range check must
// not overflow on it, and the target is as good as any other.
TEST(cli_test, FindTakesATargetWithManyDecimals) {
    const Result r = Cli({"find", "84210.5263157894", "--limit", "1", "--format", "csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Lines(r.out).size(), 2u) << r.out;
    // 48 MHz / 570 is 84210.526 when shown with three decimals, which is the rate the target was
    // taken from.
    EXPECT_NE(Lines(r.out)[1].find("84210.526"), std::string::npos) << r.out;

    // A second target with ten decimals, this time far below what the settings reach. The answer
    // must be that nothing lies near, with status 1; an overflow in the range check could turn it
    // into status 2.
    const Result far = Cli({"find", "3.9008200099"});
    EXPECT_EQ(far.status, 1);
    EXPECT_NE(far.err.find("no setting within"), std::string::npos) << far.err;
}

// ---------------------------------------------------------------- one table, three formats

// A column shows in the formats that name it. The user's decimal separator
// shows in text only: CSV and JSON are for scripts and always write ".".
TEST(cli_test, OneTableDescriptionServesEveryFormat) {
    // A row type of the test's own: the table writer is a template over the row, so it is shown
    // here without ports or rates of the real commands.
    struct Measured {
        std::string name;
        std::int64_t clock;
        Ratio rate;
        double errorPpm;
        std::string maker;
    };
    using cli::Align;
    using cli::Cell;
    // Each column gives the title, the alignment, its name in CSV, its name in JSON, and how to
    // make the cell. A missing name leaves the column out of that format: name is not in the CSV,
    // and error is not in the JSON.
    const std::vector<cli::Column<Measured>> columns = {
        {"name", Align::Left, std::nullopt, "name",
         [](const Measured& m) { return Cell::Text(m.name); }},
        {"clock", Align::Left, "clock", "clock",
         [](const Measured& m) {
             // The second argument is what the text format shows instead of the number. For the
             // other clock it gives no short form, and the text shows 14745600. CSV and JSON have
             // the full number for both.
             return Cell::Integer(m.clock, m.clock == kClock48 ? "48M" : "");
         }},
        {"rate", Align::Right, "rate", "rate",
         [](const Measured& m) { return Cell::Exact(m.rate, 3); }},
        {"error", Align::Right, "error", std::nullopt,
         [](const Measured& m) { return Cell::Signed(m.errorPpm, 1); }},
        {"maker", Align::Left, "maker", "maker",
         [](const Measured& m) { return Cell::TextOrUnknown(m.maker); }},
    };
    // The first rate is the fraction 3000000 / 2, which must come out as 1500000. The first maker
    // holds a comma and quotes, the two things that CSV has to quote; the second row has no maker.
    const std::vector<Measured> rows = {
        {"a", kClock48, {3'000'000, 2}, 1602.6, "Acme, \"Inc\""},
        {"bb", kClock14, {983'040, 1}, -16960, ""},
    };
    // Writes the same rows in the format given, with a comma as the decimal separator. The last
    // argument wraps the finished JSON records in the object that surrounds them, and plays no
    // part in the other two formats.
    const auto write = [&](cli::Format format) {
        std::ostringstream out;
        cli::WriteTable(out, format, ',', columns, rows, [](cli::Json records) {
            return cli::Json{{"rows", std::move(records)}};
        });
        return out.str();
    };

    // In text the error carries a plus sign and a comma, and the unknown maker is a dash. The
    // numbers are aligned on the right, the words on the left.
    EXPECT_EQ(write(cli::Format::Text),
              "name  clock            rate     error  maker\n"
              "a     48M       1500000,000   +1602,6  Acme, \"Inc\"\n"
              "bb    14745600   983040,000  -16960,0  -\n");
    // Here the separator is a point again and the plus sign is gone. The quotes inside the maker
    // are doubled and the whole field is quoted, while the unknown maker is an empty field.
    EXPECT_EQ(write(cli::Format::Csv),
              "clock,rate,error,maker\n"
              "48000000,1500000.000,1602.6,\"Acme, \"\"Inc\"\"\"\n"
              "14745600,983040.000,-16960.0,\n");
    // The unknown maker becomes null, so a script can tell it from a maker whose name is a dash.
    EXPECT_EQ(write(cli::Format::Json),
              R"({
  "rows": [
    {
      "name": "a",
      "clock": 48000000,
      "rate": 1500000.0,
      "maker": "Acme, \"Inc\""
    },
    {
      "name": "bb",
      "clock": 14745600,
      "rate": 983040.0,
      "maker": null
    }
  ]
}
)");
}

// ---------------------------------------------------------------- bad input

TEST(cli_test, BadInputIsOneLineOnStderrAndStatusTwo) {
    // A row's text is accepted by code --row, so the table's own header is a likely mistake and
    // must be refused as well.
    const std::string header = "/prescaler\tN\tM\tSCR\tD\tbaud \tbitlength";
    // The numbers stand just outside what is allowed where there is a limit: N 8, M 3, DLL 0 and
    // 256, SCR 16. The long ones do not fit 64 bits, to show that a number too large to hold is
    // refused and not wrapped into range. 1m is refused because the suffix for a million is the
    // capital M.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frob"},
        {"rates", "extra"},
        {"rates", "--format", "xml"},
        {"--device-dir"},
        {"rows", "abc"},
        {"rows", "842105x"},
        {"rows", "99999999999999999999999"},
        {"code", "3", "4", "0"},
        {"code", "3", "8", "0", "1"},  // N above 7
        {"code", "3", "4", "3", "1"},  // M above 2
        {"code", "0", "4", "0", "1"},  // DLL 0 gives no rate
        {"code", "256", "4", "0", "1"},
        {"code", "3", "4", "0", "16"},
        {"code", "x", "4", "0", "1"},
        {"code", "--row", header},  // the header row never parses
        {"code", "--row", "  842105= /19\t4\t0"},
        {"code", "--row", "  842105= /19\t4\t0\t1\t0"},  // DLL 0
        {"code", "--row", "x= /19\t4\t9\t1\t3"},
        {"code", "3", "4", "0", "1", "--row", "  842105= /19\t4\t0\t1\t3"},
        {"code", "3", "4", "0", "1", "--format", "csv"},
        {"find"},
        {"find", "abc"},
        {"find", "0"},
        {"find", "0.5"},
        {"find", "2000M"},
        {"find", "999999999999999M"},
        {"find", "1.00000000000000000000001"},
        {"find", "0.0000000000000000000000001"},
        {"find", "1M", "--max-error", "0.0000000000000000000000001"},
        {"find", "1.5.5M"},
        {"find", "1m"},
        {"find", "-1M"},
        {"find", "1M", "--clock", "12M"},
        {"find", "1M", "--max-error", "-1"},
        {"find", "1M", "--max-error", "1k"},
        {"find", "1M", "--limit", "x"},
        {"find", "1M", "--format", "yaml"},
    };
    for (const auto& args : cases) ExpectBadInput(args);
}

// A word no option takes (a format, framing or pattern) is one more value
// the command checks: help still shows, the parser's complaints and the
// global options come first, and the message names the option.
TEST(cli_test, ABadWordWaitsForHelpAndTheParser) {
    // The format is wrong, and yet asking for help succeeds: the word is checked when the command
    // runs, which is after help has been answered.
    const Result help = Cli({"rates", "--format", "xml", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: ravok-cli rates"), std::string::npos) << help.out;

    // From the second case on, each command line holds two mistakes, and the expected message
    // shows which of them is reported. A missing choice of port or value comes before a bad format
    // or framing, a global option before the command's own, and the framing before the pattern.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"rates", "--format", "xml"}, "ravok-cli: --format: 'xml' is not text, csv or json\n"},
        {{"send-test", "--format", "xml", "--rate", "9600"},
         "ravok-cli: Exactly 1 option from [--port,--device] is required (see --help)\n"},
        {{"line-check", "--device", "/dev/null", "--framing", "9Z1"},
         "ravok-cli: Exactly 1 option from [--rate,--code,--row] is required (see --help)\n"},
        {{"--device-dir", "/tmp/" + std::string(5000, 'd'), "rows", "--format", "yaml"},
         "ravok-cli: --device-dir: '/tmp/" + std::string(55, 'd') + "...' is longer than " +
             std::to_string(PATH_MAX - 1) + " bytes\n"},
        {{"line-check", "--device", "/dev/null", "--rate", "9600", "--pattern", "walking",
          "--framing", "9Z1"},
         "ravok-cli: --framing: '9Z1' is not data bits 5 to 8, parity N, O, E, M or S and stop "
         "bits 1 or 2 (8N1, 7E1, ...)\n"},
    };
    for (const auto& c : cases) {
        // The whole of stderr is compared, so a second message about the other mistake would fail
        // the test.
        const Result r = Cli(c.args);
        EXPECT_EQ(r.status, 2) << Shown(c.args);
        EXPECT_EQ(r.err, c.err) << Shown(c.args);
        EXPECT_EQ(r.out, "") << Shown(c.args);
    }
}

// Every text of the user's in a message is quoted by the one rule: cut at 60
// characters, control characters shown as '?'. A pasted page or an escape
// sequence must not become a page of stderr or a command to the terminal.
TEST(cli_test, UserTextsInMessagesAreCutAndMadeVisible) {
    // Far longer than the 60 bytes a message may show, and far too large for a number, so the
    // message has to be cut.
    const std::string digits(131000, '7');
    // The first sequence clears a terminal's screen and the second sets the window's title. Both
    // need the ESC or BEL character, which is what the quoting replaces.
    const std::string escape = "\x1b[2J\x1b]0;owned\x07";
    const std::string longPath = "/tmp/" + std::string(5000, 'd');
    // The cases take each kind of text a user can give through its own check: port, device,
    // directory, format, rate, row, register, target, clock, framing, pattern, seconds, and an
    // unexpected word. A new message that prints its text unquoted needs a case here.
    const struct {
        std::vector<std::string> args;
        int status;  // 2: bad input; 1: a rate no row has
    } cases[] = {
        {{"send-test", "--port", digits, "--rate", "9600"}, 2},
        {{"send-test", "--port", escape, "--rate", "9600"}, 2},
        {{"send-test", "--device", longPath, "--rate", "9600"}, 2},
        {{"--device-dir", longPath, "send-test", "--port", "1", "--rate", "9600"}, 2},
        {{"rates", "--format", digits}, 2},
        {{"rates", "--format", escape}, 2},
        {{"rows", "\x1b[31m1"}, 2},
        {{"rows", " " + digits}, 1},  // a rate text of no row
        {{"rows", digits + escape}, 2},
        {{"code", "--row", escape}, 2},
        {{"code", "--row", "  842105= /19\t" + std::string(131000, ' ') + "9\t0\t1\t3"}, 2},
        {{"code", "3", "4", "0", escape}, 2},
        {{"find", digits}, 2},
        {{"find", "1M", "--clock", escape + digits}, 2},
        {{"find", "1M", "--max-error", digits}, 2},
        {{"find", "1M", "--distinct=" + escape + digits}, 2},
        {{"rates", digits, escape}, 2},
        {{escape + digits}, 2},
        {{"line-check", "--from", digits, "--rate", "9600"}, 2},
        {{"line-check", "--from", "1", "--to", escape, "--rate", "9600"}, 2},
        {{"line-check", "--device", longPath, "--rate", "9600"}, 2},
        {{"line-check", "--device", "/dev/null", "--to-device", longPath, "--rate", "9600"}, 2},
        {{"line-check", "--device", "/dev/null", "--rate", "9600", "--framing", digits}, 2},
        {{"line-check", "--device", "/dev/null", "--rate", "9600", "--pattern", escape}, 2},
        {{"line-check", "--device", "/dev/null", "--rate", "9600", "--seconds",
          std::string(131000, '0') + "2000000"},
         2},
    };
    for (const auto& c : cases) {
        // The arguments are cut as well, or one failure would print 131000 characters.
        const std::string shown = Shown(c.args).substr(0, 80);
        const Result r = Cli(c.args);
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << shown << ": " << r.err.substr(0, 300);
        // Leaves room for 60 quoted bytes and the sentence around them. A message that quotes its
        // whole argument would be far above it.
        EXPECT_LE(r.err.size(), 300u) << shown << ": " << r.err.substr(0, 300);
        // The one control character allowed is the line end. The test for c >= 0 leaves out bytes
        // from 0x80 up, which are negative where char is signed and would otherwise count as below
        // 0x20.
        EXPECT_EQ(std::count_if(r.err.begin(), r.err.end(),
                                [](char c) { return (c >= 0 && c < 0x20) || c == 0x7F; }),
                  1)
            << shown << ": a control character besides the line's end in " << r.err;
    }
    // Shows the cut in full: 60 of the digits, then three dots inside the quotes.
    EXPECT_EQ(
        Cli({"send-test", "--port", digits, "--rate", "9600"}).err,
        "ravok-cli: --port: '" + std::string(60, '7') +
            "...' is not a port number (1 to 255) or rfc2217://HOST:PORT\n");
    // ESC alone becomes '?'. The rest of the sequence is ordinary text, stays readable, and does
    // nothing in a terminal without it.
    EXPECT_EQ(
        Cli({"rows", "\x1b[31m1"}).err,
        "ravok-cli: RATE: '?[31m1' is neither a rate (842105) nor a rate text ('  842105')\n");
    // Just the first unexpected argument is named and the others are counted, so the line stays
    // short however many there are.
    EXPECT_EQ(Cli({"rates", "a", "b", "c"}).err,
              "ravok-cli: 'a' was not expected (and 2 more arguments) (see --help)\n");
    // The escape text is 14 bytes long, so 46 of the digits fit before the cut at 60. The cut
    // counts the bytes given, and the replaced ones are among them.
    EXPECT_EQ(
        Cli({"line-check", "--device", "/dev/null", "--rate", "9600", "--pattern", escape + digits})
            .err,
        "ravok-cli: --pattern: '?[2J?]0;owned?" + std::string(46, '7') +
            "...' is not prbs, count or file:PATH\n");

    // A target written with a page of leading zeros is still a target; the
    // message that nothing lies near it quotes it by the same rule.
    const Result far = Cli({"find", std::string(131000, '0') + "3.3M", "--max-error", "100"});
    // Status 1 and not 2: the zeros do not change the value, so the target is read as 3.3M and the
    // search runs and finds nothing.
    EXPECT_EQ(far.status, 1);
    EXPECT_EQ(far.err.rfind("ravok-cli: no setting within '100' ppm of '" + std::string(60, '0') +
                                "...'; the nearest is ",
                            0),
              0u)
        << far.err.substr(0, 300);
}

// ---------------------------------------------------------------- the binary

// Runs the real executable with stdout and stderr in files; `setup` runs in
// the child just before it starts (see ChildProcess).
Result RunBinary(const std::vector<std::string>& args, const std::function<void()>& setup = {}) {
    // Finish waits for the program to end, so both texts are complete when they are returned. The
    // setup runs after the fork and can change descriptors or signals without touching the test's
    // own.
    ravok::testing::ChildProcess child(RAVOK_CLI_BINARY, args, setup);
    const ravok::testing::ChildResult done = child.Finish();
    return {done.status, done.out, done.err};
}

// The real executable with stdout in a file and stderr on `errFd`: started,
// not waited for.
pid_t StartBinary(const std::vector<std::string>& args, const std::string& outPath, int errFd) {
    // The strings are gathered first and their addresses taken after that: adding to the vector
    // later could move them and leave argv pointing at freed memory. The null pointer at the end
    // is what execv needs to find the end of the list.
    std::vector<std::string> all = {RAVOK_CLI_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The caller has to collect the child with ExitStatus, or it stays behind as a zombie.
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit leaves the child without running the test program's exit handlers or writing its
        // buffered output a second time. 127 is what a shell gives for a command it could not
        // start, and is none of the statuses the tests expect.
        if (out < 0 || dup2(out, 1) < 0 || dup2(errFd, 2) < 0) _exit(127);
        execv(argv[0], argv.data());
        // Reached only when execv failed, since it does not return otherwise.
        _exit(127);
    }
    return child;
}

// -1 stands for a child that was ended by a signal or could not be waited for. No exit status can
// be negative, so it cannot be taken for one.
int ExitStatus(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Reads the file as bytes, so carriage returns and control characters come through as written. A
// file that cannot be opened reads as empty.
std::string Slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The tests above call the command in-process; these few runs show that the program passes the
// same status and the same texts on to its caller.
TEST(cli_test, TheExecutableReportsThroughItsExitStatus) {
    const Result rows = RunBinary({"rows", "842105"});
    EXPECT_EQ(rows.status, 0);
    EXPECT_EQ(rows.out, k842105Rows);
    EXPECT_EQ(rows.err, "");

    // N has three bits, so 8 is the first value above its range. The message names the register,
    // the value and the range.
    const Result bad = RunBinary({"code", "3", "8", "0", "1"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "ravok-cli: N: '8' is out of range (0 to 7)\n");

    const Result unknown = RunBinary({"frob"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err, "ravok-cli: 'frob' is not a subcommand (see --help)\n");
    // An option nobody defined is an unknown option, before a subcommand or after.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--bogus"}, {"rates", "--bogus"}, {"send-test", "--bogus"}}) {
        // Status 2 with the same words in each place. The option must not be reported as a missing
        // port, although send-test is given none here.
        const Result bogus = RunBinary(args);
        EXPECT_EQ(bogus.status, 2) << Shown(args);
        EXPECT_EQ(bogus.err, "ravok-cli: unknown option '--bogus' (see --help)\n") << Shown(args);
    }

    // Nothing found is status 1, which a script can tell from the 2 of a mistake in the command
    // line.
    const Result none = RunBinary({"find", "3.3M", "--max-error", "100"});
    EXPECT_EQ(none.status, 1);

    // Each subcommand has a help text of its own, whose usage line names it. A new subcommand
    // belongs in this list.
    for (const std::string command :
         {"rates", "rows", "code", "find", "ports", "send-test", "line-check", "completion"}) {
        const Result help = RunBinary({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_NE(help.out.find("Usage: ravok-cli " + command), std::string::npos) << command;
    }
}

// Output that never arrives (a full disk, a reader that went away while
// SIGPIPE is ignored) is a failure: status 1 and one line on stderr, from
// every subcommand.
TEST(cli_test, OutputThatCannotBeWrittenIsAFailure) {
    // The ports command gets a sysfs with one UART and send-test a pseudo-terminal, so both have
    // something to print and would succeed or at least report on an ordinary stdout.
    ravok::testing::TempDir temp;
    const ravok::testing::FakeSysfs sysfs(temp.Path() / "sys");
    sysfs.AddTty("ttyS0", sysfs.PlatformDevice("serial8250"), "serial8250", "4");
    ravok::testing::PseudoTerminal pty;
    const std::vector<std::vector<std::string>> commands = {
        {"rates"},
        {"rows"},
        {"rows", "842105", "--format", "json"},
        {"code", "3", "4", "0", "1"},
        {"find", "1M", "--limit", "0", "--format", "csv"},
        {"--sysfs-root", (temp.Path() / "sys").string(), "ports"},
        {"send-test", "--device", pty.SlavePath(), "--rate", "9600"},
        {"rates", "--help"},
    };
    // Writes to /dev/full fail with "no space left", which acts as a full disk. 126 marks a setup
    // that failed, so it is not mistaken for the status 1 that the test expects.
    const auto toFull = [] {
        const int full = ::open("/dev/full", O_WRONLY);
        if (full < 0 || ::dup2(full, 1) < 0) ::_exit(126);
    };
    for (const auto& args : commands) {
        const Result r = RunBinary(args, toFull);
        EXPECT_EQ(r.status, 1) << Shown(args);
        // Every command must give the same single line, help included. A command that prints by a
        // path of its own and does not check the result would end with another status or message.
        EXPECT_EQ(r.err, "ravok-cli: writing the output failed: No space left on device\n")
            << Shown(args);
    }

    // The reading end is closed before the program starts, so the very first write finds no reader
    // and the outcome does not depend on timing.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // nobody reads
    // A signal that is ignored stays ignored across exec. The write then returns an error instead
    // of ending the program, and the program has to notice it.
    const Result gone = RunBinary({"rows"}, [&] {
        ::signal(SIGPIPE, SIG_IGN);  // as some services and shells start programs
        ::dup2(fds[1], 1);
    });
    ::close(fds[1]);
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "ravok-cli: writing the output failed: Broken pipe\n");
}

// ---------------------------------------------------------------- ports, send-test

namespace fs = std::filesystem;

using ravok::testing::PseudoTerminal;
using ravok::testing::TempDir;

// What send-test prints when the port opens and takes all ten bytes: the
// driver's answer, what the driver really set (on a pseudo-terminal, 8N1
// whatever was asked), and the count.
const std::string k8N1 = "Driver set 8N1, not 7E1.\n";
// Puts together the report for a test that wrote its ten bytes: the driver's answer, the verdict
// lines, the count. The verdict defaults to the framing line, since a pseudo-terminal adds it to
// nearly every report here.
std::string Answered(const std::string& driverAnswer, const std::string& verdict = k8N1) {
    return driverAnswer + "\n" + verdict + "Wrote 10 of 10 bytes\n";
}
// The number is the code word read as an integer: 0x71000304 is 1895826180. The rate to use
// instead is the one that the registers in the word stand for.
std::string TakenAsRate(const std::string& code, const std::string& number,
                        const std::string& rate) {
    return "The driver took " + code + " as a plain rate of " + number +
           " baud: it does not read code words. Use the rate " + rate + " instead.\n";
}

// A temporary device directory whose ttyUSB0 (port 65) is a pseudo-terminal,
// listed in a fake sysfs.
class CliSendTest : public ::testing::Test {
  protected:
    // Port 65 is ttyUSB0, so the link makes the port number lead to the pseudo-terminal. The sysfs
    // entry gives it an adapter, as the search for ports would find it.
    void SetUp() override {
        fs::create_directories(DeviceDir());
        fs::create_symlink(pty_.SlavePath(), DeviceDir() / "ttyUSB0");
        sysfs_.AddTty("ttyUSB0", sysfs_.UsbDevice("1-2", "0403", "6001") / "1-2:1.0" / "ttyUSB0",
                      "ftdi_sio");
    }
    fs::path DeviceDir() const { return temp_.Path() / "dev"; }
    // send-test on port `number` of the temporary directories.
    std::vector<std::string> OnPort(const std::string& number) const {
        // The two global options stand before the subcommand, and the port comes last, so further
        // options can be added at the end with With.
        return {"--device-dir", DeviceDir().string(),
                "--sysfs-root", sysfs_.Root().string(),
                "send-test",    "--port",
                number};
    }
    static std::vector<std::string> With(std::vector<std::string> args,
                                         const std::vector<std::string>& more) {
        // The list is taken by value, so the caller's own stays as it was.
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // The order of these members matters: sysfs_ builds its path from temp_, which has to be made
    // first, and members are made in the order they are declared.
    TempDir temp_;
    ravok::testing::FakeSysfs sysfs_{temp_.Path() / "sys"};
    PseudoTerminal pty_{/*holdSlave=*/true};
};

// A pseudo-terminal takes any rate and forces 8N1, so every test there runs
// but not as asked: status 1, and the lines say why.
TEST_F(CliSendTest, SendsTheTenBytesWithTheValueGiven) {
    const std::string row842105 = "  842105= /19\t4\t0\t1\t3\t258695\t  (3865.560ns)";
    // The cases name the port by path and by number, with options in different orders and the
    // global one last in one case. 0x70000303 and 0x71000304 are different settings of the same
    // divider 57, so both lead to the advice to use 842105. A code word is also read without its
    // 0x.
    const struct {
        std::vector<std::string> args;
        std::string answer;
        std::string verdict;
    } cases[] = {
        {{"send-test", "--device", pty_.SlavePath(), "--rate", "842105"},
         "Baud set to 842105 (000CD979)",
         k8N1},
        {{"send-test", "--rate", "833000", "--device", pty_.SlavePath()},
         "Baud set to 833000 (000CB5E8)",
         k8N1},
        {With(OnPort("65"), {"--code", "0x71000304"}), "Baud set to 1895826180 (71000304)",
         TakenAsRate("0x71000304", "1895826180", "842105") + k8N1},
        {{"send-test", "--port", "65", "--code", "70000303", "--device-dir", DeviceDir().string()},
         "Baud set to 1879048963 (70000303)",
         TakenAsRate("0x70000303", "1879048963", "842105") + k8N1},
        {With(OnPort("65"), {"--row", row842105}), "Baud set to 1895826180 (71000304)",
         TakenAsRate("0x71000304", "1895826180", "842105") + k8N1},
    };
    for (const auto& c : cases) {
        const std::string shown = Shown(c.args);
        const Result r = Cli(c.args);
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.out, Answered(c.answer, c.verdict)) << shown;
        EXPECT_EQ(r.err, "") << shown;
        // The pattern is ten times U, 0x55, whose bits alternate. It went out in full although the
        // verdict was a failure. Draining it here also keeps it out of the next case.
        EXPECT_EQ(pty_.Drain(), std::string(10, 'U')) << shown;
    }
}

// With a driver that does what a UART's does, send-test passes only when
// it set 7E1 and a rate a receiver at the rate asked for can read.
TEST_F(CliSendTest, PassesOnlyWhenTheDriverSetWhatWasAsked) {
    using ravok::testing::injection;
    // Makes a driver that changes what was written before it is read back. A rate of 0 keeps the
    // one asked for. To force 8N1, the whole character size mask is cleared before CS8 is set, as
    // the sizes are values of one field and not separate bits.
    const auto setting = [](std::uint32_t rate, bool keepFraming) {
        return [rate, keepFraming](const port::LineSettings& written) {
            port::LineSettings set = written;
            if (rate != 0) set.outputSpeed = set.inputSpeed = rate;
            if (!keepFraming) set.controlFlags = (set.controlFlags & ~(CSIZE | PARENB)) | CS8;
            return set;
        };
    };
    // The limit is half a bit of drift at the stop bit. 800000 is 5 percent slow, and 9.5 * 0.05
    // is 0.475, which passes; 790000 is 6.19 percent slow and reaches 0.588, which fails. 8N1
    // fails even at the exact rate, since the framing is judged on its own.
    const struct {
        const char* what;
        std::function<port::LineSettings(const port::LineSettings&)> driver;
        std::string value;
        int status;
        std::string out;
    } cases[] = {
        {"kept", setting(0, true), "842105", 0, Answered("Baud set to 842105 (000CD979)", "")},
        {"rounded a little", setting(842000, true), "842105", 0,
         Answered("Baud set to 842000 (000CD910)",
                  "Driver set 842000 baud, not 842105 baud: -124.7 ppm, stop-bit drift -0.0012 "
                  "bit.\n")},
        {"rounded, just within half a bit", setting(800000, true), "842105", 0,
         Answered("Baud set to 800000 (000C3500)",
                  "Driver set 800000 baud, not 842105 baud: -49999.7 ppm, stop-bit drift -0.4750 "
                  "bit.\n")},
        {"rounded past half a bit", setting(790000, true), "842105", 1,
         Answered("Baud set to 790000 (000C0DF0)",
                  "Driver set 790000 baud, not 842105 baud: -61874.7 ppm, stop-bit drift -0.5878 "
                  "bit. Past half a bit a receiver at the rate asked for reads the wrong bit.\n")},
        {"8N1", setting(0, false), "842105", 1, Answered("Baud set to 842105 (000CD979)")},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so the driver of one case does not carry over to the next or to
        // a later test.
        ravok::testing::InjectedCalls seam;
        injection.driver = c.driver;
        const Result r = Cli(With(OnPort("65"), {"--rate", c.value}));
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        // The verdict does not decide what is sent: the ten bytes go out in the failing cases too.
        EXPECT_EQ(pty_.Drain(), std::string(10, 'U')) << c.what;
    }
}

// The rate the hardware really makes, for a port the inventory describes
// as a 16550, an FTDI adapter or a CDC-ACM device: a pseudo-terminal stands
// in for each, listed under its own device number, with a driver that keeps
// 7E1 and the rate asked for, as theirs do.
TEST(cli_test, SendTestSaysWhatTheHardwareReallyMakes) {
    using Setup = std::function<fs::path(const ravok::testing::FakeSysfs&)>;
    // A UART clock of 1843200 divided by the 16 samples of a bit gives 115200 as the fastest rate,
    // and slower ones are whole fractions of it.
    const Setup uart = [](const ravok::testing::FakeSysfs& sysfs) {
        const fs::path node =
            sysfs.AddTty("ttyS0", sysfs.PlatformDevice("serial8250"), "serial8250", "4");
        sysfs.SerialCoreAttributes(node, 1843200);
        return node;
    };
    // The device release 0400 is what tells the chip's class, and with it the steps its divisor
    // can take. The expected report names that class.
    const Setup ftdi = [](const ravok::testing::FakeSysfs& sysfs) {
        const fs::path port =
            sysfs.UsbDevice("1-2", "0403", "6001", "", "", "0400") / "1-2:1.0" / "ttyUSB0";
        ravok::testing::WriteFile(port / "latency_timer", "16\n");
        return sysfs.AddTty("ttyUSB0", port, "ftdi_sio");
    };
    // No clock and no chip class are given for this device, so the real rate has to stay unknown.
    const Setup acm = [](const ravok::testing::FakeSysfs& sysfs) {
        return sysfs.AddTty("ttyACM0", sysfs.UsbDevice("1-3", "2e8a", "000a") / "1-3:1.0",
                            "cdc_acm");
    };
    // 115200 / 100000 is 1.152, and the nearest whole divisor is 1: the line runs 15.2 percent
    // fast, a drift of 9.5 * 0.152 = 1.444 bit. 9600 is 115200 / 12 exactly. For the adapter, 3
    // MHz / 842105 is 3.5625, which goes to 3.625 in steps of an eighth.
    const struct {
        const char* what;
        Setup setup;
        const char* port;
        const char* rate;
        int status;
        std::string out;
        std::optional<double> realRate;
        const char* source;
    } cases[] = {
        {"100000 on a 16550", uart, "1", "100000", 1,
         "Baud set to 100000 (000186A0)\n"
         "The UART runs at 115200 baud (uartclk 1843200, divisor 1), not 100000 baud: 152000.0 "
         "ppm, stop-bit drift 1.4440 bit. Too far off: past half a bit a receiver at the rate "
         "asked for reads the wrong bit.\n"
         "Wrote 10 of 10 bytes\n",
         115200.0, "serialCore"},
        {"9600 on a 16550", uart, "1", "9600", 0,
         "Baud set to 9600 (00002580)\nWrote 10 of 10 bytes\n", 9600.0, "serialCore"},
        {"842105 on an FT232BM", ftdi, "65", "842105", 0,
         "Baud set to 842105 (000CD979)\n"
         "The FTDI chip (BM/R class) runs at 827586.207 baud (3 MHz / 3.625), not 842105 baud: "
         "-17241.1 ppm, stop-bit drift -0.1638 bit.\n"
         "Wrote 10 of 10 bytes\n",
         24e6 / 29, "ftdi"},
        {"842105 on a CDC-ACM device", acm, "129", "842105", 0,
         "Baud set to 842105 (000CD979)\n"
         "The driver does not say what rate the hardware really makes: this verdict rests on the "
         "read-back.\n"
         "Wrote 10 of 10 bytes\n",
         std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        // The directories and the pseudo-terminal are made per case, so each run sees exactly one
        // port.
        TempDir temp;
        const ravok::testing::FakeSysfs sysfs(temp.Path() / "sys");
        PseudoTerminal pty;
        const fs::path node = c.setup(sysfs);
        struct stat status {};
        ASSERT_EQ(::stat(pty.SlavePath().c_str(), &status), 0);
        // The entry is given the device number of the pseudo-terminal behind the link. That
        // number, read from the node itself, is what connects the opened port to its description
        // in sysfs.
        sysfs.CharDevice(node, status.st_rdev);
        fs::create_directories(temp.Path() / "dev");
        fs::create_symlink(pty.SlavePath(), temp.Path() / "dev" / node.filename());
        const std::vector<std::string> args = {"--device-dir", (temp.Path() / "dev").string(),
                                               "--sysfs-root", sysfs.Root().string(),
                                               "send-test",    "--port",
                                               c.port,         "--rate",
                                               c.rate};
        ravok::testing::InjectedCalls seam;
        // The read-back agrees with what was asked in all of these cases. A verdict that differs
        // must therefore come from the hardware's own rate.
        ravok::testing::injection.driver = [](const port::LineSettings& written) {
            return written;
        };
        const Result text = Cli(args);
        EXPECT_EQ(text.status, c.status) << c.what;
        EXPECT_EQ(text.out, c.out) << c.what;
        EXPECT_EQ(pty.Drain(), std::string(10, 'U')) << c.what;

        // A second run, since the format is chosen per run. It sends the pattern again, which is
        // why the port is drained a second time.
        std::vector<std::string> jsonArgs = args;
        jsonArgs.insert(jsonArgs.end(), {"--format", "json"});
        const json doc = json::parse(Cli(jsonArgs).out);
        EXPECT_EQ(pty.Drain(), std::string(10, 'U')) << c.what;
        const json& configuration = doc["configurations"][0];
        if (c.realRate) {
            EXPECT_DOUBLE_EQ(configuration["realRate"].get<double>(), *c.realRate) << c.what;
            EXPECT_EQ(configuration["realRateSource"], c.source) << c.what;
            // The error compares the real rate with the one asked for. Taken from the read-back it
            // would be 0 in every case here.
            EXPECT_NEAR(configuration["errorPpm"].get<double>(),
                        (*c.realRate / std::stod(c.rate) - 1) * 1e6, 1e-6)
                << c.what;
        } else {
            // null says that the rate is not known, which a script must not confuse with a rate
            // that was found to be right.
            EXPECT_EQ(configuration["realRate"], nullptr) << c.what;
            EXPECT_EQ(configuration["realRateSource"], nullptr) << c.what;
        }
        // The verdict in the document and the exit status must agree.
        EXPECT_EQ(doc["passed"], c.status == 0) << c.what;
    }
}

// Goes through the document for a code word, for a plain rate, for a driver that refuses, and for
// a port that is not there. They differ in which values are null.
TEST_F(CliSendTest, JsonHoldsTheVerdict) {
    const Result code = Cli(With(OnPort("65"), {"--code", "0x71000304", "--format", "json"}));
    EXPECT_EQ(code.status, 1);
    EXPECT_EQ(code.err, "");
    const json doc = json::parse(code.out);
    EXPECT_EQ(doc["port"], "65");
    EXPECT_EQ(doc["device"], (DeviceDir() / "ttyUSB0").string());
    EXPECT_EQ(doc["openFailure"], nullptr);
    EXPECT_EQ(doc["written"], 10);
    EXPECT_EQ(doc["passed"], false);
    ASSERT_EQ(doc["configurations"].size(), 1u);
    // One value was tried, so there is one entry.
    const json& c = doc["configurations"][0];
    EXPECT_EQ(c["requested"], 0x71000304);
    EXPECT_EQ(c["readBack"], 0x71000304);
    // Without rounding: 48 MHz / 57 is 842105.263, not the 842105 of the rate texts.
    EXPECT_DOUBLE_EQ(c["registerRate"].get<double>(), 48e6 / 57);
    // The driver took the word as 1895826180 baud, so the error against the register rate runs to
    // about 2.25 thousand million ppm. At that size a tolerance of 1 ppm is very narrow.
    EXPECT_NEAR(c["errorPpm"].get<double>(), (1895826180 / (48e6 / 57) - 1) * 1e6, 1);
    EXPECT_DOUBLE_EQ(c["stopBitDrift"].get<double>(), 9.5 * c["errorPpm"].get<double>() / 1e6);
    EXPECT_EQ(c["framingAsked"], "7E1");
    EXPECT_EQ(c["framingSet"], "8N1");
    EXPECT_EQ(c["codeWordTakenAsRate"], true);
    EXPECT_EQ(pty_.Drain(), std::string(10, 'U'));

    const json plain = json::parse(
        Cli(With(OnPort("65"), {"--rate", "842105", "--format", "json"})).out)["configurations"][0];
    // A plain rate has no registers behind it, so there is no register rate to compare with. The
    // error is then measured against the rate itself and is 0, as the pseudo-terminal kept it.
    EXPECT_EQ(plain["registerRate"], nullptr);
    // A pseudo-terminal makes no rate at all.
    EXPECT_EQ(plain["realRate"], nullptr);
    EXPECT_EQ(plain["realRateSource"], nullptr);
    EXPECT_EQ(plain["errorPpm"], 0.0);
    EXPECT_EQ(plain["codeWordTakenAsRate"], false);
    EXPECT_EQ(pty_.Drain(), std::string(10, 'U'));

    // Refused: nothing read back. Not opened: nothing configured.
    json refused;
    {
        // The refusing driver is in force until the end of this block. The runs after it must meet
        // the ordinary one again.
        const ravok::testing::RefusingDriver refusing;
        refused =
            json::parse(Cli(With(OnPort("65"), {"--rate", "842105", "--format", "json"})).out);
    }
    // The refusal did not stop the pattern.
    EXPECT_EQ(pty_.Drain(), std::string(10, 'U'));
    ASSERT_EQ(refused["configurations"].size(), 1u);
    EXPECT_EQ(refused["configurations"][0]["accepted"], false);
    // Nothing was set, so there is nothing to read back. The entry itself stays, to say which
    // value was refused.
    EXPECT_EQ(refused["configurations"][0]["readBack"], nullptr);
    EXPECT_EQ(refused["configurations"][0]["framingSet"], nullptr);
    // Port 66 is ttyUSB1, which the fixture does not create.
    const Result missing = Cli(With(OnPort("66"), {"--rate", "842105", "--format", "json"}));
    EXPECT_EQ(missing.status, 1);
    const json notOpened = json::parse(missing.out);
    // An empty list, unlike the refused case: the port was not reached, so no value was tried.
    EXPECT_TRUE(notOpened["configurations"].empty());
    EXPECT_EQ(notOpened["openFailure"], (DeviceDir() / "ttyUSB1").string() +
                                            ": No such file or directory; ports found: COM65 (" +
                                            (DeviceDir() / "ttyUSB0").string() + ")");
}

TEST_F(CliSendTest, FailuresOfThePortAreStatusOne) {
    // A driver that refuses the value still takes the pattern: the test goes
    // on after a refusal, as in the window.
    {
        // Invalid argument is the error the driver gives. The report holds it in place of the
        // usual "Baud set" line, and the count of bytes still follows.
        const ravok::testing::RefusingDriver refusing;
        const Result refused = Cli({"send-test", "--device", pty_.SlavePath(), "--rate", "842105"});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, Answered("error configuring 842105 (000CD979): " + pty_.SlavePath() +
                                            ": Invalid argument",
                                        ""));
    }
    EXPECT_EQ(pty_.Drain(), std::string(10, 'U'));

    // A port that is not there names those that are. The failure goes to
    // stderr: a script that keeps stdout for the report gets nothing there.
    const Result missing = Cli(With(OnPort("66"), {"--rate", "842105"}));
    // The message names the port by its number and its path and then lists what was found, so the
    // user sees at once which number to use.
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "ravok-cli: failed to open COM66: " + (DeviceDir() / "ttyUSB1").string() +
                               ": No such file or directory; ports found: COM65 (" +
                               (DeviceDir() / "ttyUSB0").string() + ")\n");

    // JSON is the report; the failure is on stderr all the same, in either
    // command.
    const Result missingJson = Cli(With(OnPort("66"), {"--rate", "842105", "--format", "json"}));
    EXPECT_EQ(missingJson.status, 1);
    // The same words on stderr whether the report is text or JSON.
    EXPECT_EQ(missingJson.err, missing.err);
    EXPECT_EQ(json::parse(missingJson.out)["passed"], false);
    // line-check words the failure in its own way and puts the path in quotes, but it names the
    // missing node and the ports found in the same form.
    for (const char* format : {"json", "jsonl"}) {
        const Result check = Cli({"--device-dir", DeviceDir().string(), "--sysfs-root",
                                  sysfs_.Root().string(), "line-check", "--from", "66", "--rate",
                                  "9600", "--format", format});
        EXPECT_EQ(check.status, 1) << format;
        EXPECT_EQ(check.err, "ravok-cli: a port did not open: '" +
                                 (DeviceDir() / "ttyUSB1").string() +
                                 "': No such file or directory; ports found: COM65 (" +
                                 (DeviceDir() / "ttyUSB0").string() + ")\n")
            << format;
    }

    // Another program holds the port: it does not open, nothing is sent.
    port::PortHandle holder = port::OpenDevice(pty_.SlavePath());
    // Opening a device claims it for one user. The handle has to be open before the command runs,
    // or there would be nothing to refuse.
    ASSERT_TRUE(holder.IsValid());
    const Result busy = Cli(
        {"--device-dir", DeviceDir().string(), "send-test", "--port", "65", "--rate", "842105"});
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.out, "");
    EXPECT_EQ(busy.err.rfind("ravok-cli: failed to open COM65: ", 0), 0u) << busy.err;
    // Nothing is expected here, so a short wait will do. A longer one would slow the test without
    // telling more.
    EXPECT_EQ(pty_.Drain(std::chrono::milliseconds(50)), "");
    // Gives the port back, since the next run in this test opens it again.
    port::ClosePort(holder);

    // Every write was taken, but the close failed: the pattern may not have
    // gone out, so the test did not pass.
    port::SystemCalls calls = port::RealSystemCalls();
    // The descriptor is closed for real before the error is reported. Otherwise it would stay open
    // in the test process and keep hold of the port.
    calls.close = [](int fd) {
        ::close(fd);
        errno = EIO;
        return -1;
    };
    {
        // Puts the failing close in force until the end of the block. The drain after it runs with
        // the real calls.
        port::ScopedSystemCalls failingClose(calls);
        const Result closeFailed =
            Cli({"send-test", "--device", pty_.SlavePath(), "--rate", "842105"});
        EXPECT_EQ(closeFailed.status, 1);
        // The report is complete, with all ten bytes counted. The failure is found after that and
        // is told on stderr and in the status.
        EXPECT_EQ(closeFailed.out, Answered("Baud set to 842105 (000CD979)"));
        EXPECT_EQ(closeFailed.err,
                  "ravok-cli: close failed: " + pty_.SlavePath() + ": close: Input/output error\n");
    }
    EXPECT_EQ(pty_.Drain(), std::string(10, 'U'));
}

// A standard descriptor closed at the start must not become the port: the
// report would go down the line with the pattern.
TEST_F(CliSendTest, ClosedStandardDescriptorsNeverBecomeThePort) {
    // open gives the lowest free descriptor. With 1 closed at the start, the device could become
    // descriptor 1, and all that is printed would go to the port. The sets cover stdin and stderr
    // too, as several may be free at once.
    const std::vector<std::vector<int>> closedSets = {{1}, {0, 1}, {1, 2}, {0, 1, 2}};
    for (const auto& closed : closedSets) {
        std::string shown;
        for (const int fd : closed) shown += " " + std::to_string(fd);
        const Result r =
            RunBinary({"send-test", "--device", pty_.SlavePath(), "--rate", "9600"}, [&] {
                // Runs in the child, so the test keeps its own descriptors.
                for (const int fd : closed) ::close(fd);
            });
        // 1: the report was lost (and a pseudo-terminal keeps 8N1); what
        // matters most is that it went nowhere near the line.
        EXPECT_EQ(r.status, 1) << "closed:" << shown;
        // Exactly the pattern: a single character of the report on the line would make this
        // longer.
        EXPECT_EQ(pty_.Drain(), std::string(10, 'U')) << "closed:" << shown;
        // The sets are written in rising order, so the last entry tells whether stderr was closed.
        // Where it was, there is no place for the message to arrive.
        if (closed.back() != 2) {
            EXPECT_EQ(r.err, "ravok-cli: writing the output failed: standard output is closed\n")
                << "closed:" << shown;
        }
    }
    // Output lost to a closed standard output is a failure; a program that
    // had nothing to write there lost nothing.
    const auto closeOutput = [] { ::close(1); };
    const Result lost = RunBinary({"rates"}, closeOutput);
    EXPECT_EQ(lost.status, 1);
    EXPECT_EQ(lost.err, "ravok-cli: writing the output failed: standard output is closed\n");
    // With --quiet nothing is printed, so a closed stdout costs nothing and the run succeeds.
    const Result quiet = RunBinary({"--quiet", "rates"}, closeOutput);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

// Run as from a terminal window, in a session whose controlling terminal is
// a pseudo-terminal: /dev/tty and the terminal's own name are the user's
// terminal, not a port. The refusal shows there; the pattern never does.
TEST(cli_test, TheProgramsOwnTerminalIsNoPort) {
    // The terminal is named once through /dev/tty and once by its own path. The second is an
    // ordinary device name, so the program has to find out that it is the same terminal.
    for (const bool byItsName : {false, true}) {
        PseudoTerminal terminal;
        const std::string name = terminal.SlavePath();
        const std::string device = byItsName ? name : "/dev/tty";
        const Result r = RunBinary({"send-test", "--device", device, "--rate", "9600"}, [&] {
            ::setsid();
            // The first terminal a session leader opens becomes its own.
            const int tty = ::open(name.c_str(), O_RDWR);
            // stdout and stderr go to the terminal, so all that the program prints can be read
            // from the other end, along with whatever it would have sent.
            if (tty < 0 || ::dup2(tty, 1) < 0 || ::dup2(tty, 2) < 0) ::_exit(126);
        });
        EXPECT_EQ(r.status, 1) << device;
        const std::string seen = terminal.Drain();
        EXPECT_NE(seen.find("ravok-cli: failed to open " + device +
                            ": this program's own terminal, not a serial port"),
                  std::string::npos)
            << device << ": " << seen;
        // Ten times U would be the test pattern typed into the user's own terminal.
        EXPECT_EQ(seen.find("UUUUUUUUUU"), std::string::npos) << device << ": " << seen;
    }
}

// SIGINT, SIGTERM, SIGHUP and SIGQUIT while a test waits on a stopped line,
// or as soon as the program is there to catch them: the test ends at once,
// says what it did, gives the port back (lock and exclusive mode), and the
// program exits with 128 + the signal's number. A signal that comes before
// the port is opened leaves it alone; sent at once, it may come either
// side of the open.
TEST(cli_test, AStopSignalEndsTheTestAndReleasesThePort) {
    // The number is sent and expected in the status; the name is expected in the message.
    const struct {
        int signal;
        const char* name;
    } signals[] = {
        {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};
    for (const auto& s : signals) {
        for (const bool whileWriting : {false, true}) {
            const std::string shown =
                std::string(s.name) + (whileWriting ? " while writing" : " at once");
            PseudoTerminal pty;
            // Has to come before the program starts. With the output stopped, the bytes stay
            // unwritten and the program waits, so the signal meets a test under way.
            pty.StopOutput();
            ravok::testing::ChildProcess child(
                RAVOK_CLI_BINARY, {"send-test", "--device", pty.SlavePath(), "--rate", "9600"});
            // Before the program has installed its handler a signal would end it the default way,
            // with neither a message nor the status 128 + signal.
            ASSERT_TRUE(child.WaitUntilCatching(s.signal)) << shown;
            if (whileWriting) {
                // Waits until the program sleeps in poll, which shows that it is past the open and
                // waiting for the line.
                ASSERT_TRUE(child.WaitUntilPolling()) << shown;
            }
            ::kill(child.Pid(), s.signal);
            const ravok::testing::ChildResult r = child.Finish();

            EXPECT_EQ(r.status, 128 + s.signal) << shown << " (ended by signal " << r.signal << ")";
            // Sent at once, the signal can win or lose the race with the open, and both outcomes
            // are right. An empty report tells that the port was not opened. In the other case the
            // full report is demanded, as for a signal while writing.
            if (!whileWriting && r.out.empty()) {
                EXPECT_EQ(r.err, "ravok-cli: stopped by " + std::string(s.name) +
                                     " before the port was opened\n")
                    << shown;
            } else {
                EXPECT_EQ(r.out, "Baud set to 9600 (00002580)\n" + k8N1) << shown;
                EXPECT_EQ(r.err, "ravok-cli: wrote 0 of 10 bytes: " + pty.SlavePath() +
                                     ": write stopped\nravok-cli: stopped by " +
                                     std::string(s.name) + "; the port is closed and released\n")
                    << shown;
            }
            // Exclusive mode belongs to the terminal and not to the process, so it could outlive
            // the program if it were not taken back.
            EXPECT_FALSE(pty.IsExclusive()) << shown;
            // Opening it again proves more than the flag does, because a lock left behind would
            // refuse it as well.
            port::PortHandle again = port::OpenDevice(pty.SlavePath());
            EXPECT_TRUE(again.IsValid()) << shown;
            port::ClosePort(again);
        }
    }
}

TEST_F(CliSendTest, BadInputOpensAndConfiguresNothing) {
    // Remembered so that the end of the test can show that no setting was changed, not just that
    // nothing was sent.
    const speed_t before = pty_.OutputSpeed();
    const std::string header = "/prescaler\tN\tM\tSCR\tD\tbaud \tbitlength";
    const std::string device = pty_.SlavePath();
    // The limits are 1 to 255 for a port and 32 bits for a value: 4294967296 is one too many, and
    // 0x171000304 has a ninth digit. A port number must be written plainly, so " 65" and "065" are
    // refused although they would read as 65. csv is a format of other commands and not of this
    // one.
    const std::vector<std::vector<std::string>> cases = {
        {"send-test", "--device", device},  // no value
        {"send-test", "--rate", "842105"},  // no port
        {"send-test", "--port", "65", "--device", device, "--rate", "842105"},
        {"send-test", "--device", device, "--rate", "842105", "--code", "0x71000304"},
        {"send-test", "--device", device, "--rate", "abc"},
        {"send-test", "--device", device, "--rate", "0"},
        {"send-test", "--device", device, "--rate", "-842105"},
        {"send-test", "--device", device, "--rate", "4294967296"},
        {"send-test", "--device", device, "--code", "0xZZ"},
        {"send-test", "--device", device, "--code", "0x171000304"},
        {"send-test", "--device", device, "--code", "-1"},
        {"send-test", "--device", device, "--row", header},
        {"send-test", "--device", device, "--row", "  842105= /19\t4\t0\t1\t0"},  // DLL 0
        {"send-test", "--device", device, "--row", "  842105"},
        {"--device-dir", DeviceDir().string(), "send-test", "--port", "0", "--rate", "842105"},
        {"--device-dir", DeviceDir().string(), "send-test", "--port", "256", "--rate", "842105"},
        {"--device-dir", DeviceDir().string(), "send-test", "--port", " 65", "--rate", "842105"},
        {"--device-dir", DeviceDir().string(), "send-test", "--port", "065", "--rate", "842105"},
        {"--device-dir", DeviceDir().string(), "send-test", "--port", "x", "--rate", "842105"},
        {"send-test", "--device", device, "--rate", "842105", "--format", "csv"},
        {"send-test", "--device", device, "--rate", "842105", "--format", "xml"},
    };
    for (const auto& args : cases) ExpectBadInput(args);
    EXPECT_EQ(pty_.Drain(std::chrono::milliseconds(50)), "");
    // An open that configured the port before the input was checked would show here, even if no
    // byte had been sent.
    EXPECT_EQ(pty_.OutputSpeed(), before);
}

// ---------------------------------------------------------------- ports

// A fake sysfs with an on-board UART, an empty ttyS placeholder, two FTDI
// adapters and a CDC-ACM board without a manufacturer string.
void AddKnownPorts(const ravok::testing::FakeSysfs& sysfs) {
    // The last argument is the port type. ttyS1 below has type 0, a placeholder without a chip,
    // and must not be listed; the tests that use this expect four ports out of five entries.
    sysfs.AddTty("ttyS0", sysfs.PlatformDevice("serial8250"), "serial8250", "4");
    sysfs.AddTty("ttyS1", sysfs.PlatformDevice("serial8250.1"), "serial8250", "0");
    sysfs.AddTty(
        "ttyUSB0",
        sysfs.UsbDevice("1-2", "0403", "6001", "FTDI", "FT232R USB UART") / "1-2:1.0" / "ttyUSB0",
        "ftdi_sio");
    sysfs.AddTty(
        "ttyUSB1",
        sysfs.UsbDevice("1-4", "0403", "6015", "FTDI", "FT231X USB UART") / "1-4:1.0" / "ttyUSB1",
        "ftdi_sio");
    sysfs.AddTty("ttyACM0", sysfs.UsbDevice("1-3", "2e8a", "000a", "", "Pico") / "1-3:1.0",
                 "cdc_acm");
}

TEST(cli_test, PortsListsEveryPortFound) {
    TempDir temp;
    // Given a device directory too, the fake also creates the nodes there. A port without its node
    // would not be offered.
    const ravok::testing::FakeSysfs sysfs(temp.Path() / "sys", temp.Path() / "dev");
    AddKnownPorts(sysfs);
    const std::string dev = (temp.Path() / "dev").string();
    const std::vector<std::string> global = {"--device-dir", dev, "--sysfs-root",
                                             (temp.Path() / "sys").string()};
    // Puts the global options in front of each command, so that no run looks at the ports of the
    // machine the test runs on.
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), global.begin(), global.end());
        return Cli(args);
    };

    const Result csv = with({"ports", "--format", "csv"});
    EXPECT_EQ(csv.status, 0);
    // The numbers follow the kind of device: ttyS from 1, ttyUSB from 65, ttyACM from 129. A port
    // without USB data has empty fields, so the number of columns stays the same in each row.
    EXPECT_EQ(csv.out,
              "port,device,driver,usb_id,manufacturer,product,system_console\n"
              "1," +
                  dev +
                  "/ttyS0,serial8250,,,,false\n"
                  "65," +
                  dev +
                  "/ttyUSB0,ftdi_sio,0403:6001,FTDI,FT232R USB UART,false\n"
                  "66," +
                  dev +
                  "/ttyUSB1,ftdi_sio,0403:6015,FTDI,FT231X USB UART,false\n"
                  "129," +
                  dev + "/ttyACM0,cdc_acm,2e8a:000a,,Pico,false\n");

    const Result text = with({"ports"});
    EXPECT_EQ(text.status, 0);
    const std::vector<std::string> lines = Lines(text.out);
    // The title line and four ports.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("port  device", 0), 0u) << lines[0];
    // The number is aligned on the right. The space after ttyS0 makes sure that the name ends
    // there.
    EXPECT_EQ(lines[1].rfind("   1  " + dev + "/ttyS0 ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("  serial8250  -          -             -"), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("  ftdi_sio    0403:6001  FTDI          FT232R USB UART"),
              std::string::npos)
        << lines[2];
    EXPECT_NE(lines[4].find("  cdc_acm     2e8a:000a  -             Pico"), std::string::npos)
        << lines[4];

    const json doc = json::parse(with({"ports", "--format", "json"}).out);
    // Ports A and B are the first two of the list. Both are port numbers, not positions.
    EXPECT_EQ(doc["portA"], 1);
    EXPECT_EQ(doc["portB"], 65);
    ASSERT_EQ(doc["ports"].size(), 4u);
    EXPECT_EQ(doc["ports"][3]["port"], 129);
    EXPECT_EQ(doc["ports"][3]["device"], dev + "/ttyACM0");
    // The board gives no manufacturer, and JSON says null for it where the CSV field is empty and
    // the text shows a dash.
    EXPECT_EQ(doc["ports"][3]["manufacturer"], nullptr);
    EXPECT_EQ(doc["ports"][3]["product"], "Pico");
    EXPECT_EQ(doc["ports"][3]["systemConsole"], false);

    // The sysfs directory does not exist. That is still an answer and not a failure: status 0, an
    // empty list, and the reason on stderr.
    const Result none = Cli({"--sysfs-root", (temp.Path() / "empty").string(), "--device-dir", dev,
                             "ports", "--format", "json"});
    EXPECT_EQ(none.status, 0);
    EXPECT_TRUE(json::parse(none.out)["ports"].empty());
    EXPECT_NE(none.err, "");
}

// The system console (here named by class/tty/console/active) is listed
// with a note but never made port A or B, and a test on it is refused
// before anything is written.
TEST(cli_test, TheSystemConsoleIsListedButNeverTested) {
    TempDir temp;
    const ravok::testing::FakeSysfs sysfs(temp.Path() / "sys", temp.Path() / "dev");
    // Each port gets a pseudo-terminal of its own, so the test can tell which of the two something
    // was written to.
    PseudoTerminal console, other;
    for (const auto& [name, pty] : {std::pair{"ttyS0", &console}, {"ttyS1", &other}}) {
        sysfs.AddTty(name, sysfs.PlatformDevice(std::string("serial-") + name), "serial8250", "4");
        // The node made by the fake is replaced by a link to the pseudo-terminal under the same
        // name.
        fs::remove(temp.Path() / "dev" / name);
        fs::create_symlink(pty->SlavePath(), temp.Path() / "dev" / name);
    }
    // The system may name several consoles. ttyS0 is the one that is also a port, and ttyS1 is not
    // among them.
    sysfs.ActiveConsoles("tty0 ttyS0");
    const std::string dev = (temp.Path() / "dev").string();
    const std::vector<std::string> global = {"--device-dir", dev, "--sysfs-root",
                                             (temp.Path() / "sys").string()};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), global.begin(), global.end());
        return Cli(args);
    };

    const std::vector<std::string> lines = Lines(with({"ports"}).out);
    ASSERT_EQ(lines.size(), 3u);
    // The note column is present here because there is something to note.
    EXPECT_NE(lines[0].find("  note"), std::string::npos) << lines[0];
    // The last 16 characters are two spaces and the 14 of "system console".
    EXPECT_EQ(lines[1].substr(lines[1].size() - 16), "  system console") << lines[1];
    EXPECT_EQ(lines[2].find("system console"), std::string::npos) << lines[2];
    const json doc = json::parse(with({"ports", "--format", "json"}).out);
    // Port 1 is passed over and port 2 becomes A. Nothing is left for B, which is null and not the
    // console.
    EXPECT_EQ(doc["portA"], 2);
    EXPECT_EQ(doc["portB"], nullptr);
    EXPECT_EQ(doc["ports"][0]["systemConsole"], true);
    EXPECT_EQ(doc["ports"][1]["systemConsole"], false);

    const Result refused = with({"send-test", "--port", "1", "--rate", "9600"});
    // The console is refused although its node exists and could be opened. The user named it, so
    // the message says why and does not claim that it is missing.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "ravok-cli: failed to open COM1: " + dev +
                  "/ttyS0: the system console, not a test port\n");
    // A port that is not there names those there are, the console not among them.
    const Result missing = with({"send-test", "--port", "9", "--rate", "9600"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "ravok-cli: failed to open COM9: " + dev +
                               "/ttyS8: No such file or directory; ports found: COM2 (" + dev +
                               "/ttyS1)\n");
    // Looks at the console's own end: the refusal came before a single byte was written.
    EXPECT_EQ(console.Drain(std::chrono::milliseconds(50)), "");
}

// A USB device chooses its own manufacturer and product strings. In text
// and CSV their control characters are shown as '?', so that an escape
// sequence never reaches the terminal; JSON escapes them and keeps the rest.
TEST(cli_test, PortsShowsNoControlCharacterADeviceSends) {
    // Checks what a device could send through its strings in each of the three formats.
    TempDir temp;
    const ravok::testing::FakeSysfs sysfs(temp.Path() / "sys");
    const std::string manufacturer = "\x1b]0;owned\x07\x1b[2JACME";
    // The literal is split because a hex escape takes as many hex digits as follow: written in one
    // piece, \x9b would swallow the 3 and the 1. The bytes C2 9B are U+009B in UTF-8, which some
    // terminals read as the start of a sequence without any ESC.
    const std::string product =
        "UART\rFAKE\xc2\x9b"
        "31m\x7f";
    sysfs.AddTty(
        "ttyUSB0",
        sysfs.UsbDevice("1-2", "0403", "6001", manufacturer, product) / "1-2:1.0" / "ttyUSB0",
        "ftdi_sio");
    // Discovery offers only ports whose node is there.
    fs::create_directories(temp.Path() / "dev");
    // The node has to exist but is not opened by ports, so /dev/null will do.
    fs::create_symlink("/dev/null", temp.Path() / "dev" / "ttyUSB0");
    const std::vector<std::string> global = {"--device-dir", (temp.Path() / "dev").string(),
                                             "--sysfs-root", (temp.Path() / "sys").string(),
                                             "ports"};
    for (const std::string format : {"text", "csv"}) {
        std::vector<std::string> args = global;
        args.insert(args.end(), {"--format", format});
        const Result r = Cli(args);
        EXPECT_EQ(r.status, 0) << format;
        // Line ends belong to the table and are left out of the count. Bytes from 0x80 up are not
        // counted here; the check below looks for the one that matters.
        EXPECT_EQ(
            std::count_if(r.out.begin(), r.out.end(),
                          [](char c) { return (c >= 0 && c < 0x20 && c != '\n') || c == 0x7F; }),
            0)
            << format << ": " << r.out;
        EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << format;
        // ESC, BEL and ESC each became one '?', and the text between them stayed.
        EXPECT_NE(r.out.find("?]0;owned??[2JACME"), std::string::npos) << format << ": " << r.out;
        // The carriage return, the two bytes of U+009B and DEL became one '?' each. A '?' for each
        // byte would give two before 31m.
        EXPECT_NE(r.out.find("UART?FAKE?31m?"), std::string::npos) << format << ": " << r.out;
    }
    std::vector<std::string> args = global;
    args.insert(args.end(), {"--format", "json"});
    // Parsing the document turns the escapes back into characters, so the comparison shows that
    // nothing of the device's text was lost.
    const json doc = json::parse(Cli(args).out);
    EXPECT_EQ(doc["ports"][0]["manufacturer"], manufacturer);
    EXPECT_EQ(doc["ports"][0]["product"], product);
}

// ---------------------------------------------------------------- line-check

using ravok::testing::LineFaults;
using ravok::testing::LinePace;
using ravok::testing::LineSimulator;

// One port at both ends of the simulated line: what it sends comes back to it, as with a plug that
// joins its output to its input.
TEST(cli_test, LineCheckOfALoopbackPlugAsJson) {
    PseudoTerminal plug;
    LineSimulator line(plug, plug, LinePace{0, 10, 8});
    const Result r = Cli({"line-check", "--device", plug.SlavePath(), "--rate", "115200", "--chars",
                          "5000", "--format", "json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const json doc = json::parse(r.out);
    // These keys are what scripts rely on, so their presence is checked before the values. A key
    // with a null value counts as present.
    for (const char* key :
         {"charsSent", "charsReceived", "bitErrors", "charErrors", "lostChars", "extraChars",
          "resyncs", "bitsChecked", "ber", "berUpper95", "measuredRate", "requested", "readBack",
          "registerRate", "errorPpm", "kernelCounters", "stopReason"}) {
        EXPECT_TRUE(doc.contains(key)) << key;
    }
    EXPECT_EQ(doc["charsSent"], 5000);
    EXPECT_EQ(doc["charsReceived"], 5000);
    EXPECT_EQ(doc["bitErrors"], 0);
    EXPECT_EQ(doc["charErrors"], 0);
    EXPECT_EQ(doc["lostChars"], 0);
    EXPECT_EQ(doc["extraChars"], 0);
    // A pseudo-terminal keeps 8 data bits: the eighth is checked too.
    EXPECT_EQ(doc["bitsCompared"], 8);
    EXPECT_EQ(doc["bitsChecked"], 5000 * 8);
    EXPECT_EQ(doc["ber"], 0.0);
    // With no error in n bits, the rate of errors is below about 3 / n with 95 percent confidence,
    // as 0.95 is about 1 - exp(-3). Here n is 5000 * 8 = 40000.
    EXPECT_DOUBLE_EQ(doc["berUpper95"].get<double>(), 3.0 / 40000);
    EXPECT_EQ(doc["inFlight"], 0);
    EXPECT_EQ(doc["incomplete"], false);
    // Nothing paces a pseudo-terminal: noted, not failed.
    EXPECT_NE(doc["rateVerdict"], "measuredOff");
    // Any verdict that does not blame the rate will do, since how fast the simulated line runs
    // depends on the machine.
    EXPECT_NE(doc["rateVerdict"], "setOff");
    EXPECT_EQ(doc["passed"], true);
    EXPECT_EQ(doc["requested"], 115200);
    EXPECT_EQ(doc["readBack"], 115200);
    EXPECT_EQ(doc["registerRate"], nullptr);
    EXPECT_EQ(doc["kernelCounters"], nullptr);  // a pseudo-terminal keeps none
    EXPECT_EQ(doc["stopReason"], "completed");
    // One device and no second one means loopback, and the document says so.
    EXPECT_EQ(doc["loopback"], true);
    EXPECT_EQ(doc["intact"], true);
}

// What a pseudo-terminal cannot do is refused before anything is sent, with
// the port and what the system said.
TEST(cli_test, LineCheckRefusesWhatThePortCannotDo) {
    PseudoTerminal plug;
    // Both options need an ioctl that a pseudo-terminal does not know, and the system's answer is
    // quoted in the message.
    const struct {
        const char* option;
        const char* said;
    } cases[] = {
        {"--internal-loopback",
         ": the driver refused the UART's internal loopback (Inappropriate ioctl for device)"},
        {"--rs485", ": the port has no RS-485 support (Inappropriate ioctl for device)"},
    };
    for (const auto& c : cases) {
        const Result r = Cli({"line-check", "--device", plug.SlavePath(), "--rate", "115200",
                              "--chars", "100", c.option});
        EXPECT_EQ(r.status, 1) << c.option << ": " << r.out << r.err;
        // The refusal is part of the report and so is looked for on stdout.
        EXPECT_NE(r.out.find("the driver refused the settings: '" + plug.SlavePath() + "'" + c.said),
                  std::string::npos)
            << c.option << ": " << r.out;
        // The setting is refused as a whole: the check does not go on without the option and then
        // report on a line that was not set up as asked.
        EXPECT_EQ(plug.Drain(std::chrono::milliseconds(50)), "") << c.option;
    }
}

TEST(cli_test, LineCheckByPortNumbersWithACodeWord) {
    TempDir temp;
    PseudoTerminal a;
    PseudoTerminal b;
    fs::create_directories(temp.Path() / "dev");
    // ttyS0 is port 1 and ttyS1 is port 2, so --from 1 --to 2 runs from a to b, the direction of
    // the simulated line.
    fs::create_symlink(a.SlavePath(), temp.Path() / "dev" / "ttyS0");
    fs::create_symlink(b.SlavePath(), temp.Path() / "dev" / "ttyS1");
    LineSimulator line(a, b, LinePace{0, 10, 8});
    const Result r = Cli({"--device-dir", (temp.Path() / "dev").string(), "line-check", "--from",
                          "1", "--to", "2", "--code", "0x71000304", "--chars", "3000", "--framing",
                          "8N1", "--pattern", "count"});
    // termios2 takes the code word as a rate of some 1.9 Gbaud: the
    // characters are intact, but not at the register rate.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    // Gives the first line of the report that begins with the text, or an empty one if there is
    // none, so that a missing line fails the check that follows and shows the whole report.
    const auto line_with = [&](const std::string& start) {
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.rfind(start, 0) == 0;
        });
        return found == lines.end() ? std::string() : *found;
    };
    // The names in the report are those of the device directory, not the targets of the links.
    EXPECT_NE(line_with("ports").find("ttyS0' -> '"), std::string::npos) << r.out;
    EXPECT_NE(line_with("framing").find("8N1, count"), std::string::npos) << r.out;
    // The same value in both forms: 0x71000304 is 1895826180. The register rate below it is the
    // 842105 baud that the word stands for.
    EXPECT_NE(line_with("requested").find("1895826180 (0x71000304)"), std::string::npos) << r.out;
    EXPECT_NE(line_with("register rate").find("842105 baud from 48 MHz"), std::string::npos)
        << r.out;
    EXPECT_NE(line_with("lost").find(" 0"), std::string::npos) << r.out;
    EXPECT_NE(line_with("receiver counters").find("not available"), std::string::npos) << r.out;
    // Intact characters alone are no pass. The line was checked at a speed nobody asked for, so
    // the result says both and the verdict below gives the reason.
    EXPECT_NE(line_with("result").find("completed, intact, at another rate"), std::string::npos)
        << r.out;
    EXPECT_NE(line_with("rate verdict")
                  .find("FAILS: Driver set 1895826180 baud, not 842105: the line was checked at "
                        "another rate"),
              std::string::npos)
        << r.out;
}

// Ctrl-C ends a check on a line that went dead with its summary: what did
// not arrive makes it incomplete, and the status is 1, not 128 + 2. Any
// other stop signal gives 128 + its number, after the summary, which names
// it.
TEST(cli_test, AStopSignalEndsALineCheckWithItsSummary) {
    for (const int signal : {SIGINT, SIGTERM}) {
        PseudoTerminal a;
        PseudoTerminal b;
        // At 115200 baud with 10 bits to a character, 1000 characters take under 0.1 s. The line
        // then falls silent for 60 s, longer than the 30 s of the check, so it does not come back
        // to life while the test looks.
        LineSimulator line(a, b, LinePace{115200, 10, 8},
                           LineFaults{.stallAt = 1000, .stallFor = std::chrono::seconds(60)});
        ravok::testing::ChildProcess child(RAVOK_CLI_BINARY,
                                           {"line-check", "--device", a.SlavePath(), "--to-device",
                                            b.SlavePath(), "--rate", "115200", "--seconds", "30"});
        ASSERT_TRUE(child.WaitUntilCatching(signal));
        ASSERT_TRUE(child.WaitUntilPolling());
        // Long enough for the stall to begin. A signal before it could find a line with nothing
        // missing.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(child.Pid(), signal);
        const ravok::testing::ChildResult r = child.Finish();
        // For this command SIGINT is the user's way to end a check, so the result decides the
        // status. SIGTERM gives 128 + 15 = 143.
        EXPECT_EQ(r.status, signal == SIGINT ? 1 : 128 + signal) << r.out << r.err;
        EXPECT_NE(r.out.find(signal == SIGINT ? "stopped before its end, incomplete ("
                                              : "stopped by SIGTERM, incomplete ("),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("missing "), std::string::npos) << r.out;
    }
}

TEST(cli_test, LineCheckShowsEachErrorAndFailsWithStatusOne) {
    PseudoTerminal a;
    PseudoTerminal b;
    // Character 200 arrives with its lowest bit turned over and character 1000 does not arrive at
    // all. The two ask different things of the check: a wrong character keeps its place, a lost
    // one shifts all that follow.
    LineSimulator line(a, b, LinePace{0, 10, 8},
                       LineFaults{.flips = {{200, 0x01}}, .drops = {1000}});
    const Result r = Cli({"line-check", "--device", a.SlavePath(), "--to-device", b.SlavePath(),
                          "--rate", "115200", "--chars", "3000", "--framing", "8N1"});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out;
    // The characters are numbered by their place in what was sent. The errors come before the
    // summary, in the order in which they were met.
    EXPECT_EQ(lines[0].rfind("Char 200: expected 0x", 0), 0u) << r.out;
    // One lost character is reported as one loss. Without finding its place again, the check would
    // call almost everything after it wrong.
    EXPECT_EQ(lines[1], "Char 1000 lost");
    EXPECT_NE(r.out.find("completed, NOT intact"), std::string::npos) << r.out;

    const json doc =
        json::parse(Cli({"line-check", "--device", a.SlavePath(), "--to-device", b.SlavePath(),
                         "--rate", "115200", "--chars", "3000", "--format", "json"})
                        .out);
    // The line's faults came once, in the first check; this one is clean.
    EXPECT_EQ(doc["lostChars"], 0);
    // The errors have a list of their own in the document, and it is present when empty.
    EXPECT_EQ(doc["errors"].size(), 0u);
}

// LineCheckBadInputOpensNothing
TEST(cli_test, LineCheckBadInputOpensNothing) {
    PseudoTerminal pty(/*holdSlave=*/true);
    const speed_t before = pty.OutputSpeed();
    const std::string device = pty.SlavePath();
    const std::string header = "/prescaler\tN\tM\tSCR\tD\tbaud \tbitlength";
    // Many of these are options that are right alone and wrong together: two ways to name a port
    // or a value, a second port with one-way operation, a report interval with a format that is
    // written once at the end, RS-485 details without --rs485. Others stand outside a range, such
    // as 4 and 9 data bits, 3 stop bits, or a time of 0 between reports.
    const std::vector<std::vector<std::string>> cases = {
        {"line-check", "--rate", "9600"},    // no port
        {"line-check", "--device", device},  // no value
        {"line-check", "--from", "1", "--device", device, "--rate", "9600"},
        {"line-check", "--to", "2", "--rate", "9600"},
        {"line-check", "--device", device, "--to", "2", "--rate", "9600"},
        {"line-check", "--from", "1", "--to-device", device, "--rate", "9600"},
        {"line-check", "--from", "0", "--rate", "9600"},
        {"line-check", "--from", "1", "--to", "x", "--rate", "9600"},
        {"line-check", "--device", device, "--rate", "0"},
        {"line-check", "--device", device, "--rate", "9600", "--code", "0x71000304"},
        {"line-check", "--device", device, "--code", "0xZZ"},
        {"line-check", "--device", device, "--row", header},
        {"line-check", "--device", device, "--rate", "9600", "--seconds", "-1"},
        {"line-check", "--device", device, "--rate", "9600", "--seconds", "abc"},
        {"line-check", "--device", device, "--rate", "9600", "--seconds", "2000000"},
        {"line-check", "--device", device, "--rate", "9600", "--chars", "0"},
        {"line-check", "--device", device, "--rate", "9600", "--chars", "5", "--seconds", "1"},
        {"line-check", "--device", device, "--rate", "9600", "--framing", "7X1"},
        {"line-check", "--device", device, "--rate", "9600", "--framing", "4N1"},
        {"line-check", "--device", device, "--rate", "9600", "--framing", "9N1"},
        {"line-check", "--device", device, "--rate", "9600", "--framing", "8N3"},
        {"line-check", "--device", device, "--rate", "9600", "--framing", "8N1x"},
        {"line-check", "--device", device, "--rate", "9600", "--framing", ""},
        {"line-check", "--device", device, "--rate", "9600", "--report-every", "0"},
        {"line-check", "--device", device, "--rate", "9600", "--report-every", "-1"},
        {"line-check", "--device", device, "--rate", "9600", "--report-every", "1", "--format",
         "json"},
        {"line-check", "--device", device, "--to-device", device, "--rate", "9600", "--send-only"},
        {"line-check", "--from", "1", "--to", "2", "--rate", "9600", "--receive-only"},
        {"line-check", "--device", device, "--rate", "9600", "--send-only", "--receive-only"},
        {"line-check", "--device", device, "--rate", "9600", "--pattern", "file:"},
        {"line-check", "--device", device, "--rate", "9600", "--pattern", "file:/nonexistent/x"},
        {"line-check", "--device", device, "--rate", "9600", "--format", "xml"},
        {"line-check", "--device", device, "--rate", "9600", "--pattern", "walking"},
        {"line-check", "--device", device, "--rate", "9600", "--format", "csv"},
        {"line-check", "--device", device, "--rate", "9600", "--rate-tolerance", "abc"},
        {"line-check", "--device", device, "--rate", "9600", "--rate-tolerance", "-5"},
        {"line-check", "--device", device, "--rate", "9600", "--rate-tolerance", "2000000"},
        {"line-check", "--device", device, "--rate", "9600", "--flow", "dtrdsr"},
        // On one port the pattern's own XON and XOFF would stop its output.
        {"line-check", "--device", device, "--rate", "9600", "--flow", "xonxoff"},
        {"line-check", "--device", device, "--rate", "9600", "--flow", "xonxoff",
         "--internal-loopback"},
        {"line-check", "--device", device, "--to-device", device, "--rate", "9600",
         "--internal-loopback"},
        {"line-check", "--device", device, "--rate", "9600", "--rts-on-send"},
        {"line-check", "--device", device, "--rate", "9600", "--delay-after-send", "5"},
        {"line-check", "--device", device, "--rate", "9600", "--rs485", "--delay-before-send",
         "-1"},
        {"line-check", "--device", device, "--rate", "9600", "--rs485", "--delay-after-send",
         "5000"},
    };
    for (const auto& args : cases) ExpectBadInput(args);
    EXPECT_EQ(pty.Drain(std::chrono::milliseconds(50)), "");
    // The speed is unchanged, so the port was not configured either.
    EXPECT_EQ(pty.OutputSpeed(), before);
}

// A pattern file that cannot be used is bad input, named with why, before
// any port is opened.
TEST(cli_test, LineCheckPatternFilesThatCannotBeUsed) {
    PseudoTerminal pty(/*holdSlave=*/true);
    const speed_t before = pty.OutputSpeed();
    TempDir temp;
    const fs::path empty = temp.Path() / "empty";
    const fs::path big = temp.Path() / "big";
    ravok::testing::WriteFile(empty, "");
    // One byte more than the 1 MiB that is allowed.
    ravok::testing::WriteFile(big, std::string((1 << 20) + 1, 'x'));
    // Each case names a different reason, and the whole message is compared. A directory can be
    // opened like a file and must be told from one.
    const struct {
        std::string pattern;
        std::string err;
    } cases[] = {
        {"file:" + (temp.Path() / "none").string(),
         "--pattern: '" + (temp.Path() / "none").string() + "': no such file"},
        {"file:" + empty.string(), "--pattern: '" + empty.string() + "': is empty"},
        {"file:" + big.string(), "--pattern: '" + big.string() + "': is larger than 1 MiB"},
        {"file:" + temp.Path().string(),
         "--pattern: '" + temp.Path().string() + "': is a directory"},
        {"file:", "--pattern: 'file:' names no file"},
        {"walk", "--pattern: 'walk' is not prbs, count or file:PATH"},
    };
    for (const auto& c : cases) {
        const Result r = Cli(
            {"line-check", "--device", pty.SlavePath(), "--rate", "9600", "--pattern", c.pattern});
        EXPECT_EQ(r.status, 2) << c.pattern;
        // The program's name, the option, the file and the reason, in one line.
        EXPECT_EQ(r.err, "ravok-cli: " + c.err + "\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(pty.Drain(std::chrono::milliseconds(50)), "");
    EXPECT_EQ(pty.OutputSpeed(), before);
}

// Two machines: the sender alone and the receiver alone, two processes on
// the two ends of a paced line, the receiver started first or second. The
// receiver finds its place and reports a clean line from there; the sender
// reports what it sent.
TEST(cli_test, LineCheckSendOnlyAndReceiveOnlyAsTwoProcesses) {
    // The order matters to the receiver: started first it sees the pattern from the beginning,
    // started second it has to find its place in the middle.
    for (const bool receiverFirst : {true, false}) {
        SCOPED_TRACE(receiverFirst);
        TempDir temp;
        const fs::path pattern = temp.Path() / "pattern.txt";
        ravok::testing::WriteFile(pattern,
                                  "The quick brown fox jumps over the lazy dog 0123456789.\n");
        PseudoTerminal a;
        PseudoTerminal b;
        // 7E1 has a start bit, seven data bits, a parity bit and a stop bit, which makes the 10
        // bits to a character; the 7 is the number of data bits that get through.
        LineSimulator line(a, b, LinePace{115200, 10, 7});
        // Both processes have to be given the same rate, framing and pattern, since the receiver
        // works out from these what it should see.
        const std::vector<std::string> common = {
            "--rate",   "115200", "--framing", "7E1", "--pattern", "file:" + pattern.string(),
            "--format", "json"};
        std::vector<std::string> send = {"line-check",  "--device", a.SlavePath(),
                                         "--send-only", "--chars",  "20000"};
        // 0 seconds sets no time limit. The receiver cannot know how much will come, so it ends
        // when the line has gone quiet.
        std::vector<std::string> receive = {"line-check",     "--device",  b.SlavePath(),
                                            "--receive-only", "--seconds", "0"};
        send.insert(send.end(), common.begin(), common.end());
        receive.insert(receive.end(), common.begin(), common.end());
        // Started at one of two places below, so it cannot be made here.
        std::optional<ravok::testing::ChildProcess> receiver;
        if (receiverFirst) receiver.emplace(RAVOK_CLI_BINARY, receive);
        // Gives a receiver that was started first the time to open its port. In the other order it
        // changes nothing but the duration.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ravok::testing::ChildProcess sender(RAVOK_CLI_BINARY, send);
        if (!receiverFirst) {
            // 300 ms at 11520 characters a second are some 3500 of the 20000, so the receiver
            // joins a pattern that still has most of its length to go.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            receiver.emplace(RAVOK_CLI_BINARY, receive);
        }
        const ravok::testing::ChildResult sent = sender.Finish();
        const ravok::testing::ChildResult received = receiver->Finish();

        // A pseudo-terminal does not pace its writer: the sender cannot
        // judge its rate, leaves it to the receiver, and does not pass.
        EXPECT_EQ(sent.status, 1) << sent.out << sent.err;
        const json s = json::parse(sent.out);
        EXPECT_EQ(s["mode"], "sendOnly");
        // One port each: neither end has a port B.
        EXPECT_EQ(s["portB"], nullptr);
        EXPECT_EQ(s["charsSent"], 20000);
        // null and not 0: this end did not look, and a 0 would read as a line that lost
        // everything.
        EXPECT_EQ(s["charsReceived"], nullptr);
        EXPECT_EQ(s["intact"], nullptr);
        EXPECT_EQ(s["rateVerdict"], "notPaced");
        EXPECT_EQ(s["passed"], false);
        EXPECT_EQ(s["pattern"], "file");
        EXPECT_EQ(s["patternFile"], pattern.string());

        EXPECT_EQ(received.status, 0) << received.out << received.err;
        const json r = json::parse(received.out);
        EXPECT_EQ(r["mode"], "receiveOnly");
        EXPECT_EQ(r["portB"], nullptr);
        // It ended by itself, as nothing would have stopped it otherwise.
        EXPECT_EQ(r["stopReason"], "lineQuiet");
        EXPECT_EQ(r["intact"], true);
        EXPECT_EQ(r["lostChars"], 0);
        EXPECT_EQ(r["extraChars"], 0);
        EXPECT_EQ(r["charErrors"], 0);
        // A receiver that came second has missed the beginning, so there is no exact number to
        // expect. It must still have found its place early enough for more than half.
        EXPECT_GT(r["charsIntact"].get<int>(), 10000);
        if (receiverFirst) {
            EXPECT_EQ(r["charsIntact"], 20000);
        }
        // Everything received was checked, what came before its place too.
        EXPECT_EQ(r["charsBeforePlace"], 0);
        // The two counts agree when no character was received without being checked.
        EXPECT_EQ(r["charsReceived"], r["charsIntact"]);
        EXPECT_NE(r["measuredRate"], nullptr);
    }
}

// A long run: until stopped, with a report line every half second (text or
// JSON lines), each with the counts since the start and since the last
// report; or ended by itself at the first error.
TEST(cli_test, LineCheckSoakReportsUntilStoppedOrTheFirstError) {
    // jsonl writes one JSON object to a line as the check runs, so a long run can be followed. The
    // third case ends by itself at an error.
    const struct {
        const char* format;
        bool stopOnError;
    } cases[] = {{"text", false}, {"jsonl", false}, {"jsonl", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + (c.stopOnError ? " stop-on-error" : ""));
        PseudoTerminal plug;
        LineFaults faults;
        // At 11520 characters a second, number 15000 passes after about 1.3 s, when the check is
        // well under way. The mask turns over a single bit.
        if (c.stopOnError) faults.flips = {{15000, 0x04}};
        LineSimulator line(plug, plug, LinePace{115200, 10, 8}, faults);
        std::vector<std::string> args = {
            "line-check", "--device", plug.SlavePath(), "--rate", "115200",   "--framing", "8N1",
            "--seconds",  "0",        "--report-every", "0.5",    "--format", c.format};
        if (c.stopOnError) args.push_back("--stop-on-error");
        ravok::testing::ChildProcess child(RAVOK_CLI_BINARY, args);
        if (!c.stopOnError) {
            ASSERT_TRUE(child.WaitUntilCatching(SIGINT));
            // Time for four reports at half a second each. Fewer are demanded below, so a slow
            // machine does not fail the test.
            std::this_thread::sleep_for(std::chrono::milliseconds(2300));
            ::kill(child.Pid(), SIGINT);
        }
        const ravok::testing::ChildResult r = child.Finish();
        // With --seconds 0 the user is the one who ends the check, so being stopped is its proper
        // end and an intact line passes. A check with a set time that is cut short does not.
        EXPECT_EQ(r.status, c.stopOnError ? 1 : 0) << r.out << r.err;
        const std::vector<std::string> lines = Lines(r.out);
        ASSERT_FALSE(lines.empty());
        // Adds up what each report says came since the last one. If the sum equals the total in
        // the same report, no character was left out or counted twice between two reports.
        std::uint64_t sum = 0;
        std::uint64_t reports = 0;
        if (std::string(c.format) == "text") {
            for (const std::string& l : lines) {
                if (l.rfind("report ", 0) != 0) continue;
                ++reports;
                unsigned long long number = 0, total = 0, since = 0;
                // %*f reads the time without storing it, and sscanf does not count it, so three
                // values are expected.
                ASSERT_EQ(std::sscanf(l.c_str(), "report %llu at %*f s: received %llu (+%llu)",
                                      &number, &total, &since),
                          3)
                    << l;
                EXPECT_EQ(number, reports);
                sum += since;
                EXPECT_EQ(total, sum) << l;
                EXPECT_NE(l.find("lost 0 (+0), extra 0 (+0)"), std::string::npos) << l;
            }
            EXPECT_NE(r.out.find("stopped, intact"), std::string::npos) << r.out;
        } else {
            // Filled in when the summary comes by, and looked at after the loop.
            json summary;
            for (const std::string& l : lines) {
                const json doc = json::parse(l);
                if (doc["type"] == "report") {
                    ++reports;
                    EXPECT_EQ(doc["report"], reports);
                    sum += doc["sinceLast"]["charsReceived"].get<std::uint64_t>();
                    EXPECT_EQ(doc["total"]["charsReceived"], sum);
                } else if (doc["type"] == "summary") {
                    summary = doc;
                } else {
                    // There are three types of line and no others.
                    EXPECT_EQ(doc["type"], "error") << l;
                }
            }
            // The summary is the last line, so a reader knows that nothing follows it.
            ASSERT_EQ(json::parse(lines.back())["type"], "summary");
            EXPECT_EQ(summary["stopReason"], c.stopOnError ? "firstError" : "stopped");
            EXPECT_EQ(summary["charErrors"], c.stopOnError ? 1 : 0);
            // The errors were written as lines of their own while the check ran. Repeating them
            // could make the summary of a long run very large.
            EXPECT_FALSE(summary.contains("errors"));
            if (c.stopOnError) {
                EXPECT_NE(r.out.find("{\"type\":\"error\",\"text\":\"Char 15000: expected"),
                          std::string::npos)
                    << r.out;
            }
        }
        if (!c.stopOnError) {
            EXPECT_GE(reports, 2u) << r.out;
        }
    }
}

// A stop signal that came before the check leaves the ports alone (opening
// one raises DTR and RTS, which resets many boards): nothing is sent or
// configured, and the summary says it stopped.
TEST(cli_test, LineCheckAfterAStopSignalOpensNothing) {
    PseudoTerminal pty(/*holdSlave=*/true);
    const speed_t before = pty.OutputSpeed();
    // Acts as if the signal had come before the command. The request is kept for the whole
    // process, which is why the command run in-process sees it.
    port::RequestStop(SIGTERM);
    const Result r = Cli({"line-check", "--device", pty.SlavePath(), "--rate", "115200", "--chars",
                          "100", "--format", "json"});
    // Taken back before anything is checked, as a request left standing would stop the port tests
    // that run after this one.
    port::ClearStopRequest();
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.err, "ravok-cli: stopped by SIGTERM before the ports were opened\n");
    const json doc = json::parse(r.out);
    // The summary is written all the same, with its usual keys, and names the port that would have
    // been used.
    EXPECT_EQ(doc["stopReason"], "stopped");
    EXPECT_EQ(doc["charsSent"], 0);
    EXPECT_EQ(doc["portA"], pty.SlavePath());
    EXPECT_EQ(pty.Drain(std::chrono::milliseconds(50)), "");
    EXPECT_EQ(pty.OutputSpeed(), before);
    // Neither the speed nor exclusive mode was touched, so the port was not claimed.
    EXPECT_FALSE(pty.IsExclusive());
}

// Ctrl-C stops the check, which still closes its port and prints the
// summary; stderr is no terminal, so no progress line goes there.
TEST(cli_test, LineCheckStopsOnInterruptWithItsSummary) {
    TempDir temp;
    PseudoTerminal plug;
    LineSimulator line(plug, plug, LinePace{115200, 10, 8});
    const fs::path out = temp.Path() / "out";
    const fs::path err = temp.Path() / "err";
    // stderr goes to a file, which is not a terminal, and that is what turns the progress line
    // off.
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t child = StartBinary(
        {"line-check", "--device", plug.SlavePath(), "--rate", "115200", "--seconds", "60"},
        out.string(), errFd);
    // The child has its own copy; the test's is no longer needed.
    close(errFd);
    // Until the check has sent and received for a while.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // 2000 characters take about 0.2 s at this pace. Waiting for a count and not for a time makes
    // sure that the check is running, and the 30 s keep a program that sends nothing from holding
    // up the tests.
    while (line.Taken() < 2000 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(line.Taken(), 2000u);
    kill(child, SIGINT);
    // What was on the way arrives before the check ends: intact, but the
    // 60 s asked for were cut short, which is no pass.
    EXPECT_EQ(ExitStatus(child), 1);
    const std::string text = Slurp(out);
    EXPECT_NE(text.find("stopped before its end, intact"), std::string::npos) << text;
    EXPECT_EQ(Slurp(err), "");
    // The port was closed: it opens again.
    port::PortHandle again = port::OpenDevice(plug.SlavePath());
    // A port that was still locked or exclusive would refuse to open.
    EXPECT_TRUE(again.IsValid());
}

// On a terminal stderr shows the progress line, rewritten in place.
TEST(cli_test, LineCheckShowsProgressOnATerminal) {
    // A machine too busy to let the simulated line keep its pace makes a
    // check that honestly fails on the rate: such a run is tried again.
    for (int attempt = 1;; ++attempt) {
        TempDir temp;
        PseudoTerminal plug;
        PseudoTerminal terminal(/*holdSlave=*/true);
        LineSimulator line(plug, plug, LinePace{115200, 10, 8});
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test program,
        // which could then be sent its signals.
        const int errFd = open(terminal.SlavePath().c_str(), O_RDWR | O_NOCTTY);
        const pid_t child = StartBinary(
            {"line-check", "--device", plug.SlavePath(), "--rate", "115200", "--seconds", "1",
             "--rate-tolerance", "500000"},
            (temp.Path() / "out").string(), errFd);
        close(errFd);
        const int status = ExitStatus(child);
        const std::string shown = terminal.Drain(std::chrono::milliseconds(300));
        const std::string out = Slurp(temp.Path() / "out");
        // Tried again only if the line itself says that it ran out of characters to pass on. A
        // failure for any other reason goes on to the checks below and is shown there.
        if (status != 0 && line.RanDry()) {
            if (attempt < 5) continue;
            // After five attempts the test is skipped and not failed: it says nothing about the
            // program when the machine cannot keep the pace.
            GTEST_SKIP() << "the machine never let the simulated line keep its pace";
        }
        EXPECT_EQ(status, 0) << out;
        // The carriage return takes the cursor back to the start of the line, so each state is
        // written over the last.
        EXPECT_NE(shown.find('\r'), std::string::npos) << shown;
        EXPECT_NE(shown.find(" chars  "), std::string::npos) << shown;
        EXPECT_NE(shown.find(" baud  0 errors"), std::string::npos) << shown;
        // The summary is on stdout, apart from the progress line, and can be kept without it.
        EXPECT_NE(out.find("completed, intact"), std::string::npos) << out;
        break;
    }
}

}  // namespace

// ---------------------------------------------------------------- streams

// A port the system lists whose node is missing (a root without device
// nodes): ports names the node, not the list.
TEST(cli_test, PortsNamesAMissingDeviceNode) {
    TempDir temp;
    const ravok::testing::FakeSysfs sysfs(temp.Path() / "sys", temp.Path() / "dev");
    // Creates the nodes as well, and the test removes them again. The sysfs entries stay, which is
    // the situation to be described.
    AddKnownPorts(sysfs);
    const fs::path dev = temp.Path() / "dev";
    const std::vector<std::string> global = {"--device-dir", dev.string(), "--sysfs-root",
                                             (temp.Path() / "sys").string()};
    auto ports = [&] {
        std::vector<std::string> args = global;
        args.insert(args.end(), {"ports", "--format", "csv"});
        return Cli(args);
    };
    // The start of each warning, with the directory that the list was read from.
    const std::string lists = "ravok-cli: " + (temp.Path() / "sys" / "class" / "tty").string() +
                              " lists ";

    fs::remove(dev / "ttyUSB0");
    const Result one = ports();
    EXPECT_EQ(one.status, 0);
    // The port without its node is left out of the list, while the others are still shown and the
    // status stays 0.
    EXPECT_EQ(one.out.find("ttyUSB0"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("/ttyS0,"), std::string::npos) << one.out;
    EXPECT_EQ(one.err, lists + "ttyUSB0, but its device node " + (dev / "ttyUSB0").string() +
                           " is missing\n");

    // Now no port can be offered at all. The message must still speak of the missing nodes, as "no
    // serial ports found" would send the user to look for the wrong fault.
    for (const auto& entry : fs::directory_iterator(dev)) fs::remove(entry.path());
    const Result none = ports();
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.err.find("no serial ports found"), std::string::npos) << none.err;
    EXPECT_NE(none.err.find(lists + "ttyS0, but its device node " + (dev / "ttyS0").string() +
                            " is missing\n"),
              std::string::npos)
        << none.err;
}

// --quiet: the report and the warnings are dropped, failures stay on
// stderr, the exit status is the same.
TEST(cli_test, QuietPrintsOnlyFailures) {
    // A case gives the arguments without --quiet, so that the same ones can be run both ways.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string errStart;  // empty: nothing at all on stderr
    };
    // Two runs that succeed, then one each for a rate that no row has, a target with nothing near
    // it, a target that is no number, and a port that does not open. In these last four the reason
    // has to remain.
    const Case cases[] = {
        {{"rates"}, 0, ""},
        {{"find", "1M", "--limit", "1"}, 0, ""},  // "1 of 2 rates shown" is no failure
        {{"rows", "999"}, 1, "ravok-cli: no row has the rate '999'"},
        {{"find", "1", "--max-error", "1"}, 1, "ravok-cli: no setting within '1' ppm"},
        {{"find", "x"}, 2, "ravok-cli: TARGET: "},
        {{"--device-dir", "/nonexistent", "send-test", "--port", "3", "--rate", "9600"}, 1,
         "ravok-cli: failed to open COM3: /nonexistent/ttyS2: No such file or directory"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // It is a global option and goes before the subcommand.
        args.insert(args.begin(), "--quiet");
        const Result quiet = Cli(args);
        const Result loud = Cli(c.args);
        std::string line;
        for (const std::string& arg : c.args) line += arg + ' ';
        SCOPED_TRACE(line);
        EXPECT_EQ(quiet.status, c.status);
        // The run without --quiet is there for its status alone, to show that the option changes
        // what is printed and not the result.
        EXPECT_EQ(loud.status, c.status);
        // Holds for the failures too: the header that rows and find print without a match is part
        // of the report and is dropped with it.
        EXPECT_EQ(quiet.out, "");
        if (c.errStart.empty()) {
            EXPECT_EQ(quiet.err, "");
        } else {
            EXPECT_EQ(quiet.err.rfind(c.errStart, 0), 0u) << quiet.err;
        }
    }
}

TEST_F(CliSendTest, QuietSaysWhyTheTestFailed) {
    // The pseudo-terminal keeps 8N1: the test fails, and with --quiet the
    // driver's answer that says so is the failure's message.
    const Result r = Cli({"-q", "send-test", "--device", pty_.SlavePath(), "--rate", "9600"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Each line of the report becomes a message of its own, with the program's name in front and a
    // small first letter, so the user learns why the test failed without the report on stdout.
    EXPECT_EQ(r.err,
              "ravok-cli: baud set to 9600 (00002580)\nravok-cli: driver set 8N1, not 7E1.\n"
              "ravok-cli: wrote 10 of 10 bytes\n");
}
