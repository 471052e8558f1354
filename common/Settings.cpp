/*
 * Looks a setting up in the environment first and in a table of compiled defaults second. The
 * environment is read afresh at each call, while the table is built once, at the first call that
 * needs it.
 */
#include "common/Settings.h"

#include <cstdlib>
#include <map>

#include "CompiledSettings.h"

namespace common {

std::string GetSetting(const std::string& name) {
    // A variable set to an empty text still counts as set and hides the default. Names missing
    // from the table are answered here too.
    if (const char* value = std::getenv(name.c_str())) return value;
    static const std::map<std::string, std::string> kDefaults = {
        {"TESSARY_DOWNLOAD_HOST", TESSARY_DEFAULT_DOWNLOAD_HOST},
        {"TESSARY_DATA_DIR", TESSARY_DEFAULT_DATA_DIR},
        {"TESSARY_FTP_PASSWORD", TESSARY_DEFAULT_FTP_PASSWORD},
        {"TESSARY_AID", TESSARY_DEFAULT_AID},
        {"TESSARY_SUBAID", TESSARY_DEFAULT_SUBAID},
        {"TESSARY_SETUP_PUBLIC_KEY", TESSARY_DEFAULT_SETUP_PUBLIC_KEY},
        {"TESSARY_UI", TESSARY_DEFAULT_UI},
        {"TESSARY_IO", TESSARY_DEFAULT_IO},
        {"TESSARY_LOG_LEVEL", TESSARY_DEFAULT_LOG_LEVEL},
        {"TESSARY_CA_FILE", TESSARY_DEFAULT_CA_FILE},
        {"TESSARY_TLS_INSECURE", TESSARY_DEFAULT_TLS_INSECURE},
        {"TESSARY_DOWNLOAD_SCHEME", TESSARY_DEFAULT_DOWNLOAD_SCHEME},
        {"TESSARY_ADAPTIVE", TESSARY_DEFAULT_ADAPTIVE},
        {"TESSARY_DOWNLOAD_MIRRORS", TESSARY_DEFAULT_DOWNLOAD_MIRRORS},
    };
    const auto found = kDefaults.find(name);
    return found == kDefaults.end() ? std::string() : found->second;
}

}  // namespace common
