/*
 * Checks, with one fake that records every call, that StartupRoutine deploys the tools before its
 * first adb command and adds nothing after the connection check.
 */
#include "app/startup_routine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app {
namespace {

// One log for everything the routine does, so that the order shows.
struct Recorder : device::CommandRunner, device::UserInterface {
    std::vector<std::string> log;
    std::string RunConsoleCommand(std::string_view command) override {
        log.emplace_back(command);
        // Answering get-state with "device" lets the check go on to its serial number query, which
        // the test expects as the second command.
        return command == "adb get-state" ? "device\r\n" : "SERIAL\r\n";
    }
    void ShowMessage(std::string_view text) override {
        log.push_back("message " + std::string(text));
    }
    void SetWindowTitle(std::string_view text) override {
        log.push_back("title " + std::string(text));
    }
};

TEST(StartupRoutine, WritesTheToolsBeforeTheFirstAdbCommand) {
    Recorder r;
    StartupRoutine([&] { r.log.push_back("deploy"); }, r, r);
    // ASSERT ends the test here, so the checks below never index past a short log.
    ASSERT_GE(r.log.size(), 4u);
    EXPECT_EQ(r.log[0], "deploy");
    EXPECT_EQ(r.log[1], "adb get-state");
    EXPECT_EQ(r.log[2], "adb get-serialno");
    EXPECT_EQ(r.log.size(), 4u) << "the routine does nothing after the check";
}

}  // namespace
}  // namespace app
