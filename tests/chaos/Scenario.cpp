#include "tests/chaos/Scenario.h"

#include <algorithm>
#include <random>
#include <sstream>

namespace chaostest {
namespace {

constexpr std::uint64_t kWriteUnit = 8192;  // the engine's read and write buffer

class Dice {
public:
    explicit Dice(std::uint32_t seed) : random_(seed) {}
    /// True with probability `p`.
    bool Chance(double p) { return std::bernoulli_distribution(p)(random_); }
    /// A whole number in [low, high].
    std::uint64_t Between(std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
    }
    double Fraction() { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); }
    template <typename T, std::size_t N>
    T Pick(const T (&choices)[N]) {
        return choices[Between(0, N - 1)];
    }

private:
    std::mt19937 random_;
};

std::uint64_t DrawSize(Dice& dice) {
    const double kind = dice.Fraction();
    if (kind < 0.05) return 0;
    if (kind < 0.10) return 1;
    if (kind < 0.15) return 2;
    if (kind < 0.35) return dice.Between(3, 20000);
    // Several segments; most end inside a write buffer, some exactly on one.
    const std::uint64_t buffers = dice.Between(8, 80);
    return buffers * kWriteUnit + (kind < 0.85 ? dice.Between(1, kWriteUnit - 1) : 0);
}

std::vector<Fault> DrawFaults(Dice& dice, const Scenario& scenario) {
    static const FaultKind kFtpFaults[] = {FaultKind::kDrop, FaultKind::kStall,
                                           FaultKind::kUnavailable};
    static const FaultKind kPlainFaults[] = {FaultKind::kDrop, FaultKind::kDrop, FaultKind::kStall,
                                             FaultKind::kUnavailable};
    static const FaultKind kRangedFaults[] = {
        FaultKind::kDrop,
        FaultKind::kDrop,
        FaultKind::kStall,
        FaultKind::kUnavailable,
        FaultKind::kWholeFileToRange,
        FaultKind::kShiftedContentRange,
        FaultKind::kWrongTotal,
        FaultKind::kNoContentRange,
    };
    std::vector<Fault> faults(dice.Between(0, 2 * scenario.connections + 2));
    for (Fault& fault : faults) {
        if (dice.Chance(0.35)) continue;  // this answer is correct
        fault.kind = scenario.ftp      ? dice.Pick(kFtpFaults)
                     : scenario.ranges ? dice.Pick(kRangedFaults)
                                       : dice.Pick(kPlainFaults);
        fault.at = dice.Fraction();
    }
    return faults;
}

const char* WriterFaultName(WriterFault fault) {
    switch (fault) {
        case WriterFault::kNone:
            return "none";
        case WriterFault::kFileSizeLimit:
            return "file-size limit";
        case WriterFault::kFullDisk:
            return "full disk";
    }
    return "?";
}

}  // namespace

const char* FaultName(FaultKind kind) {
    switch (kind) {
        case FaultKind::kNone:
            return "ok";
        case FaultKind::kDrop:
            return "drop";
        case FaultKind::kStall:
            return "stall";
        case FaultKind::kUnavailable:
            return "unavailable";
        case FaultKind::kWholeFileToRange:
            return "200-to-range";
        case FaultKind::kShiftedContentRange:
            return "shifted-content-range";
        case FaultKind::kWrongTotal:
            return "wrong-total";
        case FaultKind::kNoContentRange:
            return "no-content-range";
    }
    return "?";
}

Scenario DrawScenario(std::uint32_t seed) {
    Dice dice(seed);
    Scenario scenario;
    scenario.seed = seed;
    scenario.size = DrawSize(dice);
    static const int kConnections[] = {1, 2, 3, 4, 8};
    scenario.connections = dice.Pick(kConnections);
    scenario.ftp = dice.Chance(0.3);
    scenario.ranges = dice.Chance(0.75);
    scenario.chunked = !scenario.ftp && dice.Chance(0.3);
    scenario.sizeKnown = !scenario.ftp || dice.Chance(0.8);
    scenario.faults = DrawFaults(dice, scenario);
    scenario.faultsRepeat = !scenario.faults.empty() && dice.Chance(0.08);
    scenario.retries = static_cast<int>(dice.Between(2, 6));

    if (dice.Chance(0.15)) {
        scenario.runner = Runner::kKillResume;
        scenario.kills = static_cast<int>(dice.Between(1, 2));
        for (int i = 0; i < scenario.kills; ++i) {
            scenario.killDelaysMs.push_back(static_cast<int>(dice.Between(0, 250)));
        }
        // About half a second per segment, so most kills land mid-transfer.
        scenario.rateLimit = std::max<std::uint64_t>(
            32 * 1024, 2 * scenario.size / static_cast<std::uint64_t>(scenario.connections));
    } else if (dice.Chance(0.12)) {
        scenario.writerFault =
            dice.Chance(0.5) ? WriterFault::kFileSizeLimit : WriterFault::kFullDisk;
        scenario.writerLimit = scenario.writerFault == WriterFault::kFileSizeLimit
                                   ? dice.Between(0, scenario.size + kWriteUnit)
                                   : 4096 * dice.Between(1, scenario.size / 4096 + 3);
    }
    return scenario;
}

std::string Scenario::Describe() const {
    std::ostringstream text;
    text << "seed " << seed << ": " << size << " bytes, " << connections << " connection(s), "
         << (ftp ? "FTP" : "HTTP") << (ranges ? " with ranges" : " without ranges");
    if (!ftp) text << (chunked ? ", chunked" : ", sized");
    if (ftp && !sizeKnown) text << ", SIZE refused";
    text << ", retries " << retries << ", faults [";
    for (std::size_t i = 0; i < faults.size(); ++i) {
        text << (i ? " " : "") << FaultName(faults[i].kind);
        if (faults[i].kind != FaultKind::kNone && faults[i].kind != FaultKind::kUnavailable) {
            text << "@" << static_cast<int>(faults[i].at * 100) << "%";
        }
    }
    text << "]" << (faultsRepeat ? " repeating" : "");
    if (writerFault != WriterFault::kNone) {
        text << ", writer: " << WriterFaultName(writerFault) << " " << writerLimit;
    }
    if (runner == Runner::kKillResume) {
        text << ", tessary-get killed after";
        for (const int delay : killDelaysMs) text << " " << delay << "ms";
        text << " then resumed (" << rateLimit << " B/s per connection)";
    } else {
        text << ", in-process task";
    }
    return text.str();
}

}  // namespace chaostest
