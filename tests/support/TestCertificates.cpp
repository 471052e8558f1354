/*
 * Runs a shell command that fills the already created temporary folder; if it fails, the
 * constructor throws and that member's destructor removes the folder.
 */
#include "tests/support/TestCertificates.h"

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

TestCertificates::TestCertificates() {
    const std::string command =
        std::string(TESSARY_SUPPORT_DIR) + "/make-test-certificates '" + folder_.Path() + "'";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("cannot make test certificates: " + command);
    }
}

}  // namespace testsupport
