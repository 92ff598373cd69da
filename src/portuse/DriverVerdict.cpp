#include "DriverVerdict.h"

#include <cmath>

#include "model/BaudCode.h"
#include "model/RateSearch.h"

namespace ravok::portuse {

namespace {

// The serial core's port type of the Oxford 16C950 (PORT_16C950).
constexpr std::uint32_t kPort16C950 = 10;

// PCI vendors whose boards 8250_pci sets up for the Oxford Tornado's own
// divisors (pci_oxsemi_tornado_setup): Oxford, Mainpine, Digi, Intashield,
// EndRun.
bool TornadoVendor(std::uint16_t vendor) {
    switch (vendor) {
        case 0x1415:
        case 0x1522:
        case 0x114f:
        case 0x135a:
        case 0x7401:
            return true;
        default:
            return false;
    }
}

}  // namespace

const char* RealRateSourceName(RealRateSource source) {
    switch (source) {
        case RealRateSource::SerialCore:
            return "serialCore";
        case RealRateSource::CustomDivisor:
            return "customDivisor";
        case RealRateSource::Ftdi:
            return "ftdi";
    }
    return "?";
}

bool UsesSerialCoreDivisor(const port::RateFacts& facts) {
    if (facts.maker != port::RateMaker::SerialCore) return false;
    if (facts.driver == "serial8250") return true;
    return facts.driver == "serial" && !TornadoVendor(facts.pciVendor);
}

std::optional<RealRate> RealRateOf(const port::ConfigureOutcome& outcome,
                                   const port::RateFacts& facts) {
    // What the driver read back is what it programmed; a code word read back
    // as registers (where a platform allows it) is no rate to divide.
    if (!outcome.Accepted() || !outcome.ratesArePlain) return std::nullopt;
    if (UsesSerialCoreDivisor(facts)) {
        const SerialCoreClock clock{facts.uartClock, facts.customDivisor, facts.magicMultiplier,
                                    facts.portType == kPort16C950};
        const std::optional<DivisorRate> made = SerialCoreRate(clock, outcome.readBack);
        if (!made) return std::nullopt;
        return RealRate{made->rate,
                        made->custom ? RealRateSource::CustomDivisor : RealRateSource::SerialCore,
                        facts.uartClock, made->divisor, std::nullopt};
    }
    if (facts.maker == port::RateMaker::Ftdi) {
        const std::optional<FtdiChipClass> chip =
            FtdiChipClassOf(facts.bcdDevice, facts.latencyTimer);
        if (!chip) return std::nullopt;
        const std::optional<DivisorRate> made = FtdiRate(*chip, outcome.readBack);
        if (!made) return std::nullopt;
        return RealRate{made->rate, RealRateSource::Ftdi, FtdiBaseClock(*chip, outcome.readBack),
                        made->divisor, chip};
    }
    return std::nullopt;
}

double StopBitMiddle(const port::Framing& framing) {
    return 1 + framing.dataBits + (framing.parity == 'N' ? 0 : 1) + 0.5;
}

bool DriverVerdict::RateUsable() const { return std::fabs(stopBitDrift) <= kMaxStopBitDrift; }

bool DriverVerdict::RealRateDiffers() const {
    return realRate &&
           realRate->rate.num != static_cast<std::int64_t>(readBack) * realRate->rate.den;
}

std::optional<DriverVerdict> JudgeConfiguration(const port::ConfigureOutcome& outcome,
                                                const std::optional<port::RateFacts>& facts) {
    if (!outcome.Accepted()) return std::nullopt;
    DriverVerdict verdict;
    verdict.requested = outcome.requested;
    verdict.readBack = outcome.readBack;
    verdict.framingAsked = outcome.framingAsked;
    verdict.framingSet = outcome.framingSet;
    verdict.registerRate = RegisterRate(outcome.requested);

    // What the user asked for is a rate: a plain one, or the one the code
    // word's registers make.
    verdict.askedRate = verdict.registerRate.value_or(Ratio{outcome.requested, 1});
    // What the driver reports is the read-back taken as a rate, unless the
    // platform lets drivers read code words and the read-back is one.
    verdict.reportedRate = Ratio{outcome.readBack, 1};
    const std::optional<Ratio> readBackRegisters =
        outcome.ratesArePlain ? std::nullopt : RegisterRate(outcome.readBack);
    if (readBackRegisters) {
        verdict.reportedRate = *readBackRegisters;
        verdict.reportedCode = outcome.readBack;
    }
    if (verdict.registerRate && outcome.readBack == outcome.requested) {
        // The code word came back as it went out.
        if (outcome.ratesArePlain) {
            verdict.codeWordTakenAsRate = true;
        } else {
            verdict.codeWordKept = true;
            verdict.reportedCode.reset();
        }
    }

    if (facts) {
        verdict.realRate = RealRateOf(outcome, *facts);
        verdict.realRateUnknown =
            !verdict.realRate && facts->maker != port::RateMaker::PseudoTerminal;
        if (facts->maker == port::RateMaker::Remote) verdict.server = facts->server;
    }
    // The line runs at the real rate where it is known.
    const Ratio judged = verdict.realRate ? verdict.realRate->rate : verdict.reportedRate;
    // 0 is no rate (the backends refuse it): nothing to compare with.
    const double error = verdict.askedRate.num == 0 ? 0 : RelativeError(judged, verdict.askedRate);
    verdict.errorPpm = error * 1e6;
    verdict.stopBitDrift = StopBitMiddle(outcome.framingAsked) * error;
    return verdict;
}

}  // namespace ravok::portuse
