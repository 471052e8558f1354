// Writer throughput: three producer threads hand in 8 KiB requests at
// ascending offsets of their own thirds of a pre-allocated file, as three
// download connections would. Prints MiB/s and the process's peak memory.
//
// Usage: writer_bench FOLDER [BYTES]   (TESSARY_IO picks the write path)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Text.h"
#include "downloader/layout/FileSegmentInfo.h"
#include "downloader/writer/FileWriter.h"
#include "downloader/writer/WriteRequest.h"
#include "platform/Event.h"
#include "platform/IoService.h"

namespace {

long PeakResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [BYTES]\n", argv[0]);
        return 2;
    }
    constexpr int64_t kBlock = downloader::CWriteRequest::kBufferSize;
    const std::string path = std::string(argv[1]) + "/writer.bin";
    const int64_t requested = argc > 2 ? std::strtoll(argv[2], nullptr, 10) : int64_t{1} << 30;
    const int64_t third = requested / 3 / kBlock * kBlock;
    const int64_t size = 3 * third;

    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, size) != 0) {
        std::perror("pre-allocating the file");
        return 1;
    }
    ::close(fd);

    alignas(8) int64_t records[3][3];
    std::vector<std::shared_ptr<downloader::CFileSegmentInfo>> segments;
    for (int i = 0; i < 3; ++i) {
        records[i][0] = i * third;
        records[i][1] = (i + 1) * third;
        records[i][2] = -1;
        segments.push_back(std::make_shared<downloader::CFileSegmentInfo>(
            std::weak_ptr<downloader::CFileSegmentHeader>(), i, records[i]));
    }

    platform::Event done(platform::Event::Reset::kManual);
    const auto began = std::chrono::steady_clock::now();
    {
        downloader::CFileWriter writer(common::FromUtf8(path), size);
        std::vector<std::thread> producers;
        for (int i = 0; i < 3; ++i) {
            producers.emplace_back([&, i] {
                for (int64_t offset = i * third; offset < (i + 1) * third; offset += kBlock) {
                    auto request = downloader::CWriteRequest::Acquire();
                    std::memset(request->Buffer(), 'a' + i, kBlock);
                    request->SetSegmentInfo(segments[i]);
                    request->SetLength(kBlock);
                    request->SetDiscardFlag(0);
                    request->SetOffset(offset);
                    writer.Write(request);
                }
            });
        }
        for (auto& producer : producers) producer.join();
        writer.Finish(&done);
        done.Wait();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    for (const auto& segment : segments) {
        if (segment->GetProgress() != segment->GetEnd()) {
            std::fprintf(stderr, "segment %d incomplete\n", segment->GetIndex());
            return 1;
        }
    }
    const char* io = std::getenv("TESSARY_IO");
    std::printf("writer io=%s bytes=%lld seconds=%.3f MiB/s=%.1f peak_rss_MiB=%.1f\n",
                io != nullptr ? io : "uring", static_cast<long long>(size), seconds,
                static_cast<double>(size) / seconds / (1024 * 1024), PeakResidentKiB() / 1024.0);
    return 0;
}
