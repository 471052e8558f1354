#include "apps/get/InputList.h"

namespace tessaryget {

InputList ParseInputList(std::istream& input, const std::string& directory) {
    InputList list;
    std::string line;
    for (int number = 1; std::getline(input, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        const std::string text = line.substr(first, line.find_last_not_of(" \t") - first + 1);
        if (first == 0) {
            list.jobs.push_back({text, directory, {}});
            continue;
        }
        const auto equals = text.find('=');
        const std::string name = text.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : text.substr(equals + 1);
        const std::string where = "input line " + std::to_string(number) + ": ";
        if (list.jobs.empty()) return {{}, where + "option before any address"};
        if (value.empty()) return {{}, where + "expected dir=FOLDER or out=NAME"};
        if (name == "dir") {
            list.jobs.back().directory = value;
        } else if (name == "out") {
            list.jobs.back().output = value;
        } else {
            return {{}, where + "unknown option " + name + " (dir= and out= are read)"};
        }
    }
    return list;
}

}  // namespace tessaryget
