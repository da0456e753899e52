// Loading the public listener's certificate chain and private key (PEM files), as the
// `check` command verifies them before the server would.
#pragma once

#include <string>

#include "base/error.h"

namespace vorn::cmd {

// Reads a PEM certificate chain (leaf first) and a PEM private key and checks that the key
// belongs to the leaf. Errors name the file and the fault ("open ...: No such file or
// directory", "no PEM certificate in ...", "private key does not match the certificate").
// Encrypted keys are refused rather than prompting for a passphrase.
base::Status loadCertPair(const std::string& certFile, const std::string& keyFile);

}  // namespace vorn::cmd
