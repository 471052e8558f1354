#include "tests/chaos/Scenario.h"

#include <algorithm>
#include <cmath>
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

/// A fault of one answer that the scenario's protocol and ranges allow.
Fault DrawFault(Dice& dice, const Scenario& scenario) {
    static const FaultKind kFtpFaults[] = {
        FaultKind::kDrop,           FaultKind::kDrop,  FaultKind::kDropThen226,
        FaultKind::kDropThenSilent, FaultKind::kStall, FaultKind::kUnavailable,
        FaultKind::kRestRefusedOn,
    };
    static const FaultKind kPlainFaults[] = {
        FaultKind::kDrop,           FaultKind::kDrop,
        FaultKind::kStall,          FaultKind::kUnavailable,
        FaultKind::kGzipChunked,    FaultKind::kIdentityChunked,
        FaultKind::kUnknownCoding,  FaultKind::kLengthAndChunked,
        FaultKind::kShortChunkSize,
    };
    static const FaultKind kRangedFaults[] = {
        FaultKind::kDrop,
        FaultKind::kDrop,
        FaultKind::kStall,
        FaultKind::kUnavailable,
        FaultKind::kWholeFileToRange,
        FaultKind::kShiftedContentRange,
        FaultKind::kWrongTotal,
        FaultKind::kNoContentRange,
        FaultKind::kRangeBodyMismatch,
        FaultKind::kGzipChunked,
        FaultKind::kIdentityChunked,
        FaultKind::kUnknownCoding,
        FaultKind::kLengthAndChunked,
        FaultKind::kShortChunkSize,
    };
    Fault fault;
    fault.kind = scenario.ftp      ? dice.Pick(kFtpFaults)
                 : scenario.ranges ? dice.Pick(kRangedFaults)
                                   : dice.Pick(kPlainFaults);
    fault.at = dice.Fraction();
    return fault;
}

std::vector<Fault> DrawFaults(Dice& dice, const Scenario& scenario) {
    std::vector<Fault> faults(dice.Between(0, 2 * scenario.connections + 2));
    for (Fault& fault : faults) {
        if (dice.Chance(0.35)) continue;  // this answer is correct
        fault = DrawFault(dice, scenario);
    }
    return faults;
}

/// Whether the validators of two versions differ: a shared date tells nothing.
bool ValidatorsTellVersionsApart(const Scenario& scenario) {
    return scenario.etag || (scenario.lastModified && !scenario.rangeHabits.oneDate);
}

/// Servers that serve ranges whatever "If-Range" says, weak ETags, one date
/// for every version, ranges answered with more than was asked, and a stray
/// 200 of the whole file to a ranged request.
void DrawRangeHabits(Dice& habits, Scenario& scenario) {
    if (scenario.ftp) return;
    RangeHabits& drawn = scenario.rangeHabits;
    drawn.ignoresIfRange = habits.Chance(0.3);
    drawn.weakETag = scenario.etag && habits.Chance(0.4);
    drawn.oneDate = scenario.lastModified && habits.Chance(0.4);
    if (habits.Chance(0.2))
        drawn.shortestRange = habits.Chance(0.5) ? 64 * 1024 : habits.Between(2, 20000);
    if (scenario.ranges && habits.Chance(0.2)) {
        const auto at = habits.Between(0, scenario.faults.size());
        scenario.faults.insert(scenario.faults.begin() + static_cast<std::ptrdiff_t>(at),
                               Fault{FaultKind::kWholeFileToRange, 0.0});
    }
}

std::string RangeHabitsText(const RangeHabits& habits) {
    std::string text;
    if (habits.ignoresIfRange) text += ", If-Range ignored";
    if (habits.weakETag) text += ", weak ETag";
    if (habits.oneDate) text += ", one Last-Modified for all";
    if (habits.shortestRange > 0)
        text += ", ranges of at least " + std::to_string(habits.shortestRange) + " bytes";
    return text;
}

/// A size for the next version: the same, shorter or longer.
std::uint64_t DrawNextSize(Dice& dice, std::uint64_t size) {
    const double kind = dice.Fraction();
    if (kind < 0.4) return size;
    if (kind < 0.7 && size > 0) return dice.Between(0, size - 1);
    return size + dice.Between(1, size + 20000);
}

/// Later versions of the remote file. A change within a run that nothing but
/// the content tells apart cannot be seen by any client, so without
/// validators such a change alters the size; a change between runs differs
/// from the bytes before everywhere, so the bytes fetched again show it.
std::vector<RemoteVersion> DrawVersions(Dice& dice, const Scenario& scenario) {
    std::vector<RemoteVersion> versions;
    const int count = dice.Chance(0.55) ? 0 : dice.Chance(0.65) ? 1 : 2;
    const bool validators = ValidatorsTellVersionsApart(scenario);
    RemoteVersion previous{scenario.size, false, scenario.ranges, scenario.framing, 0, 0};
    const std::uint64_t answers =
        scenario.faults.size() + 2 * static_cast<std::uint64_t>(scenario.connections) + 2;
    for (int i = 0; i < count; ++i) {
        RemoteVersion next = previous;
        next.fromRun = -1;
        next.fromAnswer = -1;
        next.size = DrawNextSize(dice, previous.size);
        next.localEdit =
            validators && next.size == previous.size && next.size >= 3 && dice.Chance(0.3);
        if (!scenario.ftp && dice.Chance(0.3)) {
            // The size appears or disappears, or only the ranges go.
            static const Framing kFramings[] = {Framing::kSized, Framing::kChunked,
                                                Framing::kToClose};
            const bool sizeShown = previous.ranges || previous.framing == Framing::kSized;
            next.ranges = !sizeShown;
            next.framing = sizeShown ? dice.Pick(kFramings) : Framing::kSized;
        }
        const bool byRun = scenario.ftp || (scenario.Runs() > 1 && dice.Chance(0.5));
        // Each version comes after the one before it.
        if (byRun) {
            const auto after = static_cast<std::uint64_t>(std::max(previous.fromRun, 0));
            next.fromRun = static_cast<int>(
                dice.Between(after + 1, std::max<std::uint64_t>(after + 1, scenario.Runs())));
        } else {
            const auto after = static_cast<std::uint64_t>(std::max(previous.fromAnswer, 0));
            next.fromAnswer = static_cast<int>(dice.Between(after + 1, after + answers));
            if (!validators && next.size == previous.size) next.size += dice.Between(1, 5000);
        }
        versions.push_back(next);
        previous = next;
    }
    return versions;
}

std::uint64_t LargestSize(const Scenario& scenario) {
    std::uint64_t largest = scenario.size;
    for (const auto& version : scenario.versions) largest = std::max(largest, version.size);
    return largest;
}

void DrawKills(Dice& dice, Scenario& scenario) {
    const int kills = dice.Chance(0.3) ? 0 : static_cast<int>(dice.Between(1, 4));
    for (int i = 0; i < kills; ++i) {
        Kill kill;
        kill.atNaming = dice.Chance(0.2);
        // Up to a little beyond the transfer's half second per segment, so
        // some land in the final flush and rename.
        kill.delayMs = static_cast<int>(dice.Between(0, 700));
        scenario.kills.push_back(kill);
    }
}

void DrawCommandLine(Dice& dice, Scenario& scenario) {
    if (dice.Chance(0.25)) {
        static const ExistingFile kKinds[] = {
            ExistingFile::kUnrelated, ExistingFile::kPrefixOfCurrent, ExistingFile::kPrefixOfOld};
        scenario.existing = dice.Pick(kKinds);
        scenario.existingSize = scenario.existing == ExistingFile::kUnrelated
                                    ? dice.Between(0, 2 * scenario.size + 10)
                                    : dice.Between(0, scenario.size);
    }
    scenario.plantedPart = dice.Chance(0.1);
    scenario.plantedSegments = !scenario.plantedPart && dice.Chance(0.1);
    scenario.inputList = dice.Chance(0.2);
    scenario.secondAddress = scenario.inputList && dice.Chance(0.5);
    scenario.secondSameSize = scenario.secondAddress && dice.Chance(0.5);
    scenario.jobs = scenario.inputList ? static_cast<int>(dice.Between(1, 3)) : 1;
    scenario.continuePartial = dice.Chance(0.3);
    scenario.overwrite = dice.Chance(0.2);
    // --checksum applies to every address of the command line.
    const double checksum = scenario.secondAddress ? 0.0 : dice.Fraction();
    scenario.checksum = checksum < 0.6   ? Checksum::kNone
                        : checksum < 0.9 ? Checksum::kRight
                                         : Checksum::kWrong;
}

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
// A file this large is split into pieces that workers done early help with.
constexpr std::uint64_t kLargeFile = kMiB;
// What an unlimited connection on the loopback counts as when timing kills.
constexpr double kUnlimitedRate = 64.0 * kMiB;
constexpr int kLongTimeoutMs = 3000;

/// In a share of scenarios: a file of 1 to 4 MiB on 2 to 8 connections.
void DrawLargeFile(Dice& network, Scenario& scenario) {
    if (!network.Chance(0.2)) return;
    scenario.size = network.Between(kLargeFile, 4 * kMiB);
    static const int kConnections[] = {2, 3, 4, 6, 8};
    scenario.connections = network.Pick(kConnections);
}

std::uint64_t DrawRate(Dice& network) {
    const double kind = network.Fraction();
    return kind < 0.35 ? 0 : kind < 0.65 ? 8 * kMiB : kind < 0.85 ? 2 * kMiB : 512 * kKiB;
}

/// `rate`, or a faster one where `bytes` would take longer than `budgetMs`
/// at it: the slowest connection sets the run's time.
std::uint64_t Affordable(std::uint64_t rate, double bytes, double budgetMs) {
    while (rate != 0 && 1000 * bytes / static_cast<double>(rate) > budgetMs) rate *= 4;
    return rate;
}

/// Uneven connection rates, some of which change midway. At most one
/// connection pauses or stalls, so that a retry or a replacement meets a
/// connection that delivers.
std::vector<ConnectionPace> DrawPaces(Dice& network, const Scenario& scenario) {
    if (!network.Chance(scenario.size >= kLargeFile ? 0.85 : 0.35)) return {};
    const auto segment =
        static_cast<double>(LargestSize(scenario)) / (scenario.ranges ? scenario.connections : 1);
    // Mostly short enough for a run of about a second; in some long enough
    // for a slow connection to be seen and replaced.
    const double budgetMs = network.Chance(0.15) ? 8000 : 2500;
    std::vector<ConnectionPace> paces(network.Between(2, 5));
    bool halting = false;
    for (ConnectionPace& pace : paces) {
        pace.rate = Affordable(DrawRate(network), segment, budgetMs);
        if (!network.Chance(0.25)) continue;
        pace.at = network.Fraction();
        const double kind = network.Fraction();
        if (halting || kind < 0.5) {
            pace.change = PaceChange::kSlowDown;
            pace.slowRate = network.Between(128 * kKiB, 512 * kKiB);
            if (pace.rate > 0) pace.slowRate = std::min(pace.slowRate, pace.rate / 4);
            pace.slowRate = Affordable(pace.slowRate, segment * (1 - pace.at), budgetMs);
            // A slow-down beyond the budget is none.
            if (pace.rate > 0 && pace.slowRate >= pace.rate) pace = ConnectionPace{pace.rate};
            continue;
        }
        halting = true;
        if (!scenario.ftp && kind >= 0.8) {
            pace.change = PaceChange::kStall;
            continue;
        }
        // An FTP data connection waits its session's own 30 s instead of the
        // time-out, so its pauses stay short.
        pace.change = PaceChange::kPause;
        pace.pauseMs = static_cast<int>(scenario.ftp ? network.Between(200, 1000)
                                                     : network.Between(800, 2500));
    }
    return paces;
}

bool Halts(const ConnectionPace& pace) {
    return pace.change == PaceChange::kPause || pace.change == PaceChange::kStall;
}

/// About how long the slowest segment of the largest content takes at its
/// connection's pace when no worker helps it.
double SlowestSegmentMs(const Scenario& scenario) {
    const int segments = scenario.ranges ? scenario.connections : 1;
    const double segment = static_cast<double>(LargestSize(scenario)) / segments;
    // The HTTP probe opens the first connection; FTP paces data connections only.
    const std::size_t first = scenario.ftp ? 0 : 1;
    double slowest = 0;
    for (std::size_t i = first; i < first + static_cast<std::size_t>(segments); ++i) {
        const ConnectionPace& pace = scenario.paces[i % scenario.paces.size()];
        const double rate = pace.rate > 0 ? static_cast<double>(pace.rate) : kUnlimitedRate;
        double ms = 1000 * segment / rate;
        if (pace.change == PaceChange::kSlowDown)
            ms = 1000 * segment *
                 (pace.at / rate + (1 - pace.at) / static_cast<double>(pace.slowRate));
        if (pace.change == PaceChange::kPause) ms += pace.pauseMs;
        if (pace.change == PaceChange::kStall) ms += scenario.timeoutMs;
        slowest = std::max(slowest, ms);
    }
    return slowest;
}

/// Faults for the answers after the first round: a large file's helpers and
/// the next ranges of kept-alive connections ask late.
void DrawLateFaults(Dice& network, Scenario& scenario) {
    if (scenario.size < kLargeFile || scenario.faultsRepeat) return;
    const auto late = network.Between(0, 3 * static_cast<std::uint64_t>(scenario.connections));
    for (std::uint64_t i = 0; i < late; ++i)
        scenario.faults.push_back(network.Chance(0.25) ? DrawFault(network, scenario) : Fault{});
}

/// How the HTTP server treats connections kept alive between requests.
void DrawSessionHabits(Dice& network, Scenario& scenario) {
    if (network.Chance(0.25)) {
        scenario.closeAnnounced = network.Chance(0.5);
        scenario.closeAfterAnswers =
            static_cast<int>(network.Between(scenario.closeAnnounced ? 2 : 1, 4));
    }
    if (scenario.closeAfterAnswers != 1 && network.Chance(0.15)) {
        const int last = scenario.closeAfterAnswers > 0 ? scenario.closeAfterAnswers : 4;
        scenario.resetAtRequest =
            static_cast<int>(network.Between(2, static_cast<std::uint64_t>(last)));
    }
}

/// What a real network adds to the scenario: uneven and changing connection
/// rates, connections closed or reset between requests, faults on later
/// answers, kills spread over a paced transfer.
void DrawNetwork(Dice& network, Scenario& scenario) {
    scenario.paces = DrawPaces(network, scenario);
    DrawLateFaults(network, scenario);
    const bool halts = std::any_of(scenario.paces.begin(), scenario.paces.end(), Halts);
    const bool stallFaults =
        std::any_of(scenario.faults.begin(), scenario.faults.end(),
                    [](const Fault& fault) { return fault.kind == FaultKind::kStall; });
    // A time-out longer than a pause lets the engine see a connection that
    // delivers nothing while others deliver before the time-out does.
    if (!scenario.ftp && halts && !stallFaults && network.Chance(0.3))
        scenario.timeoutMs = kLongTimeoutMs;
    if (!scenario.ftp) DrawSessionHabits(network, scenario);
    if (scenario.runner == Runner::kTask) scenario.adaptive = network.Chance(0.6);
    // Two addresses of one server let the downloads of a run share connections.
    if (!scenario.ftp && scenario.inputList && !scenario.secondAddress &&
        scenario.checksum == Checksum::kNone && network.Chance(0.5)) {
        scenario.secondAddress = true;
        scenario.secondSameSize = network.Chance(0.5);
        scenario.secondOnSameServer = true;
    } else {
        scenario.secondOnSameServer =
            scenario.secondAddress && !scenario.ftp && network.Chance(0.75);
    }
    if (!scenario.paces.empty()) {
        const auto span =
            static_cast<std::uint64_t>(std::min(5000.0, 1.3 * SlowestSegmentMs(scenario) + 50));
        for (Kill& kill : scenario.kills) kill.delayMs = static_cast<int>(network.Between(0, span));
    }
}

/// FTP servers with and without MDTM, same-size changes that leave the bytes
/// a resume fetches again as they were, validators files lost between runs
/// and a naming step without RENAME_NOREPLACE.
void DrawVersionChecks(std::uint32_t seed, Scenario& scenario) {
    Dice checks(seed ^ 0x6d64746du);
    if (scenario.ftp) scenario.ftpModifiedTime = checks.Chance(0.5);
    // A same-size change that a resume fetches none of is seen only through a
    // validator that differs between versions: one date for all is none.
    const bool validators = ValidatorsTellVersionsApart(scenario) || scenario.ftpModifiedTime;
    std::uint64_t previous = scenario.size;
    for (RemoteVersion& version : scenario.versions) {
        if (validators && !version.localEdit && previous >= 3 && checks.Chance(0.4)) {
            version.size = previous;
            version.headEdit = true;
        }
        previous = version.size;
    }
    if (checks.Chance(0.2))
        scenario.validatorsLoss =
            checks.Chance(0.5) ? ValidatorsLoss::kRemoved : ValidatorsLoss::kEmptied;
    if (scenario.runner == Runner::kTask) scenario.namingWithoutNoReplace = checks.Chance(0.25);
}

const char* ValidatorsLossName(ValidatorsLoss loss) {
    switch (loss) {
        case ValidatorsLoss::kNone:
            return "kept";
        case ValidatorsLoss::kRemoved:
            return "removed";
        case ValidatorsLoss::kEmptied:
            return "emptied";
    }
    return "?";
}

std::string RateText(std::uint64_t rate) {
    if (rate == 0) return "unlimited";
    if (rate % kMiB == 0) return std::to_string(rate / kMiB) + " MiB/s";
    return std::to_string(rate / kKiB) + " KiB/s";
}

std::string PaceText(const ConnectionPace& pace) {
    const std::string at = " @" + std::to_string(static_cast<int>(pace.at * 100)) + "%";
    switch (pace.change) {
        case PaceChange::kNone:
            return RateText(pace.rate);
        case PaceChange::kSlowDown:
            return RateText(pace.rate) + " slowing to " + RateText(pace.slowRate) + at;
        case PaceChange::kPause:
            return RateText(pace.rate) + " pausing " + std::to_string(pace.pauseMs) + "ms" + at;
        case PaceChange::kStall:
            return RateText(pace.rate) + " stalling" + at;
    }
    return "?";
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

const char* FramingName(Framing framing) {
    switch (framing) {
        case Framing::kSized:
            return "sized";
        case Framing::kChunked:
            return "chunked";
        case Framing::kToClose:
            return "to the close";
    }
    return "?";
}

const char* SizeReplyName(SizeReply reply) {
    switch (reply) {
        case SizeReply::kTrue:
            return "SIZE true";
        case SizeReply::kRefused550:
            return "SIZE refused 550";
        case SizeReply::kRefused500:
            return "SIZE refused 500";
        case SizeReply::kRefused502:
            return "SIZE refused 502";
        case SizeReply::kSmaller:
            return "SIZE smaller by";
        case SizeReply::kLarger:
            return "SIZE larger by";
    }
    return "?";
}

const char* ExistingName(ExistingFile existing) {
    switch (existing) {
        case ExistingFile::kNone:
            return "none";
        case ExistingFile::kUnrelated:
            return "unrelated";
        case ExistingFile::kPrefixOfCurrent:
            return "prefix of the current version";
        case ExistingFile::kPrefixOfOld:
            return "prefix of another version";
    }
    return "?";
}

}  // namespace

std::uint64_t Within(double at, std::uint64_t length) {
    return static_cast<std::uint64_t>(std::floor(at * static_cast<double>(length)));
}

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
        case FaultKind::kGzipChunked:
            return "te-gzip-chunked";
        case FaultKind::kIdentityChunked:
            return "te-identity-chunked";
        case FaultKind::kUnknownCoding:
            return "te-unknown";
        case FaultKind::kLengthAndChunked:
            return "length-and-chunked";
        case FaultKind::kShortChunkSize:
            return "short-chunk-size";
        case FaultKind::kRangeBodyMismatch:
            return "range-body-mismatch";
        case FaultKind::kDropThen226:
            return "drop-then-226";
        case FaultKind::kDropThenSilent:
            return "drop-then-silence";
        case FaultKind::kRestRefusedOn:
            return "rest-refused-from-now";
    }
    return "?";
}

Scenario DrawScenario(std::uint32_t seed) {
    Dice dice(seed);
    // The network's draws come from dice of their own, so that adding them
    // left the other draws of a seed as they were, but for a large file's.
    Dice network(seed ^ 0x6e657477u);
    Scenario scenario;
    scenario.seed = seed;
    scenario.size = DrawSize(dice);
    static const int kConnections[] = {1, 2, 3, 4, 8};
    scenario.connections = dice.Pick(kConnections);
    DrawLargeFile(network, scenario);
    scenario.ftp = dice.Chance(0.3);
    scenario.ranges = dice.Chance(0.75);
    if (!scenario.ftp) {
        const double framing = dice.Fraction();
        scenario.framing = framing < 0.6   ? Framing::kSized
                           : framing < 0.9 ? Framing::kChunked
                                           : Framing::kToClose;
        scenario.etag = dice.Chance(0.35);
        scenario.lastModified = dice.Chance(0.35);
    } else {
        const double reply = dice.Fraction();
        scenario.sizeReply = reply < 0.6    ? SizeReply::kTrue
                             : reply < 0.67 ? SizeReply::kRefused550
                             : reply < 0.74 ? SizeReply::kRefused500
                             : reply < 0.81 ? SizeReply::kRefused502
                             : reply < 0.9  ? SizeReply::kSmaller
                                            : SizeReply::kLarger;
        if (scenario.sizeReply == SizeReply::kSmaller && scenario.size == 0)
            scenario.sizeReply = SizeReply::kLarger;
        scenario.sizeLie = dice.Between(1, std::max<std::uint64_t>(1, scenario.size / 2));
    }
    scenario.faults = DrawFaults(dice, scenario);
    scenario.faultsRepeat = !scenario.faults.empty() && dice.Chance(0.08);
    scenario.retries = static_cast<int>(dice.Between(2, 6));

    if (dice.Chance(0.4)) {
        scenario.runner = Runner::kGet;
        // Larger files for later kills: still about half a second per segment.
        if (dice.Chance(0.2))
            scenario.size = dice.Between(1, 6) * 1024 * 1024 + dice.Between(0, 9999);
        DrawKills(dice, scenario);
        DrawCommandLine(dice, scenario);
    } else if (dice.Chance(0.12)) {
        scenario.writerFault =
            dice.Chance(0.5) ? WriterFault::kFileSizeLimit : WriterFault::kFullDisk;
        scenario.writerLimit = scenario.writerFault == WriterFault::kFileSizeLimit
                                   ? dice.Between(0, scenario.size + kWriteUnit)
                                   : 4096 * dice.Between(1, scenario.size / 4096 + 3);
    }
    Dice habits(seed ^ 0x72616e67u);  // apart, as the network's
    DrawRangeHabits(habits, scenario);
    scenario.versions = DrawVersions(dice, scenario);
    if (!scenario.ftp) {
        // Drawn apart, so that adding them left every other draw of a seed as it was.
        Dice connections(seed ^ 0x6b656570u);
        if (connections.Chance(0.3))
            scenario.idleCloseMs = static_cast<int>(connections.Between(1, 100));
        scenario.connectionClose = connections.Chance(0.2);
    }
    DrawVersionChecks(seed, scenario);
    DrawNetwork(network, scenario);
    if (scenario.runner == Runner::kGet && scenario.paces.empty()) {
        scenario.rateLimit = std::max<std::uint64_t>(
            32 * 1024,
            2 * LargestSize(scenario) / static_cast<std::uint64_t>(scenario.connections));
    }
    return scenario;
}

std::string Scenario::Describe() const {
    std::ostringstream text;
    text << "seed " << seed << ": " << size << " bytes, " << connections << " connection(s), "
         << (ftp ? "FTP" : "HTTP") << (ranges ? " with ranges" : " without ranges");
    if (!ftp) {
        text << ", " << FramingName(framing);
        if (idleCloseMs > 0) text << ", idle connections closed after " << idleCloseMs << "ms";
        if (connectionClose) text << ", Connection: close";
        if (closeAfterAnswers > 0)
            text << ", connections closed after " << closeAfterAnswers << " answer(s) "
                 << (closeAnnounced ? "announced" : "unannounced");
        if (resetAtRequest > 0) text << ", reused connections reset at request " << resetAtRequest;
        if (etag) text << ", ETag";
        if (lastModified) text << ", Last-Modified";
        text << RangeHabitsText(rangeHabits);
    } else {
        text << ", " << SizeReplyName(sizeReply);
        if (sizeReply == SizeReply::kSmaller || sizeReply == SizeReply::kLarger)
            text << " " << sizeLie;
        text << (ftpModifiedTime ? ", MDTM" : ", no MDTM");
    }
    for (const RemoteVersion& version : versions) {
        text << ", then " << version.size << " bytes" << (version.localEdit ? " (edited)" : "")
             << (version.headEdit ? " (first bytes edited)" : "");
        if (!ftp)
            text << " " << FramingName(version.framing)
                 << (version.ranges ? " with ranges" : " without ranges");
        if (version.fromRun >= 0) text << " from run " << version.fromRun;
        if (version.fromAnswer >= 0) text << " from answer " << version.fromAnswer;
    }
    if (!paces.empty()) {
        text << ", paces [";
        for (std::size_t i = 0; i < paces.size(); ++i)
            text << (i ? ", " : "") << PaceText(paces[i]);
        text << "]";
    }
    if (timeoutMs != 300) text << ", time-out " << timeoutMs << "ms";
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
    if (validatorsLoss != ValidatorsLoss::kNone)
        text << ", validators file " << ValidatorsLossName(validatorsLoss) << " between runs";
    if (namingWithoutNoReplace) text << ", naming without RENAME_NOREPLACE";
    if (runner == Runner::kTask) {
        text << ", in-process task" << (adaptive ? " adapting" : "");
        return text.str();
    }
    text << ", tessary-get";
    if (continuePartial) text << " --continue";
    if (overwrite) text << " --overwrite";
    if (checksum != Checksum::kNone)
        text << " --checksum (" << (checksum == Checksum::kRight ? "right" : "wrong") << ")";
    if (inputList)
        text << " -i -j " << jobs
             << (secondAddress ? " with a second address of the same name" : "")
             << (secondSameSize ? " and size" : "")
             << (secondOnSameServer ? " on the same server" : "");
    if (existing != ExistingFile::kNone)
        text << ", existing file: " << ExistingName(existing) << " " << existingSize << " bytes";
    if (plantedPart) text << ", planted part file";
    if (plantedSegments) text << ", planted segment files";
    if (kills.empty())
        text << ", not killed";
    else {
        text << ", killed";
        for (const Kill& kill : kills) {
            if (kill.atNaming)
                text << " at naming";
            else
                text << " after " << kill.delayMs << "ms";
        }
        text << " then resumed";
    }
    if (paces.empty()) text << " (" << rateLimit << " B/s per connection)";
    return text.str();
}

}  // namespace chaostest
