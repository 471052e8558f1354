/*
 * Turns a stream into jobs in one pass: a line with text in its first column opens a new job, and
 * an indented one changes the job opened last. Of two equal options below one address the later
 * wins. The first unusable line ends the reading with an error and without jobs or warnings, so
 * half a list never reaches the caller; an unknown option costs only a warning.
 */
#include "apps/get/InputList.h"

#include <algorithm>
#include <utility>

namespace tessaryget {

InputList ParseInputList(std::istream& input, const std::string& directory) {
    InputList list;
    std::string line;
    for (int number = 1; std::getline(input, line); ++number) {
        // getline removes only the '\n'; with CRLF line ends the '\r' would stay on the last
        // address or value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        const std::string text = line.substr(first, line.find_last_not_of(" \t") - first + 1);
        const std::string where = "input line " + std::to_string(number) + ": ";
        if (first == 0) {
            // aria2c writes the sources of one file on one line, tab-separated;
            // an address holds no blank, so spaces separate them as well. Other
            // white space (a form feed) is part of the address, as it always was.
            Job job{{}, directory, {}, {}, {}};
            for (size_t begin = 0; begin < text.size();) {
                // After the last address find_first_of gives npos, which min cuts to the text's
                // size, so `begin` passes the end and the loop stops. Two separators in a row make
                // `end` equal `begin`, and no empty address is stored.
                const size_t end = std::min(text.find_first_of(" \t", begin), text.size());
                if (end > begin) {
                    std::string address = text.substr(begin, end - begin);
                    if (job.url.empty()) {
                        job.url = std::move(address);
                    } else {
                        job.mirrors.push_back(std::move(address));
                    }
                }
                begin = end + 1;
            }
            list.jobs.push_back(std::move(job));
            continue;
        }
        // Only the first '=' splits: "checksum=md5=HEX" gives the name "checksum" and the value
        // "md5=HEX". Without '=' the whole text is the name.
        const auto equals = text.find('=');
        const std::string name = text.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : text.substr(equals + 1);
        // Checked before the name, since back() below needs a job; even an unknown option is an
        // error here.
        if (list.jobs.empty()) return {{}, where + "option before any address", {}};
        if (name != "dir" && name != "out" && name != "checksum") {
            list.warnings.push_back(where + "option " + name +
                                    " is not read (dir=, out= and checksum= are); skipped");
            continue;
        }
        if (value.empty()) return {{}, where + "expected " + name + "=VALUE", {}};
        Job& job = list.jobs.back();
        if (name == "dir") {
            job.directory = value;
        } else if (name == "out") {
            job.output = value;
        } else if (!(job.checksum = ParseExpectedDigest(value))) {
            return {{},
                    where + "bad checksum, expected checksum=sha-256=HEX, sha-1=HEX or md5=HEX",
                    {}};
        }
    }
    return list;
}

}  // namespace tessaryget
