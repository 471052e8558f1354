// tessary-probe URL: prints what the engine learns about a remote file before
// it plans a download (size, range support, file name, final address).
#include <iostream>
#include <memory>

#include "common/Text.h"
#include "downloader/layout/FileManager.h"
#include "downloader/model/Config.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tessary-probe URL\n";
        return 2;
    }
    std::wstring url = common::FromUtf8(argv[1]);
    downloader::HeaderMap headers;
    bool rangeSupported = false;
    downloader::CFileManager manager;
    const auto [code, size] = manager.QueryServerFile(url, headers, rangeSupported);
    if (code < 0) {
        std::cerr << "probe failed with code " << code << "\n";
        return 1;
    }
    const auto probe = manager.GetServerFile();
    std::cout << "size:          " << (size < 0 ? std::string("unknown") : std::to_string(size))
              << "\nranges:        " << (rangeSupported ? "yes" : "no")
              << "\nfile name:     " << common::ToUtf8(probe ? probe->GetFileName() : L"")
              << "\nfinal address: " << common::ToUtf8(url) << "\n";
    return 0;
}
