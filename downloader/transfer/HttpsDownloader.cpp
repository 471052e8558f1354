/*
 * Ends the worker thread while the object is still a whole CHttpsDownloader.
 */
#include "downloader/transfer/HttpsDownloader.h"

namespace downloader {

CHttpsDownloader::~CHttpsDownloader() { ShutdownThread(); }

}  // namespace downloader
