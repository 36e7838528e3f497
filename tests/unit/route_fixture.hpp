// The assembled application on a free loopback port with a fresh archive, and a client that
// talks to it the way a browser page does (Host header, form and JSON posts, the session cookie).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/crypto.hpp"
#include "app/database.hpp"
#include "app/routes/api_jobs.hpp"
#include "app/services/jobs.hpp"
#include "desktop.hpp"
#include "support/test_env.hpp"

namespace bh::test {

class RouteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clear_data_dir();
        reset_job_record();
        application = app::create_app();
        port = desktop::_find_free_port(44000 + (::getpid() % 500) * 8);
        ASSERT_TRUE(application->server().bind(port));
        thread = std::thread([this] { application->server().listen(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_default_headers({{"Host", "127.0.0.1:" + std::to_string(port)}});
        client->set_read_timeout(60, 0);
    }
    void TearDown() override {
        application->server().stop();
        thread.join();
    }

    // The job record as a new process has it.
    static void reset_job_record() {
        auto& job = jobs::job_state();
        std::lock_guard lock(job._import_lock);
        job.import_job = jobs::Record{};
        job._cancel_event.clear();
    }

    httplib::Result post_form(const std::string& path, const httplib::Params& fields,
                              const std::string& cookie = "") {
        httplib::Headers headers;
        if (!cookie.empty()) headers.emplace("Cookie", cookie);
        return client->Post(path.c_str(), headers, fields);
    }

    // Posts `body` as it is (it need not be valid JSON) and reads the JSON reply.
    nlohmann::json post_raw_json(const std::string& path, const std::string& body) {
        auto res = client->Post(path.c_str(), body, "application/json");
        EXPECT_TRUE(res) << path;
        if (!res) return nullptr;
        EXPECT_EQ(res->status, 200) << path << " " << body;
        return nlohmann::json::parse(res->body);
    }
    nlohmann::json post_json(const std::string& path, const nlohmann::json& body) {
        return post_raw_json(path, body.dump());
    }

    nlohmann::json get_json(const std::string& path) {
        auto res = client->Get(path.c_str());
        EXPECT_TRUE(res) << path;
        if (!res) return nullptr;
        return nlohmann::json::parse(res->body);
    }

    // The session cookie a reply set ("session=…"), for the next request.
    static std::string session_cookie(const httplib::Result& res) {
        std::string header = res->get_header_value("Set-Cookie");
        return header.substr(0, header.find(';'));
    }

    // The page that a redirect leads to, requested with the redirect's session cookie.
    std::string follow(const httplib::Result& res) {
        EXPECT_EQ(res->status, 302);
        httplib::Headers headers = {{"Cookie", session_cookie(res)}};
        auto page = client->Get(res->get_header_value("Location").c_str(), headers);
        return page ? page->body : "";
    }

    static std::int64_t add_imap_account(const std::string& email, const std::string& name,
                                         const std::string& host = "imap.example.org",
                                         int imap_port = 993, const std::string& user = "",
                                         const std::string& password = "geheim") {
        auto db = database::get_db();
        db.execute(
            "INSERT INTO accounts (tenant_id, email, display_name, imap_host, imap_port, "
            "imap_user, imap_pass_enc, source_type) VALUES (1, ?, ?, ?, ?, ?, ?, 'imap')",
            email, name, host, imap_port, user.empty() ? email : user,
            crypto::encrypt_password(password));
        return db.last_insert_rowid();
    }

    static std::int64_t add_pst_source(const std::string& name) {
        return add_file_source("pst", name, "/home/anna/" + name + ".pst");
    }
    static std::int64_t add_mbox_source(const std::string& name) {
        return add_file_source("mbox", name, "/home/anna/" + name + ".mbox");
    }
    static std::int64_t add_file_source(const std::string& type, const std::string& name,
                                        const std::string& path) {
        auto db = database::get_db();
        db.execute(
            "INSERT INTO accounts (tenant_id, email, display_name, imap_host, imap_port, "
            "source_type) VALUES (1, ?, ?, ?, 0, ?)",
            type + ":" + name, name, path, type);
        return db.last_insert_rowid();
    }

    std::unique_ptr<app::App> application;
    std::unique_ptr<httplib::Client> client;
    std::thread thread;
    int port = 0;
};

// A route test that starts background jobs: follows them through the status endpoint, and lets
// no job thread outlive the test.
class JobRouteTest : public RouteTest {
  protected:
    void TearDown() override {
        if (job_record()["state"] == "running") {
            jobs::job_state()._cancel_event.set();
            wait_for_end();
        }
        RouteTest::TearDown();
    }

    // The status reply once the job is no longer running.
    nlohmann::json wait_for_end(std::chrono::seconds limit = std::chrono::seconds(120)) {
        auto until = std::chrono::steady_clock::now() + limit;
        nlohmann::json status;
        do {
            status = get_json("/api/sichern/status");
            if (status["state"] != "running") return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < until);
        ADD_FAILURE() << "the job did not end: " << status.dump();
        return status;
    }

    static nlohmann::json job_record() { return app::routes::to_json(jobs::snapshot()); }

    static void change_job_to(jobs::State state) {
        auto& job = jobs::job_state();
        std::lock_guard lock(job._import_lock);
        job.import_job.change_to(state);
    }

    static nlohmann::json refusal(const std::string& message) {
        return {{"ok", false}, {"message", message}};
    }
};

// HTML as the page shows it: the template engine escapes quotes and angle brackets.
inline bool page_has(const std::string& page, const std::string& text) {
    return page.find(text) != std::string::npos;
}

}  // namespace bh::test
