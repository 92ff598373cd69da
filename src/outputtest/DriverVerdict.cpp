#include "DriverVerdict.h"

#include <cmath>

#include "model/BaudCode.h"
#include "model/RateSearch.h"

namespace ravok::outputtest {

std::optional<Ratio> RegisterRate(std::uint32_t value) {
    const std::optional<DivisorSetting> setting = DecodeBaudCode(value);
    if (!setting) return std::nullopt;
    return Rate48(ComputeDivider(*setting));
}

bool DriverVerdict::RateUsable() const { return std::fabs(stopBitDrift) <= kMaxStopBitDrift; }

std::optional<DriverVerdict> JudgeConfiguration(const port::ConfigureOutcome& outcome) {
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

    // 0 is no rate (the backends refuse it): nothing to compare with.
    const double error =
        verdict.askedRate.num == 0 ? 0 : RelativeError(verdict.reportedRate, verdict.askedRate);
    verdict.errorPpm = error * 1e6;
    verdict.stopBitDrift = StopBitDrift(error);
    return verdict;
}

}  // namespace ravok::outputtest
