/*
 * Turns an argument vector into one run of a subcommand and an exit status. Functions that each
 * define a subcommand's options return it paired with a closure over the request those options
 * fill; RunCli parses once and calls the closure of the subcommand named. A ParseState shared by
 * them keeps the first word refused while parsing, rethrown just before the command would run, and
 * hints for the completion script. All definitions must stand before the parse. Failures end as a
 * line on the error stream and a status, which a stop signal may still replace.
 */
#include "Cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>

#include "Commands.h"
#include "Completion.h"
#include "Input.h"
#include "Process.h"
#include "ravok/Version.h"
#include "util/Errors.h"
#include "util/TextHelpers.h"

namespace ravok::cli {

namespace {

// NewSubcommand appends this directly to a subcommand's own footer, so each footer handed to it
// has to end in a line break. The numbers are prose: a change to kExitOk, kExitFailed,
// kExitBadInput or ExitStatusForSignal must be repeated here by hand.
constexpr const char* kExitStatus =
    "Exit status: 0 done; 1 find or rows matched nothing, send-test failed (the port did not open, "
    "the driver refused the value or did not set what was asked, or fewer than ten bytes went "
    "out), line-check found the line not intact, or the output could not be written (a full "
    "disk, a reader gone, standard output closed); 2 bad "
    "input: nothing is opened or written; 128 + N stopped by signal N (SIGINT, SIGTERM, SIGHUP, "
    "SIGQUIT), after closing the port, except SIGINT (Ctrl-C) in line-check, which ends the check "
    "with its summary and status 0 or 1.\n";

// Where --quiet sends the report.
class NullOutput : public std::streambuf {
  protected:
    // not_eof gives back something other than the end-of-file value whatever c is. Returning end
    // of file would put the stream into a failed state, and dropped output would then look like
    // output that could not be written.
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    // Claims the whole count as written; a smaller number would mark the stream as failed.
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// One line, whatever the message holds, and no control character in it.
std::string OneLine(std::string text) {
    // Line breaks are turned into spaces before VisibleText sees the text, so they part words
    // instead of being shown as control characters. The trailing ones then go: "a\nb\r\n" becomes
    // "a b" with two spaces behind it, then "a b".
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return VisibleText(text);
}

// The parser's message, the user's texts in it quoted as every message
// quotes them. Arguments nobody expected are named here; any other message
// the parser writes keeps its words, with control characters made visible
// and cut to a line's length, as the user's text in it may be anything.
// Whether a word nobody took looks like an option (not a negative number).
bool LooksLikeOption(const std::string& word) {
    // The search starts behind the first dash, so "-1.5" holds nothing but digits and dots and is
    // no option, while "-1e5" and "--to" are, for the "e" and the second dash. A lone "-" fails
    // the length test.
    return word.size() > 1 && word[0] == '-' &&
           word.find_first_not_of("0123456789.", 1) != std::string::npos;
}

// Tries three sources in order: an unknown option among the words left over, then the left-over
// words themselves when they are what the error is about, and last the parser's own text. The
// result has no program name and no line break; RunCli adds both.
std::string ParserMessage(const CLI::ParseError& error, const CLI::App& app) {
    // The argument true makes the parser collect left-over words from the subcommands too, not
    // just those the program itself was left with.
    const std::vector<std::string> extras = app.remaining(true);
    // An option nobody defined is an unknown option, wherever it stands, as
    // other programs call it; it comes before what it left missing.
    const auto unknown = std::find_if(extras.begin(), extras.end(), LooksLikeOption);
    if (unknown != extras.end()) return "unknown option " + QuotedForMessage(*unknown);
    // Words may be left over while the error is about something else, such as a missing argument.
    // Only an ExtrasError is about the words, so in the other cases the parser's message is kept.
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr && !extras.empty()) {
        std::string text = QuotedForMessage(extras.front());
        // get_subcommands without an argument lists the subcommands that were parsed. If there are
        // none, the word stood where a subcommand belongs; after "rates" the same word is merely
        // one argument too many.
        text += app.get_subcommands().empty() ? " is not a subcommand" : " was not expected";
        // Only the first word is named and the others are counted, so three left-over words give
        // "(and 2 more arguments)".
        if (extras.size() == 2) text += " (and 1 more argument)";
        if (extras.size() > 2) {
            text += " (and " + std::to_string(extras.size() - 1) + " more arguments)";
        }
        return text;
    }
    // The limit is applied after OneLine, so it holds for the text as it will be shown, including
    // what VisibleText made longer. With the three dots a message has at most 203 bytes.
    constexpr std::size_t kMaxLength = 200;
    std::string text = OneLine(error.what());
    if (text.size() > kMaxLength) text = text.substr(0, kMaxLength) + "...";
    return text;
}

// A subcommand whose help ends in the exit statuses.
CLI::App* NewSubcommand(CLI::App& app, const std::string& name, const std::string& summary,
                        const std::string& footer) {
    // The parser owns the subcommand; the pointer returned is good for as long as `app` lives and
    // must not be deleted.
    CLI::App* command = app.add_subcommand(name, summary);
    command->footer(footer + kExitStatus);
    return command;
}

// What the options learn while the line is parsed, and what they tell the
// shell completion. `bad`: the first word an option could not take (a
// format, framing or pattern that is none). The parser reads words before
// it looks at --help and at what is missing, so the error waits until the
// command is about to run: help, the parser's own complaints and the global
// options come first, as for any other value. `words`: the few words an
// option takes, `values` what else an option's value is and `fileWords`
// the word a file name follows, for completion.
struct ParseState {
    // Null as long as no word was refused. It holds the exception itself, so that rethrowing it in
    // RunCli reaches the same handler as an error thrown by a command.
    std::exception_ptr bad;
    // The keys of these maps are addresses of options the parser owns, so an entry means something
    // only while that parser exists. In NamedOptions the mere presence of an entry here marks the
    // option as one that takes words.
    std::map<const CLI::Option*, std::vector<std::string>> words;
    // An entry here wins over both the word list and what the option's type name suggests.
    std::map<const CLI::Option*, CompletionValue> values;
    // This adds to the word list and does not replace it: the option still offers its words, and
    // one of them is marked as the start of a file name.
    std::map<const CLI::Option*, std::string> fileWords;
};
using BadWord = std::shared_ptr<ParseState>;

// An option that takes one of a few words, read as the line is parsed:
// `parse` turns the word into `target` or throws the BadInput that names it.
template <typename T, typename Parse>
CLI::Option* AddChoice(CLI::App* command, const BadWord& badWord, const std::string& name,
                       T& target, Parse parse, const std::string& description,
                       const std::string& typeName, const std::string& defaultText,
                       std::vector<std::string> words = {}) {
    // The callback keeps a plain reference to `target`, so the request it lies in must outlive the
    // parse; the `run` closure of the Subcommand sees to that. `badWord` is held by shared
    // ownership instead. `defaultText` is only what the help shows: the value really used without
    // the option is whatever `target` held before.
    CLI::Option* option =
        command
        ->add_option_function<std::string>(
            name,
            [&target, parse, badWord](const std::string& text) {
                // An InputError must not leave the callback, or it would end the parse ahead of
                // --help and the parser's own complaints. When `parse` throws, the assignment does
                // not happen and `target` keeps its earlier value, which no command sees since
                // RunCli rethrows before running one.
                try {
                    target = parse(text);
                } catch (const InputError&) {
                    // The first refusal is kept: with two bad words on the line, the one whose
                    // callback ran first is reported.
                    if (!badWord->bad) badWord->bad = std::current_exception();
                }
            },
            description)
        ->type_name(typeName)
        ->default_str(defaultText);
    // No entry is made for an empty list, as an entry would tell the completion that the option
    // takes words and then offer none.
    if (!words.empty()) badWord->words[option] = std::move(words);
    return option;
}

// `table` changes only the help and the words completion offers. ParseFormat reads the word in
// both cases, so leaving csv out here does not by itself refuse it.
void AddFormat(CLI::App* command, const BadWord& badWord, Format& format, bool table = true) {
    AddChoice(command, badWord, "--format", format, ParseFormat,
              table ? "text, csv or json; csv and json write '.' as the decimal separator"
                    : "text or json",
              "FORMAT", "text",
              table ? std::vector<std::string>{"text", "csv", "json"}
                    : std::vector<std::string>{"text", "json"});
}

// A subcommand on the command line and how to run it: the parser fills its
// request, which `run` hands to the command once the line is parsed.
struct Subcommand {
    // Owned by the parser. RunCli asks it after the parse whether this subcommand was the one
    // given.
    CLI::App* command;
    // Returns the exit status. It may be called only after the parse, as until then the request
    // holds nothing but defaults.
    std::function<int(Context&)> run;
};

Subcommand AddRates(CLI::App& app, const BadWord& badWord) {
    CLI::App* rates = NewSubcommand(
        app, "rates", "the rate list, one rate text a line",
        "Every rate the table reaches from 48 MHz, rounded and right-aligned in eight "
        "characters, in ascending order: the window's list of possible baud rates.\n");
    // On the heap because the option writes to it long after this function has returned. The
    // closure's copy of the pointer keeps it alive until the subcommand has run; the other
    // subcommands hold their requests the same way.
    const auto format = std::make_shared<Format>(Format::Text);
    AddFormat(rates, badWord, *format);
    return {rates, [format](Context& context) { return RunRates(context, *format); }};
}

Subcommand AddRows(CLI::App& app, const BadWord& badWord) {
    CLI::App* rows = NewSubcommand(
        app, "rows", "the settings list, or the rows of one rate",
        "The header row, then the rows byte for byte as the window lists them (TABs included). "
        "RATE filters as a click on the rate list does: a rate text is used exactly as it stands "
        "(' 842105', with one space too few, matches nothing), a plain number names the rate of "
        "the list with that value. A RATE no row has leaves the table empty, says so on stderr and "
        "gives exit status 1.\n");
    struct Request {
        std::optional<std::string> rate;
        Format format = Format::Text;
    };
    // `rate` is optional so that the command can tell a missing RATE, which means the whole list,
    // from one that was given.
    const auto request = std::make_shared<Request>();
    // Taken as text and not as a number, because leading spaces count: a rate text has to match
    // exactly as it stands, and a conversion would lose them.
    rows->add_option("RATE", request->rate, "a rate (842105) or a rate text ('  842105')")
        ->type_name("RATE");
    AddFormat(rows, badWord, request->format);
    return {rows, [request](Context& context) {
                return RunRows(context, request->rate, request->format);
            }};
}

Subcommand AddCode(CLI::App& app, const BadWord& badWord) {
    CLI::App* code = NewSubcommand(
        app, "code", "the code word of a setting or of a row",
        "Prints the code panel, the window caption and the six fields of the code word. Give "
        "the registers (DLL 1-255, N 0-7, M 0-2, SCR 0-15), or --row with a row as rows prints "
        "it; a row that does not parse is bad input, as in the window.\n");
    // Nothing here is required, and --row does not exclude the registers. The parser therefore
    // lets through no arguments, some registers or a mix with --row, and what to make of that is
    // up to RunCode.
    const auto request = std::make_shared<CodeRequest>();
    const char* const names[] = {"DLL", "N", "M", "SCR"};
    const char* const descriptions[] = {"divisor, 1 to 255", "prescaler term, 0 to 7",
                                        "prescaler exponent, 0 to 2", "SCR field, 0 to 15"};
    // The index ties a name, its description and its slot in the request together, so the three
    // must keep the same order and the two tables need an entry for each register. Positional
    // arguments are filled in the order they are added: "code 4 0 3 1" gives DLL 4, N 0, M 3 and
    // SCR 1, and the ranges in the descriptions are not checked by the parser.
    for (std::size_t i = 0; i < request->registers.size(); ++i) {
        code->add_option(names[i], request->registers[i], descriptions[i])->type_name("INT");
    }
    code->add_option("--row", request->row, "a row of the settings list")->type_name("ROW");
    AddFormat(code, badWord, request->format, false);
    return {code, [request](Context& context) { return RunCode(context, *request); }};
}

Subcommand AddFind(CLI::App& app, const BadWord& badWord) {
    CLI::App* find = NewSubcommand(
        app, "find", "the settings nearest to a target rate",
        "The rates that the register combinations of the table (DLL 1-50, N 0-7, M 0-2, SCR "
        "0-11) give within the bound of TARGET, nearest first (exact matches first): each rate "
        "once, with how many settings give it and the one of them with the lowest code word. "
        "By default the rates from 48 MHz, and beside them the nearest rate from 14.7456 MHz; "
        "--clock picks one clock or both. --settings gives each combination a line of its own: "
        "those giving the same rate from the same clock follow one another, by ascending code "
        "word. The drift is how far "
        "the sampling point has moved by the middle of the stop bit of a 7E1 frame, 9.5 bit "
        "times after the start edge: 9.5 times the "
        "error, in bits, positive when the rate is above the target; past 0.5 a receiver reads "
        "the wrong bit. When nothing lies within the bound, the table is empty, the nearest "
        "setting is named on stderr and the exit status is 1.\n");
    const auto request = std::make_shared<FindRequest>();
    find->add_option("TARGET", request->target, "the rate wanted: 921600, 115.2k, 1M, 1.5M")
        ->type_name("RATE")
        ->required();
    // Added without AddChoice, so the parse does not compare the word with the list below; that
    // list serves completion alone. An unknown clock is not held back in ParseState but reaches
    // RunFind.
    CLI::Option* clock = find->add_option("--clock", request->clock,
                     "reference clock: 48M, 14.7456M or both (default: 48M, with the nearest "
                     "rate from 14.7456M)")
        ->type_name("CLOCK");
    badWord->words[clock] = {"48M", "14.7456M", "both"};
    // capture_default_str copies the value the request holds at this moment into the help, so the
    // default is set in FindRequest and the help follows it.
    find->add_option("--max-error", request->maxErrorPpm, "the bound in ppm; 10000 is 1 %")
        ->type_name("PPM")
        ->capture_default_str();
    find->add_option("--limit", request->limit, "print at most K lines; 0 prints all")
        ->type_name("K")
        ->capture_default_str();
    CLI::Option* settings = find->add_flag(
        "--settings", request->settings, "every combination on a line of its own, not one per rate");
    // One line per rate is what find gives now; scripts that asked for it go on working.
    find->add_flag("--distinct", request->distinct, "one line per rate and clock (the default)")
        ->excludes(settings);
    AddFormat(find, badWord, request->format);
    return {find, [request](Context& context) { return RunFind(context, *request); }};
}

Subcommand AddPorts(CLI::App& app, const BadWord& badWord) {
    CLI::App* ports = NewSubcommand(
        app, "ports", "every serial port found",
        "Number, device, driver, USB vendor:product, manufacturer and product of every port "
        "found (unknown: -). Reads the device directory and sysfs; opens no port. The system "
        "console is listed with a note and never becomes port A or B. Nothing is looked for on "
        "the network: a port behind an RFC 2217 server is named by its address "
        "(rfc2217://HOST:PORT) where a port is taken.\n");
    // The directories searched are not options of this subcommand. They come from the global
    // --device-dir and --sysfs-root through the Context, and may be written after "ports" because
    // RunCli turns on fallthrough.
    const auto format = std::make_shared<Format>(Format::Text);
    AddFormat(ports, badWord, *format);
    return {ports, [format](Context& context) { return RunPorts(context, *format); }};
}

Subcommand AddSendTest(CLI::App& app, const BadWord& badWord) {
    CLI::App* sendTest = NewSubcommand(
        app, "send-test", "the output test on one port",
        "Opens the port, configures it for 7E1 with the value, sends ten 0x55 and closes it, "
        "printing the driver's answer and how many bytes went out. A refused value does not "
        "stop the test, as in the window. After the answer come, when there is something to "
        "say, what the driver really set: the rate it reads back against the rate asked for "
        "(a code word's is what its registers give from 48 MHz), in ppm and as the drift of "
        "a receiver's sampling point by the middle of the stop bit (past 0.5 bit it reads the "
        "wrong bit), the rate the hardware really makes where the driver's rules are known "
        "(8250 UARTs: uartclk over 16 times the divisor; FTDI adapters: the chip's divisor) "
        "and it differs from the read-back, or that the driver does not say it, and the "
        "framing it kept. --port follows the window's numbering (1-64 ttyS, "
        "65-128 ttyUSB, 129-192 ttyACM, 193-255 ttyAMA); --device names a device on purpose. "
        "Either takes rfc2217://HOST:PORT, a port behind an RFC 2217 server (ser2net, a serial "
        "device server; an IPv6 address in brackets): the server's answers are the read-back, "
        "and what its hardware makes of them is not known. The system console is refused. Exit "
        "status 0 only when the port opened, the driver accepted the value, set 7E1 and a rate "
        "(the real one where known) within half a bit of the one asked for, all ten bytes were "
        "written and none may have been dropped at the close.\n");
    const auto request = std::make_shared<SendTestRequest>();
    // require_option(1) on the group asks for exactly one of its options, so giving neither or
    // both is a parse error and RunSendTest finds one of the two filled.
    CLI::Option_group* where = sendTest->add_option_group("port", "the port to test, one of");
    where->add_option("--port", request->port, "a port number, 1 to 255, or rfc2217://HOST:PORT")
        ->type_name("N");
    where
        ->add_option("--device", request->device,
                     "a device path, e.g. /dev/ttyUSB0, or rfc2217://HOST:PORT")
        ->type_name("PATH");
    where->require_option(1);
    // A second group rather than more options in the first, as each group counts its own: one port
    // and one value are needed. NamedOptions reads the limit of one back from the group, so
    // completion stops offering --code and --row once --rate stands on the line.
    CLI::Option_group* what = sendTest->add_option_group("value", "the rate value, one of");
    what->add_option("--rate", request->rate, "a plain baud rate, e.g. 842105")->type_name("R");
    what->add_option("--code", request->code, "a baud code word in hexadecimal, e.g. 0x71000304")
        ->type_name("HEX");
    what->add_option("--row", request->row, "a row of the settings list: sends its code word")
        ->type_name("ROW");
    what->require_option(1);
    // What completion offers for the port: the numbers of the ports found.
    badWord->values[where->get_option("--port")] = CompletionValue::PortNumbers;
    AddFormat(sendTest, badWord, request->format, false);
    return {sendTest, [request](Context& context) { return RunSendTest(context, *request); }};
}

Subcommand AddLineCheck(CLI::App& app, const BadWord& badWord) {
    CLI::App* lineCheck = NewSubcommand(
        app, "line-check", "proves that characters cross a line at a rate",
        "Sends a test pattern from port A and checks what arrives at port B: both ports raw, "
        "with the same framing and rate value. Counts the characters sent, received, corrupted "
        "(and their wrong bits), lost and extra, resynchronising after a slip; gives the bit "
        "error rate (with no error, its 95 % upper bound, 3 / bits checked), the line rate "
        "measured from the arrival times against the rate asked for (the registers' rate for "
        "a code word) in ppm, and the receiving driver's error counters before and after when "
        "it keeps them. One port alone (--from without --to, or --device without --to-device, "
        "or the same port twice) checks a loopback plug on it. A dead or stalled line, a "
        "vanished device or a port that takes no data ends the check with its reason, and so "
        "does the time it may take (its characters' time at the rate asked for, times 1.5, "
        "plus the gap limit of 2 s). A character that never arrived makes the check "
        "incomplete; one that arrived again (a replay of the pattern included) is extra. The "
        "rate is judged: a driver that set another rate fails the check, and so does a line "
        "measured further off than --rate-tolerance, widened by the measurement's own "
        "uncertainty (a short check measures more coarsely, yet a line 27 % slow or twice as "
        "fast fails at any length); a line that held nothing back (what was sent had arrived "
        "whenever the receiver looked), or whose arrivals come in bursts far above the rate "
        "asked for, or faster than any UART runs, is not paced (a pseudo-terminal fed as fast "
        "as it goes, an emulator) and is not judged, nor is one measured too coarsely for the "
        "frame, which the summary says with the length a check would need. "
        "Error lines go to stdout as they come (the first 1024); on a terminal a progress line "
        "shows on stderr. Ctrl-C stops the check and prints its summary. Exit status 0 only "
        "when characters were checked and every one arrived once, in order and intact, with "
        "nothing else arriving, no line error counted by the driver, and the rate as asked.\n"
        "Two machines: --send-only on one and --receive-only on the other, each with its one "
        "port and the same rate, framing and pattern. The receiver finds its place in the "
        "pattern wherever it starts, before or after the sender; its time counts from the "
        "first character, and a line quiet for 2 s after data ends it (the sender stopped, or "
        "the line). What came before it found its place is checked from there back, so every "
        "character received counts. The sender judges its own rate from how its driver's "
        "output queue drains (TIOCOUTQ) and passes only on that; on a pseudo-terminal, which "
        "does not pace its writer, or where the queue tells too little, it says that the "
        "receiving end must judge the rate, and does not pass.\n"
        "Long runs: --seconds 0 runs until stopped; --report-every S prints a report line "
        "every S seconds with the counts since the start and since the last report; "
        "--stop-on-error ends the check at the first error. --format jsonl writes the report "
        "lines, the error lines and then the summary as one JSON object a line.\n"
        "A pattern of one's own: --pattern file:PATH sends the file's bytes, repeated, each "
        "cut to the data bits (at most 1 MiB); the receiver places itself wherever a short "
        "stretch of the file occurs once in it, and the summary counts the characters it "
        "could not place where the file repeats itself.\n"
        "--pair, repeated, checks many pairs at once (a test rack), with the same settings: "
        "error lines come as they do, each behind its pair's name in brackets, then each pair's "
        "summary under its name, then the total; JSON gives an array of the results, one object "
        "a pair as for one check, with the pair's name. Every pair sends a sequence of its own, "
        "so that a receiver wired to another pair's sender names that pair (crossed cables) "
        "and fails. No port may be in two pairs. Ctrl-C stops every pair and reports them all "
        "(a rack to run until stopped passes at it); SIGTERM, SIGHUP or SIGQUIT stop a check "
        "as killed, so that no pair passes; the exit status is 0 only when every pair "
        "passed.\n"
        "Ports on other machines: any port may be rfc2217://HOST:PORT, a port behind an RFC "
        "2217 server, and a rack may mix them with local ones. The line rate is then measured "
        "from what the far UART paces, as it reaches this machine: the network's delays widen "
        "the measurement's uncertainty, and the summary says by how much.\n");
    const auto request = std::make_shared<LineCheckRequest>();
    // Exactly one of the three ways to name ports must be used. The group counts options and not
    // how often each occurs, so --pair given twice still counts as one.
    CLI::Option_group* where = lineCheck->add_option_group("ports", "the ports, one of");
    // This pointer and the next two are kept because options defined further down refer to them
    // with needs or excludes.
    CLI::Option* fromOption =
        where
            ->add_option("--from", request->from,
                         "port A's number, 1 to 255, or rfc2217://HOST:PORT")
            ->type_name("N");
    CLI::Option* deviceOption =
        where
            ->add_option("--device", request->device,
                         "port A's device, e.g. /dev/ttyUSB0, or rfc2217://HOST:PORT")
            ->type_name("PATH");
    CLI::Option* pairOption =
        where
            ->add_option("--pair", request->pairs,
                         "a pair of ports A:B, each a number, a device path or "
                         "rfc2217://HOST:PORT (A:A a loopback plug); repeated, every pair is "
                         "checked at once")
            ->type_name("A:B");
    where->require_option(1);
    // Stands outside the group, since there it would count as a second way to name the ports and
    // be refused beside --from. As --to needs --from, --to-device needs --device, and the group
    // allows only one of those, --to and --to-device cannot be given together either.
    lineCheck->add_option("--to", request->to, "port B's number or address (with --from)")
        ->type_name("M")
        ->needs(fromOption);
    lineCheck
        ->add_option("--to-device", request->toDevice, "port B's device or address (with --device)")
        ->type_name("PATH")
        ->needs(deviceOption);
    CLI::Option_group* what = lineCheck->add_option_group("value", "the rate value, one of");
    what->add_option("--rate", request->rate, "a plain baud rate, e.g. 115200")->type_name("R");
    what->add_option("--code", request->code, "a baud code word in hexadecimal, e.g. 0x71000304")
        ->type_name("HEX");
    what->add_option("--row", request->row, "a row of the settings list: its code word")
        ->type_name("ROW");
    what->require_option(1);
    // What completion offers for the ports: the numbers of the ports found,
    // and for a pair their devices and links on each side.
    badWord->values[fromOption] = CompletionValue::PortNumbers;
    // get_option finds only options already defined and throws otherwise, so this has to come
    // after --to was added.
    badWord->values[lineCheck->get_option("--to")] = CompletionValue::PortNumbers;
    badWord->values[pairOption] = CompletionValue::PortPairs;
    // The default is written into the description and not captured from the request, so a changed
    // default must be changed in this text as well. The same goes for --rate-tolerance.
    CLI::Option* secondsOption = lineCheck
                                     ->add_option("--seconds", request->seconds,
                                                  "how long to send (default 10; 0 until stopped)")
                                     ->type_name("S");
    // The exclusion is about what stands on the command line; the default duration does not clash
    // with --chars.
    lineCheck->add_option("--chars", request->chars, "how many characters to send instead")
        ->type_name("N")
        ->excludes(secondsOption);
    // The default comes from the middle of the stop bit lying 9.5 bit times after the start edge:
    // a quarter bit over 9.5 is 0.026316, or 26316 ppm. A receiver bears up to half a bit there,
    // about 52632 ppm.
    lineCheck
        ->add_option("--rate-tolerance", request->rateTolerance,
                     "how far the measured line rate may be from the rate expected, in ppm "
                     "(default 26316: a quarter bit by the stop bit, half of what a receiver "
                     "at the rate asked for bears)")
        ->type_name("PPM");
    // The list at the end is what completion suggests, not what is allowed: ParseFraming decides,
    // and a framing such as 5N2 may be typed although the list leaves it out.
    AddChoice(lineCheck, badWord, "--framing", request->framing, ParseFraming,
              "data bits 5-8, parity N, O, E, M or S, stop bits 1 or 2: 8N1, 7E1, 8E2, 7O1, "
              "5N2, ...",
              "FRAMING", "7E1", {"8N1", "7E1", "8E1", "8O1", "7O1", "8N2", "7E2", "5N1"});
    CLI::Option* patternOption =
        AddChoice(lineCheck, badWord, "--pattern", request->pattern, ParsePattern,
                  "prbs (PRBS-15, x^15 + x^14 + 1), count (0, 1, 2, ...) or file:PATH (the file, "
                  "repeated)",
                  "PATTERN", "prbs", {"prbs", "count", "file:"});
    // Marks "file:" as a word that is not complete by itself, so that completion can go on with a
    // file name behind it.
    badWord->fileWords[patternOption] = "file:";
    CLI::Option* sendOnly = lineCheck->add_flag("--send-only", request->sendOnly,
                                                "port A only sends; the receiver runs elsewhere");
    CLI::Option* receiveOnly = lineCheck->add_flag(
        "--receive-only", request->receiveOnly, "port A only receives; the sender runs elsewhere");
    // With one end alone there is no port B on this machine. The options are looked up by name
    // here, so --to and --to-device must have been defined before.
    for (CLI::Option* oneEnd : {sendOnly, receiveOnly}) {
        oneEnd->excludes("--to")->excludes("--to-device");
    }
    // Said once is enough, because the parser records an exclusion on both options. NamedOptions
    // relies on this to list it under each of them.
    sendOnly->excludes(receiveOnly);
    lineCheck
        ->add_option("--report-every", request->reportEvery,
                     "print a report line every S seconds: the counts since the start and since "
                     "the last report")
        ->type_name("S");
    lineCheck->add_flag("--stop-on-error", request->stopOnError,
                        "end the check at the first error");
    // Not AddFormat: this subcommand has a format type and parser of its own, with jsonl and
    // without csv.
    AddChoice(lineCheck, badWord, "--format", request->format, ParseLineCheckFormat,
              "text, json or jsonl (one JSON object a line)", "FORMAT", "text",
              {"text", "json", "jsonl"});
    // No exclusion ties --flow to other options, so the limits its description gives for xonxoff
    // are not enforced by the parser, and a combination outside them reaches RunLineCheck.
    AddChoice(lineCheck, badWord, "--flow", request->flow, ParseFlow,
              "none, rtscts (RTS/CTS) or xonxoff (XON/XOFF, two ports or two machines); with "
              "flow control the receiver pauses now and then, nothing may be lost, the summary "
              "says how long the sender was held, and a sender never held fails the check",
              "FLOW", "none", {"none", "rtscts", "xonxoff"});
    CLI::Option* loopOption = lineCheck->add_flag(
        "--internal-loopback", request->internalLoopback,
        "port A alone, its UART looping what it sends back inside the chip (no plug needed; "
        "taken out again at the end); a driver without the mode is refused");
    CLI::Option* rs485Option = lineCheck->add_flag(
        "--rs485", request->rs485,
        "both ports in the kernel's RS-485 mode, the rest of each port's RS-485 setup kept "
        "unless asked below, and given back at the end");
    // This option and the three after it need --rs485. Without it they are a parse error, so that
    // a wish about RTS or a delay is not dropped unnoticed.
    lineCheck
        ->add_flag("--rts-on-send", request->rtsOnSend,
                   "with --rs485: RTS high while sending (and low after, unless "
                   "--rts-after-send)")
        ->needs(rs485Option);
    lineCheck
        ->add_flag("--rts-after-send", request->rtsAfterSend,
                   "with --rs485: RTS high after sending (and low while sending, unless "
                   "--rts-on-send)")
        ->needs(rs485Option);
    lineCheck
        ->add_option("--delay-before-send", request->delayBeforeSend,
                     "with --rs485: milliseconds between RTS and the first character")
        ->type_name("MS")
        ->needs(rs485Option);
    lineCheck
        ->add_option("--delay-after-send", request->delayAfterSend,
                     "with --rs485: milliseconds between the last character and RTS")
        ->type_name("MS")
        ->needs(rs485Option);
    // The loopback runs inside port A's own chip, so a port B makes no sense, and neither does a
    // single end, since the same port both sends and receives.
    loopOption->excludes("--to")->excludes("--to-device");
    loopOption->excludes(sendOnly)->excludes(receiveOnly);
    // A pair names both its ports itself and is sent and received here, so the options for a port
    // on its own do not go with it. A loopback plug is written as a pair instead, A:A.
    for (CLI::Option* oneEnd : {sendOnly, receiveOnly, loopOption}) oneEnd->excludes(pairOption);
    lineCheck
        ->add_option("--junit", request->junit,
                     "write the pairs' results to FILE as JUnit XML (with --pair): a file is "
                     "written beside and renamed into place (a link stays), a device, a FIFO "
                     "or the standard output written in place")
        ->type_name("FILE")
        ->needs(pairOption);
    return {lineCheck, [request](Context& context) { return RunLineCheck(context, *request); }};
}

// The names an option is called by on the command line, long ones first.
std::vector<std::string> NamesOf(const CLI::Option& option) {
    // The parser stores names without their dashes, so these are put back: "-q,--quiet" gives
    // "--quiet", then "-q". A positional argument has neither kind of name and gives an empty
    // list.
    std::vector<std::string> names;
    for (const std::string& name : option.get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option.get_snames()) names.push_back("-" + name);
    return names;
}

// The options of `app` that take a name, with those of its option groups,
// and its positional arguments. The options of a group that takes one of
// them at most exclude each other.
void NamedOptions(const CLI::App& app, const ParseState& state,
                  std::vector<CompletionOption>& options,
                  std::vector<CompletionPositional>* positionals = nullptr) {
    // The parser keeps an option group as a subcommand without a name, so an empty name tells a
    // group from the program or a real subcommand.
    const bool group = app.get_name().empty();
    for (const CLI::Option* option : app.get_options()) {
        // An option group is a parser of its own, with a help flag nobody can give.
        if (group && option == app.get_help_ptr()) continue;
        const auto words = state.words.find(option);
        // Without a long or short name it is a positional argument. The call for the global
        // options passes no list for these, and they are then skipped.
        if (option->get_lnames().empty() && option->get_snames().empty()) {
            if (positionals != nullptr) {
                positionals->push_back({option->get_name(), option->get_description(),
                                        words != state.words.end() ? words->second
                                                                   : std::vector<std::string>{}});
            }
            continue;
        }
        CompletionOption described;
        described.names = NamesOf(*option);
        described.description = option->get_description();
        described.takesValue = option->get_items_expected_max() != 0;  // 0 for a flag
        described.repeatable = option->get_expected_max() > 1;
        // The type name shown in the help also decides what completion offers, so renaming PATH,
        // FILE or DIR on an option changes its completion. The checks below run from weakest to
        // strongest: --device gets devices from PATH, --framing gets words from its list, and
        // --from, whose type N says nothing, gets the port numbers from `values`.
        const std::string type = option->get_type_name();
        if (type == "FILE") described.value = CompletionValue::Files;
        if (type == "DIR") described.value = CompletionValue::Directories;
        if (type == "PATH") described.value = CompletionValue::Devices;
        if (words != state.words.end()) {
            described.value = CompletionValue::Words;
            described.words = words->second;
        }
        if (const auto value = state.values.find(option); value != state.values.end()) {
            described.value = value->second;
        }
        if (const auto word = state.fileWords.find(option); word != state.fileWords.end()) {
            described.fileWord = word->second;
        }
        // Every name of the other option is listed, long and short, so it is recognised however it
        // was typed.
        for (const CLI::Option* other : option->get_excludes()) {
            for (const std::string& name : NamesOf(*other)) described.excludes.push_back(name);
        }
        // The parser keeps the limit on the group and not on its options, so the exclusions have
        // to be worked out here: in the value group, --rate comes to exclude --code and --row. The
        // group's help flag is left out as above.
        if (group && app.get_require_option_max() == 1) {
            for (const CLI::Option* other : app.get_options()) {
                if (other == option || other == app.get_help_ptr()) continue;
                for (const std::string& name : NamesOf(*other)) described.excludes.push_back(name);
            }
        }
        // The reverse of the exclusions: --to lists --from, --junit lists --pair.
        for (const CLI::Option* other : option->get_needs()) {
            for (const std::string& name : NamesOf(*other)) described.needs.push_back(name);
        }
        options.push_back(std::move(described));
    }
    // An empty filter returns all subcommands defined, where a call without an argument would
    // return just those parsed. Only the nameless ones are entered; without that test the options
    // of each real subcommand would end up among the global ones.
    for (const CLI::App* group : app.get_subcommands({})) {
        if (group->get_name().empty()) NamedOptions(*group, state, options, positionals);
    }
}

// The command line as completion sees it: what the help lists.
CompletionSpec CompletionOf(const CLI::App& app, const ParseState& state) {
    CompletionSpec spec;
    spec.program = app.get_name();
    // No list for positional arguments is passed, so just the named options are collected.
    NamedOptions(app, state, spec.globals);
    for (const CLI::App* command : app.get_subcommands({})) {
        // Nameless entries are option groups, which belong to their parent. An empty help group is
        // how the parser hides a subcommand from the help, and it stays hidden from completion as
        // well.
        if (command->get_name().empty() || command->get_group().empty()) continue;
        CompletionCommand described{command->get_name(), command->get_description(), {}, {}};
        NamedOptions(*command, state, described.options, &described.positionals);
        spec.commands.push_back(std::move(described));
    }
    return spec;
}

}  // namespace

// Returns the exit status and does not end the process itself, for --help and --version too.
int RunCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{
        "The rate table, baud code words, a target-rate finder, the serial port list, the "
        "output test and the line check of Ravok.",
        "ravok-cli"};
    app.require_subcommand(-1);  // at most one; none is reported below
    app.fallthrough();           // the global options may also follow the subcommand
    std::string version = std::string("ravok-cli ") + kVersion;
    // With an empty kCommit the version stands alone, without empty brackets behind it.
    if (*kCommit != '\0') version += std::string(" (commit ") + kCommit + ")";
    app.set_version_flag("--version", version, "Print the version and exit");

    // Starts out as the system's own setup; the two options below overwrite its fields in place
    // during the parse. The help shows the values found here as defaults, so they must be filled
    // in before the options are added.
    port::PortEnvironment environment = port::SystemEnvironment();
    app.add_option("--device-dir", environment.deviceDirectory,
                   "where ports, send-test --port and line-check --from/--to look for device "
                   "nodes")
        ->type_name("DIR")
        ->capture_default_str();
    app.add_option("--sysfs-root", environment.inventoryRoot,
                   "where ports reads what the system knows of each port")
        ->type_name("DIR")
        ->capture_default_str();

    bool quiet = false;
    app.add_flag("-q,--quiet", quiet,
                 "print nothing but failures (on stderr): the exit status tells the rest");

    // One state for all subcommands, so that RunCli has a single place to look for a refused word
    // and completion finds the hints of every option.
    const auto badWord = std::make_shared<ParseState>();
    // The array must live until the command has run: its closures own the requests the options
    // write into. Its order is also the order in which the subcommands were defined, which the
    // completion's list follows.
    const Subcommand subcommands[] = {AddRates(app, badWord),    AddRows(app, badWord),
                                      AddCode(app, badWord),     AddFind(app, badWord),
                                      AddPorts(app, badWord),    AddSendTest(app, badWord),
                                      AddLineCheck(app, badWord)};
    app.footer(kExitStatus);  // after the subcommands, which would start from it

    // Kept out of the array because it needs the finished parser and not a Context; it is handled
    // on its own after the parse.
    CLI::App* completion = NewSubcommand(
        app, "completion", "the shell completion script of bash, zsh or fish",
        "Writes the completion script of SHELL to stdout, made from the same option definitions "
        "as this help. The package installs all three where the shells look for them; for a "
        "build without the package, bash and zsh take it with "
        "'source <(ravok-cli completion bash)' (or zsh), fish with "
        "'ravok-cli completion fish | source'.\n");
    std::string shell;
    // The words are hints for completion only. The parser takes any text for SHELL, and
    // WriteCompletion is what turns an unknown one down.
    badWord->words[completion->add_option("SHELL", shell, "bash, zsh or fish")
                       ->type_name("SHELL")
                       ->required()] = {"bash", "zsh", "fish"};

    int status = kExitFailed;
    try {
        // Besides errors, --help and --version also leave this call as exceptions, so what follows
        // runs only for a line that is to be acted on.
        app.parse(argc, argv);
        // The parser allows one subcommand at most, so the first match is the only one. For
        // completion nothing matches, which is why it is dealt with before the test for a missing
        // subcommand.
        const auto parsed = std::find_if(std::begin(subcommands), std::end(subcommands),
                                         [](const Subcommand& s) { return s.command->parsed(); });
        if (completion->parsed()) {
            // Both outcomes return at once, so the path checks, a refused word and the stop signal
            // further down play no part for this subcommand.
            if (!WriteCompletion(out, shell, CompletionOf(app, *badWord))) {
                err << "ravok-cli: completion: " << QuotedForMessage(shell)
                    << " is not bash, zsh or fish\n";
                return kExitBadInput;
            }
            return kExitOk;
        }
        if (parsed == std::end(subcommands)) {
            err << "ravok-cli: a subcommand is required: rates, rows, code, find, ports, "
                   "send-test, line-check or completion (see --help)\n";
            return kExitBadInput;
        }
        // The global paths are checked before the stored word is rethrown, which settles what is
        // named when both are bad. It happens here and not during the parse, so a bad path does
        // not stand in the way of --help.
        CheckPath(environment.deviceDirectory, "--device-dir");
        CheckPath(environment.inventoryRoot, "--sysfs-root");
        // Rethrown inside the try block, so the InputError handler below words it and sets the
        // status as for any other bad input.
        if (badWord->bad) std::rethrow_exception(badWord->bad);
        // `dropped` writes through this buffer, so it is declared first and both live until the
        // command has returned.
        NullOutput nothing;
        std::ostream dropped(&nothing);
        // With --quiet the report and the second use of `err` go to `dropped`, but the plain `err`
        // between them stays real, so failures are still printed. `quiet` is passed on as well,
        // for what a command decides by itself.
        Context context{quiet ? dropped : out, err,     quiet ? dropped : err,
                        LocaleDecimalSeparator(), environment, quiet};
        status = parsed->run(context);
    } catch (const CLI::ParseError& e) {
        // Help and version arrive here with the code for success. The text goes to `out` and not
        // to `dropped`, so --quiet does not silence it.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            return app.exit(e, out, err);  // --help
        }
        // The parser has an exit code for each kind of error; these are not passed on, since the
        // help promises one status for bad input.
        err << "ravok-cli: " << ParserMessage(e, app) << " (see --help)\n";
        return kExitBadInput;
    } catch (const InputError& e) {
        // Catches the stored word as well as what a command refuses. It stands before the general
        // handler so that bad input ends in kExitBadInput and not in kExitFailed.
        err << "ravok-cli: " << OneLine(e.what()) << '\n';
        status = kExitBadInput;
    } catch (const std::exception& e) {
        // Not the user's input: the system failed us (a file system error in
        // discovery, no memory). Reported, never a crash.
        err << "ravok-cli: " << OneLine(e.what()) << '\n';
        status = kExitFailed;
    }
    // A stop signal ends the program with its own status, whatever else
    // happened; send-test has said what it did about the port.
    const int signal = port::StopRequested();
    // A command that has already ended with the signal's status, such as 143 for SIGTERM (128 +
    // 15), is not reported a second time. In the other cases ReportStop writes its message, and
    // its status replaces the one from the command or a handler.
    if (signal != 0 && status != ExitStatusForSignal(signal)) return ReportStop(err, signal);
    return status;
}

}  // namespace ravok::cli
