/*
 * Turns a --user option or netrc text into a Login and places that login where the request for an
 * address carries it. SplitUserOption and NetrcLogin each yield a Login; ApplyLogin then either
 * adds a header to the caller's map or hands the login back for FTP. NetrcLogin works on the flat
 * word list that NetrcWords makes of the whole text, so line ends mean nothing by the time entries
 * are built. Nothing is kept between calls.
 */
#include "apps/get/Credentials.h"

#include <Poco/Base64Encoder.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "apps/get/GetOptions.h"
#include "apps/get/OutsideText.h"
#include "apps/get/ProxySettings.h"
#include "common/Text.h"

namespace tessaryget {
namespace {

std::string Base64(const std::string& text) {
    std::ostringstream encoded;
    Poco::Base64Encoder encoder(encoded);
    // Poco's encoder breaks its output into lines by default; a long login would then put a line
    // break inside the header value.
    encoder.rdbuf()->setLineLength(0);
    encoder << text;
    // Closing writes the last incomplete group and its padding: for "a:bc" the final "Yw==" would
    // otherwise be missing from the result.
    encoder.close();
    return encoded.str();
}

}  // namespace

Login SplitUserOption(const std::string& text) {
    // The first colon splits, so a password may hold colons itself: "ann:p:q" gives user "ann" and
    // password "p:q".
    const auto colon = text.find(':');
    if (colon == std::string::npos) return {text, {}};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

namespace {

/// The words of a netrc file as curl reads them: blank-separated, a word
/// starting with '#' comments out the rest of its line, a double-quoted word
/// may hold blanks and the escapes \" \\ \n \r \t. A "macdef" word's macro
/// runs to the next blank line and gives no words. An unclosed quote ends
/// the file.
std::vector<std::string> NetrcWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream lines(text);
    std::string line;
    bool inMacro = false;
    while (std::getline(lines, line)) {
        if (inMacro) {
            // The blank line that ends a macro is itself skipped. '\r' counts as blank, so files
            // with CRLF line ends work too.
            inMacro = line.find_first_not_of(" \t\r") != std::string::npos;
            continue;
        }
        for (size_t at = 0;;) {
            at = line.find_first_not_of(" \t\r", at);
            if (at == std::string::npos || line[at] == '#') break;
            std::string word;
            if (line[at] != '"') {
                const size_t end = line.find_first_of(" \t\r", at);
                word = line.substr(at, end - at);
                at = end;
            } else {
                bool closed = false;
                // The closing quote's `continue` still advances `at`, which leaves it just past
                // the quote. Text directly behind starts a new word: "ab"cd gives ab and cd.
                for (++at; at < line.size() && !closed; ++at) {
                    char c = line[at];
                    if (c == '"') {
                        closed = true;
                        continue;
                    }
                    if (c == '\\' && ++at < line.size()) {
                        c = line[at];
                        c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
                    }
                    word += c;
                }
                if (!closed) return words;
            }
            // The macro's name, on the rest of this line, is dropped with it.
            if (word == "macdef") {
                inMacro = true;
                break;
            }
            words.push_back(word);
            if (at == std::string::npos) break;
        }
    }
    return words;
}

bool SameHost(const std::string& a, const std::string& b) {
    // The sizes must match first, since std::equal reads as many characters of `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<Login> NetrcLogin(const std::string& text, const std::string& host) {
    struct Entry {
        std::optional<std::string> machine;  ///< none: the "default" entry
        Login login;
    };
    std::vector<Entry> entries;
    const std::vector<std::string> words = NetrcWords(text);
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const bool hasValue = i + 1 < words.size();
        if (word == "machine" && hasValue) {
            // Taking the value here keeps a host that is called "login" from being read as a
            // keyword.
            entries.push_back({words[++i], {}});
        } else if (word == "default") {
            entries.push_back({std::nullopt, {}});
        } else if ((word == "login" || word == "password" || word == "account") && hasValue) {
            const std::string& value = words[++i];
            // A value before the first entry belongs to no host; it is consumed and dropped.
            if (entries.empty()) continue;
            if (word == "login") entries.back().login.user = value;
            if (word == "password") entries.back().login.password = value;
        }
    }
    // Two passes let a matching machine win even when "default" stands before it, and the first of
    // several matching entries wins. An entry without login words still matches and gives empty
    // fields.
    for (const auto& entry : entries)
        if (entry.machine && SameHost(*entry.machine, host)) return entry.login;
    for (const auto& entry : entries)
        if (!entry.machine) return entry.login;
    return std::nullopt;
}

std::string NetrcPath(const std::string& option) {
    if (!option.empty()) return option;
    const auto home = ProcessEnvironment("HOME");
    // Without HOME the path is empty.
    return home ? *home + "/.netrc" : std::string();
}

bool HasUserInfo(const std::string& url) {
    const auto separator = url.find("://");
    if (separator == std::string::npos) return false;
    const std::string authority =
        url.substr(separator + 3, url.find_first_of("/?#", separator + 3) - (separator + 3));
    return authority.find('@') != std::string::npos;
}

LoggedInRequest ApplyLogin(const std::string& url, const Login& login,
                           std::map<std::wstring, std::wstring>& headers) {
    const std::string scheme = SchemeOf(url);
    // Checked before either branch, so a refused login leaves `headers` untouched.
    if (HasControlCharacter(login.user) || HasControlCharacter(login.password))
        return {std::nullopt, "a login cannot hold control characters"};
    if (scheme == "ftp") {
        if (HasUserInfo(url)) return {};
        return {login, {}};
    }
    // Compared through SameHeaderName, as the map's own lookup finds only the exact key.
    const bool given = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
        return SameHeaderName(header.first, L"Authorization");
    });
    if (!given)
        headers[L"Authorization"] =
            common::FromUtf8("Basic " + Base64(login.user + ":" + login.password));
    return {};
}

}  // namespace tessaryget
