// Certificates for the test servers. Each test process has its own certificate authority; its
// first use points SSL_CERT_FILE at the authority's certificate, so TLS clients in the process
// trust what it issues and nothing else.
#pragma once

#include <filesystem>
#include <string>

namespace bh::test {

struct CertificateFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// Creates the authority on first use (and sets SSL_CERT_FILE); returns its certificate.
const std::filesystem::path& test_ca_certificate();

// A server certificate from the test authority, e.g. for "DNS:localhost,IP:127.0.0.1".
CertificateFiles issue_certificate(const std::string& subject_alt_names);

// A certificate that no trusted authority issued.
CertificateFiles self_signed_certificate();

}  // namespace bh::test
