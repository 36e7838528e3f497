// The dialog endpoints with the real zenity on a virtual X display (Xvfb), driven by xdotool
// the way a user would: type a folder's path and press Enter, or press Escape.
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "support/subprocess.hpp"
#include "unit/route_fixture.hpp"

namespace bh::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class RealZenity : public RouteTest {
  protected:
    void SetUp() override {
        RouteTest::SetUp();
        // Xvfb picks a free display itself and writes its number once it accepts clients.
        auto log = scratch_ / "xvfb.log";
        xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                                               "1280x1024x24", "-nolisten", "tcp"},
                      log);
        display_.emplace("DISPLAY", (":" + wait_for_display_number(log)).c_str());
    }
    void TearDown() override {
        xvfb_.reset();  // a dialog still open loses its display and ends
        RouteTest::TearDown();
    }

    std::string wait_for_display_number(const std::filesystem::path& log) {
        static const std::regex number_line(R"((?:^|\n)(\d+)\n)");
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(log);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            std::smatch match;
            if (std::regex_search(text, match, number_line)) return match[1];
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "Xvfb did not start";
        return "0";
    }

    std::future<json> pick_async(const std::string& endpoint) {
        return std::async(std::launch::async,
                          [this, endpoint] { return post_json(endpoint, json::object()); });
    }

    void xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), {"timeout", "20", "xdotool"});
        run_checked(args);
    }

    // Waits for the dialog window, gives GTK a moment to list the start folder (keys typed
    // while it loads race with its completion), presses the keys and returns the reply.
    json answer_dialog(std::future<json>& reply, const std::string& title,
                       const std::function<void()>& keys) {
        xdotool({"search", "--sync", "--onlyvisible", "--name", title});
        std::this_thread::sleep_for(1s);
        keys();
        if (reply.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the dialog did not answer";
            xvfb_.reset();
        }
        return reply.get();
    }

    TempDir scratch_;
    std::optional<ChildProcess> xvfb_;
    std::optional<ScopedEnv> display_;
    ScopedEnv wayland_{"WAYLAND_DISPLAY", nullptr};
    ScopedEnv settings_{"GSETTINGS_BACKEND", "memory"};  // no dconf service in a bare session
};

TEST_F(RealZenity, AFolderTypedIntoTheDialogIsChosen) {
    // The dialog opens in the home folder; the path is typed from there. GTK completes each
    // typed letter to the one matching name (selected, so the next letter replaces it) and ends
    // with a "/" that Delete removes: Enter then chooses the folder instead of opening it.
    auto folder = std::filesystem::path(getenv("HOME")) / "Zielordner Sicherung";
    std::filesystem::create_directory(folder);
    auto reply = pick_async("/api/setup/pick-archive-folder");
    json answer = answer_dialog(reply, "Bestehendes Briefhort-Verzeichnis auswählen", [&] {
        xdotool({"key", "ctrl+l"});
        xdotool({"type", "--delay", "50", folder.filename().string()});
        xdotool({"key", "Delete", "Return"});
    });
    std::filesystem::remove(folder);
    EXPECT_EQ(answer, (json{{"ok", true}, {"path", folder.string()}}));
}

TEST_F(RealZenity, EscapeCancelsTheFileDialog) {
    auto reply = pick_async("/api/pst/pick-file");
    json answer = answer_dialog(reply, "Outlook-PST-Datei auswählen", [&] {
        xdotool({"key", "Escape"});
    });
    EXPECT_EQ(answer,
              (json{{"ok", false}, {"cancelled", true}, {"message", "Keine Auswahl getroffen."}}));
}

TEST_F(RealZenity, ADisplayThatCannotBeReachedIsNoGraphicalSession) {
    ScopedEnv gone("DISPLAY", ":65000");
    json answer = post_json("/api/archive/pick-folder", json::object());
    EXPECT_EQ(answer["ok"], false);
    EXPECT_FALSE(answer.contains("cancelled"));
    EXPECT_EQ(answer["message"],
              "Das Auswahlfenster kann nicht angezeigt werden, weil auf diesem Computer keine "
              "grafische Oberfläche läuft. Bitte geben Sie den Pfad von Hand ein.");
}

}  // namespace
}  // namespace bh::test
