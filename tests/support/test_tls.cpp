/*
 * Runs the openssl command-line tool to make a per-process certificate authority and server
 * certificates signed by it, all in one temporary folder. The Authority singleton is built on the
 * first call to any of the three public functions; its constructor makes the CA and sets
 * SSL_CERT_FILE. issue() caches by the subject-alt-name string, so the same names give the same
 * files, while self_signed() makes new files on each call. A mutex guards the cache and the file
 * counter.
 */
#include "support/test_tls.hpp"

#include <stdlib.h>

#include <map>
#include <mutex>

#include "support/subprocess.hpp"
#include "support/test_env.hpp"

namespace bh::test {

namespace {

namespace stdfs = std::filesystem;

// A fresh P-256 key, unencrypted (-nodes), valid for two days.
const std::vector<std::string> NEW_EC_KEY = {
    "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2"};

std::vector<std::string> openssl_req(const CertificateFiles& files, const std::string& subject) {
    std::vector<std::string> argv = {"openssl", "req", "-x509"};
    argv.insert(argv.end(), NEW_EC_KEY.begin(), NEW_EC_KEY.end());
    argv.insert(argv.end(), {"-keyout", files.key.string(), "-out", files.certificate.string(),
                             "-subj", subject});
    return argv;
}

class Authority {
  public:
    Authority() {
        // Test servers running as other users read their certificates from here.
        stdfs::permissions(dir_.path(), stdfs::perms::owner_all | stdfs::perms::group_read |
                                            stdfs::perms::group_exec | stdfs::perms::others_read |
                                            stdfs::perms::others_exec);
        ca_ = {dir_ / "ca.pem", dir_ / "ca.key"};
        auto argv = openssl_req(ca_, "/CN=Briefhort Test CA");
        argv.insert(argv.end(), {"-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign,cRLSign"});
        // run_checked throws when openssl fails. The exception then leaves the static
        // initialisation in authority(), and the next call tries to build the authority again.
        run_checked(argv);
        setenv("SSL_CERT_FILE", ca_.certificate.c_str(), 1);
    }

    const CertificateFiles& ca() const { return ca_; }

    CertificateFiles issue(const std::string& subject_alt_names) {
        std::lock_guard lock(mutex_);
        // operator[] inserts an empty entry on first use; an empty certificate path marks that
        // entry as not yet issued.
        auto& files = issued_[subject_alt_names];
        if (files.certificate.empty()) {
            files = next_files();
            auto argv = openssl_req(files, "/CN=briefhort-test-server");
            // Signs with the CA key instead of self-signing, and marks the result as no CA.
            argv.insert(argv.end(), {"-CA", ca_.certificate.string(), "-CAkey", ca_.key.string(),
                                     "-addext", "subjectAltName=" + subject_alt_names, "-addext",
                                     "basicConstraints=CA:FALSE"});
            run_checked(argv);
        }
        return files;
    }

    CertificateFiles self_signed() {
        std::lock_guard lock(mutex_);
        auto files = next_files();
        auto argv = openssl_req(files, "/CN=localhost");
        // Carries the same names as an issued certificate but is signed by its own key, so clients
        // that trust only the test CA refuse it.
        argv.insert(argv.end(), {"-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
        run_checked(argv);
        return files;
    }

  private:
    CertificateFiles next_files() {
        // The pre-increment makes the first stem server-1, and each call gets a new pair of file
        // names.
        auto stem = "server-" + std::to_string(++count_);
        return {dir_ / (stem + ".pem"), dir_ / (stem + ".key")};
    }

    TempDir dir_;
    CertificateFiles ca_;
    std::mutex mutex_;
    std::map<std::string, CertificateFiles> issued_;
    int count_ = 0;
};

Authority& authority() {
    static Authority instance;
    return instance;
}

}  // namespace

const std::filesystem::path& test_ca_certificate() {
    return authority().ca().certificate;
}

CertificateFiles issue_certificate(const std::string& subject_alt_names) {
    return authority().issue(subject_alt_names);
}

CertificateFiles self_signed_certificate() {
    return authority().self_signed();
}

}  // namespace bh::test
