// Everything an RFC 2217 server may send, through the client's protocol,
// cut into reads where the input's first byte says; and the input as a port
// text. Properties: the data handed on is never more than what came in;
// nothing grows without bound (a subnegotiation, the replies a server's
// requests draw, an answer, the signature); after a violation or a refused
// COM-PORT-OPTION nothing more is taken; a port text that is an address
// shows as one that reads back to the same address, with no control
// character in it.

#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "port/Rfc2217Protocol.h"
#include "port/SerialPort.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ravok::port;
    using namespace ravok::port::rfc2217;

    const RemoteAddressParse parse = ParseRemoteAddress(ravok::fuzz::AsText(data, size));
    FUZZ_CHECK(parse.address.has_value() == parse.problem.empty(),
               "a text is an address or has a problem, never both");
    if (parse.address) {
        const std::string shown = parse.address->Text();
        const RemoteAddressParse again = ParseRemoteAddress(shown);
        FUZZ_CHECK(again.address && *again.address == *parse.address,
                   "an address shown reads back as itself");
        for (const char c : shown) {
            FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7F,
                       "an address shows no control character or space");
        }
    }

    if (size == 0) return 0;
    const std::size_t piece = data[0] % 7 + 1;
    ClientSession session;
    session.Start();
    const std::size_t opening = session.Outbox().size();
    std::vector<std::uint8_t> received;
    std::size_t fed = 0;
    bool ended = false;
    for (std::size_t at = 1; at < size; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        const std::size_t before = received.size();
        session.Receive(data + at, n, received);
        fed += n;
        if (ended) FUZZ_CHECK(received.size() == before, "nothing is taken after the end");
        ended = session.Failure() != Violation::None || session.ComPortRefused();
        FUZZ_CHECK(received.size() <= fed, "no more data than came in");
    }
    // Each option refused once a side, agreed to once: three bytes each.
    FUZZ_CHECK(session.Outbox().size() <= opening + 2 * 256 * 3,
               "a server's requests draw a bounded number of replies");
    FUZZ_CHECK(session.Signature().size() <= kMaxSubnegotiation, "the signature is bounded");
    for (std::size_t code = 0; code < kCommandCount; ++code) {
        const auto answer = session.TakeAnswer(static_cast<Command>(code));
        FUZZ_CHECK(!answer || answer->size() < kMaxSubnegotiation, "an answer is bounded");
    }
    return 0;
}
