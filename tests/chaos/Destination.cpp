/*
 * Prepares the files a download finds in its folder and reads back what ends up under final names.
 * PlantFiles picks at most one file for the final name, then adds a part file and segment files
 * independently, so all three kinds can be present together. LoseValidators instead damages a file
 * that must already exist, and leaves the plan's other files alone.
 */
#include "tests/chaos/Destination.h"

#include <filesystem>
#include <regex>

#include "common/Text.h"
#include "downloader/layout/FilePart.h"
#include "downloader/layout/FileSegmentHeader.h"
#include "downloader/layout/FileSegmentInfo.h"
#include "tests/support/FileHelpers.h"

namespace chaostest {
namespace {

// Seeds of contents the server never serves.
constexpr std::uint32_t kUnrelatedSeed = 0xf00d;
constexpr std::uint32_t kOlderSeed = 0x01d;
// Being nonzero, this gives a seed different from the scenario's own when XORed with it.
constexpr std::uint32_t kPlantedSeed = 0x5eed;

void PlantPartFile(const Scenario& scenario, const std::string& folder) {
    const std::string path = folder + "f.bin.vlpart0_0";
    testsupport::WriteFile(path,
                           testsupport::PatternBytes(scenario.size, scenario.seed ^ kPlantedSeed));
    // The header describes part 0 as spanning the whole file, in agreement with the size of the
    // data just written, so only the bytes themselves are wrong.
    downloader::CFilePart part(0, common::FromUtf8(path), false);
    part.SetTotalSize(static_cast<int64_t>(scenario.size));
    part.SetOffset(0);
    part.SetLength(static_cast<int64_t>(scenario.size));
    part.SetTaskId(0);
    part.WriteHeader();
}

/// A plan of the first content's size whose data are other bytes, each
/// segment partly done: the bytes fetched again on resume differ from them.
void PlantSegmentFiles(const Scenario& scenario, const std::string& folder) {
    if (scenario.size == 0) return;
    const std::string data = folder + "f.bin.vlsegment_0";
    const auto header = downloader::MakeSegmentHeader(common::FromUtf8(data), 0);
    // A nonzero result means failure; throwing keeps the scenario from running without the files
    // it is meant to have.
    if (header->CreateHeaderFile(true, 0, scenario.connections,
                                 static_cast<int64_t>(scenario.size)) != 0)
        throw std::runtime_error("cannot plant segment files in " + folder);
    testsupport::WriteFile(data,
                           testsupport::PatternBytes(scenario.size, scenario.seed ^ kPlantedSeed));
    for (const auto& segment : header->GetSegments()) {
        const int64_t length = segment->GetEnd() - segment->GetStart();
        // Progress is a position in the file, not a count: a segment from 300 to 600 gets 300 +
        // 300 * 2 / 3 = 500. Multiplying first matters, since 2 / 3 alone is 0 in integers.
        segment->SetProgress(segment->GetStart() + length * 2 / 3);
    }
    header->Close();
}

}  // namespace

FinalFiles ListFinalFiles(const std::string& folder) {
    // The whole name has to match, so working files such as "f.bin.vlpart0_0" are left out.
    static const std::regex kFinalName(R"(f( \([0-9]+\))*\.bin)");
    FinalFiles files;
    std::error_code error;
    // With the error code, a folder that cannot be opened yields an empty map instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, kFinalName)) files[name] = testsupport::ReadFile(entry.path());
    }
    return files;
}

void PlantFiles(const Scenario& scenario, const RemoteFile& remote, const std::string& folder) {
    switch (scenario.existing) {
        case ExistingFile::kNone:
            break;
        case ExistingFile::kUnrelated:
            testsupport::WriteFile(
                folder + "f.bin", testsupport::PatternBytes(scenario.existingSize, kUnrelatedSeed));
            break;
        case ExistingFile::kPrefixOfCurrent:
            // substr stops at the end of the content, so an existingSize of 1500 on 1000 bytes
            // plants all 1000.
            testsupport::WriteFile(folder + "f.bin",
                                   remote.Bytes(0).substr(0, scenario.existingSize));
            break;
        case ExistingFile::kPrefixOfOld:
            // Unlike the case above, this does not consult the remote and always has existingSize
            // bytes.
            testsupport::WriteFile(folder + "f.bin",
                                   testsupport::PatternBytes(scenario.existingSize, kOlderSeed));
            break;
    }
    if (scenario.plantedPart) PlantPartFile(scenario, folder);
    if (scenario.plantedSegments) PlantSegmentFiles(scenario, folder);
}

void LoseValidators(const Scenario& scenario, const std::string& folder) {
    const std::string path = folder + "f.bin.vlsegment_0_validators";
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return;
    if (scenario.validatorsLoss == ValidatorsLoss::kRemoved) std::filesystem::remove(path, error);
    // An emptied file still exists, so the next run meets a present file without content rather
    // than a missing one. Errors are ignored here and in the removal, and any other loss value
    // leaves the file untouched.
    if (scenario.validatorsLoss == ValidatorsLoss::kEmptied)
        std::filesystem::resize_file(path, 0, error);
}

}  // namespace chaostest
