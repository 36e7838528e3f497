// Checking an archive folder from outside, as it lies on disk, and driving the real program
// over HTTP: the tools of the tests that kill the program, fill its disk or read beside it.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "platform/sqlite.hpp"
#include "support/dovecot.hpp"
#include "support/program.hpp"

namespace bh::test {

inline const MailUser ANNA{"anna@example.org", "Sommer 2024!"};

// What one archived message is: its attachments' contents, in order, and whether the index
// holds it. Keyed by the message's dedupe hash.
struct StoredMessage {
    std::vector<std::string> attachment_hashes;
    bool indexed = false;
    bool operator==(const StoredMessage&) const = default;
};
using ArchiveSummary = std::map<std::string, StoredMessage>;

// For readable test failures: the attachment digests and the index mark.
inline void PrintTo(const StoredMessage& message, std::ostream* out) {
    *out << "{";
    for (const auto& hash : message.attachment_hashes) *out << hash.substr(0, 12) << " ";
    *out << (message.indexed ? "indexed}" : "not indexed}");
}

// The checks that hold at any moment, also right after a kill: the database is sound, every
// blob row has its whole file, and a message has all of its attachments or is not there.
struct ArchiveCheck {
    std::string integrity;
    std::vector<std::string> blob_faults;
    ArchiveSummary summary;
    std::int64_t emails = 0;
};

inline ArchiveCheck check_archive(const std::filesystem::path& data_dir) {
    ArchiveCheck check;
    sql::Connection db(data_dir / "briefhort.db", SQLITE_OPEN_READONLY);
    db.exec("PRAGMA busy_timeout = 5000");
    check.integrity = db.query_one("PRAGMA integrity_check")->text("integrity_check");
    for (const auto& row : db.query("SELECT sha256, storage_path, size_bytes FROM blobs")) {
        const std::string sha256 = row.text("sha256");
        std::filesystem::path file = row.text("storage_path");
        if (!std::filesystem::exists(file))
            file = data_dir / "blobs" / sha256.substr(0, 2) / sha256;
        if (!std::filesystem::exists(file)) {
            check.blob_faults.push_back("missing " + sha256);
        } else if (const std::string bytes = fs::read_file(file);
                   digest::sha256_hex(bytes) != sha256 ||
                   static_cast<std::int64_t>(bytes.size()) != row.integer("size_bytes")) {
            check.blob_faults.push_back("damaged " + sha256);
        }
    }
    for (const auto& row : db.query(
             "SELECT e.dedupe_hash AS hash, "
             " EXISTS (SELECT 1 FROM emails_fts f WHERE f.rowid = e.id) AS indexed, "
             " (SELECT group_concat(sha256, ' ') FROM (SELECT b.sha256 FROM attachments a"
             "   JOIN blobs b ON b.id = a.blob_id WHERE a.email_id = e.id ORDER BY a.id)) AS blobs "
             "FROM emails e")) {
        StoredMessage& message = check.summary[row.text("hash")];
        message.indexed = row.integer("indexed") != 0;
        const std::string blobs = row.text("blobs");
        for (size_t pos = 0; pos < blobs.size();) {
            size_t end = std::min(blobs.find(' ', pos), blobs.size());
            message.attachment_hashes.push_back(blobs.substr(pos, end - pos));
            pos = end + 1;
        }
        ++check.emails;
    }
    return check;
}

// The messages of `archive` that the reference archive does not hold with the same attachments:
// half-stored, or stored twice under another hash.
inline std::vector<std::string> half_stored_messages(const ArchiveSummary& archive,
                                                     const ArchiveSummary& reference) {
    std::vector<std::string> faults;
    for (const auto& [hash, message] : archive) {
        auto expected = reference.find(hash);
        if (expected == reference.end() ||
            expected->second.attachment_hashes != message.attachment_hashes) {
            faults.push_back(hash);
        }
    }
    return faults;
}

// One life of the program: started on the data directory, ended by SIGKILL or at the end of
// the scope.
class RunningProgram {
  public:
    RunningProgram(const TempDir& root, const std::filesystem::path& data_dir)
        : program_(root, binary_path(), data_dir) {
        port_ = program_.wait_for_port();
        if (port_ == 0) throw std::runtime_error("program did not start:\n" + program_.output());
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_default_headers({{"Host", "127.0.0.1:" + std::to_string(port_)}});
        client_->set_read_timeout(120, 0);
    }

    nlohmann::json post(const std::string& path,
                        const nlohmann::json& body = nlohmann::json::object()) {
        auto res = client_->Post(path.c_str(), body.dump(), "application/json");
        if (!res) throw std::runtime_error("no reply to " + path);
        auto reply = nlohmann::json::parse(res->body, nullptr, false);
        if (reply.is_discarded()) {
            throw std::runtime_error(path + " answered " + std::to_string(res->status) +
                                     " without JSON:\n" + res->body + "\n" + program_.output());
        }
        return reply;
    }
    httplib::Result get(const std::string& path) { return client_->Get(path.c_str()); }
    nlohmann::json status() {
        auto res = client_->Get("/api/sichern/status");
        return res ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
    }
    void add_account(int imap_port) {
        auto res =
            client_->Post("/setup/konto", httplib::Params{{"display_name", "Anna"},
                                                          {"email", ANNA.name},
                                                          {"imap_host", "localhost"},
                                                          {"imap_port", std::to_string(imap_port)},
                                                          {"imap_user", ANNA.name},
                                                          {"imap_pass", ANNA.password}});
        if (!res || res->status != 302) throw std::runtime_error("account not added");
    }

    // Polls the job until it ends; returns the last status.
    nlohmann::json wait_for_job() {
        nlohmann::json last;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(20);
             std::chrono::steady_clock::now() < until;) {
            last = status();
            if (last.is_object() && last["state"] != "running") return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("job did not end");
    }

    // Polls the job's progress until `when`, then kills the program; returns the number of
    // messages the last progress event counted as imported.
    std::int64_t kill_at(std::chrono::steady_clock::time_point when) {
        std::int64_t imported = 0;
        while (std::chrono::steady_clock::now() < when) {
            nlohmann::json now = status();
            if (now.is_object() && now["stats"].is_object() && now["stats"].contains("imported")) {
                imported = now["stats"]["imported"].get<std::int64_t>();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        program_.kill_now();
        return imported;
    }
    void kill_now() { program_.kill_now(); }

  private:
    Program program_;
    int port_ = 0;
    std::unique_ptr<httplib::Client> client_;
};

}  // namespace bh::test
