/*
 * Looks up headers in a recorded request and builds the responses and routes that tests give the
 * server. Each factory starts from a default-constructed value and sets only the fields it is
 * given, so the remaining defaults still apply.
 */
#include "tests/support/HttpRoute.h"

#include <Poco/String.h>

namespace testsupport {

std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
    // Fields are scanned in wire order, so the first of several duplicates wins; a header sent
    // with an empty value still counts as present.
    for (const auto& [key, value] : headers)
        if (Poco::icompare(key, name) == 0) return value;
    return std::nullopt;
}

bool RecordedRequest::HasHeader(const std::string& name) const { return Header(name).has_value(); }

Response Response::Status(int status, std::string body) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

Response Response::Redirect(int status, std::string location) {
    Response response;
    response.status = status;
    response.location = std::move(location);
    return response;
}

Route Route::Bytes(std::string body) {
    Route route;
    route.body = std::move(body);
    return route;
}

Route Route::File(std::string path) {
    Route route;
    route.file = std::move(path);
    return route;
}

std::vector<Response> StatusScript(std::initializer_list<int> statuses) {
    std::vector<Response> script;
    for (int status : statuses) script.push_back(Response::Status(status));
    return script;
}

}  // namespace testsupport
