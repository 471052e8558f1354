// The probe's open answer, passed on to the worker that fetches the file
// from its first byte, so that a small file needs one request in all.
#pragma once

#include <Poco/Net/HTTPResponse.h>

#include <istream>
#include <memory>
#include <string>

namespace Poco::Net {
class HTTPClientSession;
}

namespace downloader {

/// An answer whose head is read and whose body still waits on its connection.
/// It travels from the plan to the first worker in that worker's start
/// (CInfo); the worker takes the session out, and an answer nobody took is
/// closed with the last copy of that start.
struct CHttpOpenAnswer {
    std::wstring address;  ///< the address the request asked
    std::string key;       ///< the connection's ConnectionKeyOf key
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    Poco::Net::HTTPResponse response;
    std::istream* body = nullptr;  ///< the body stream, owned by `session`
};

}  // namespace downloader
