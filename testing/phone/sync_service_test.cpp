// Our adb's sync protocol code (carried/adb/core/sync_protocol) against the phone's sync
// service, which testing/e2e/phone_sync_test.py checks with Debian's adb: requests made by the
// one must be understood by the other, and every reply must parse.

#include "sync_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "carried/adb/core/sync_protocol.h"

namespace phone {
namespace {

using adb::sync::Expect;
using adb::sync::ParseResult;
using adb::sync::Reply;

class SyncAgainstPhoneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/us-sync-unit-XXXXXX";
        root_ = ::mkdtemp(pattern);
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

    // Every reply in `bytes`, parsed as `expect` until a DONE, OKAY or FAIL ends it.
    std::vector<Reply> Replies(const std::string& bytes, Expect expect) {
        std::vector<Reply> out;
        held_.push_back(bytes);
        std::string_view rest = held_.back();
        while (!rest.empty()) {
            Reply r;
            size_t used = 0;
            std::string error;
            EXPECT_EQ(adb::sync::Parse(rest, expect, &r, &used, &error), ParseResult::kReply)
                << error;
            if (used == 0) break;
            rest.remove_prefix(used);
            out.push_back(r);
        }
        return out;
    }

    std::string root_;
    std::vector<std::string> held_;
};

TEST_F(SyncAgainstPhoneTest, PushStatListPull) {
    for (bool v2 : {true, false}) {
        SCOPED_TRACE(v2 ? "v2" : "v1");
        SyncSession phone(root_, v2);
        const std::string data(150'000, 'd');
        std::string push = adb::sync::EncodeSend("/sdcard/f/图.bin", 0100640);
        for (size_t at = 0; at < data.size(); at += adb::sync::kMaxData) {
            push += adb::sync::EncodeData(std::string_view(data).substr(at, adb::sync::kMaxData));
        }
        push += adb::sync::EncodeDone(1'600'000'000);
        // The phone takes the bytes in any pieces.
        std::string answer;
        for (size_t at = 0; at < push.size(); at += 7000)
            answer += phone.Feed(push.substr(at, 7000));
        auto replies = Replies(answer, Expect::kSendStatus);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].kind, Reply::Kind::kOkay);

        if (v2) {
            replies = Replies(phone.Feed(adb::sync::EncodeRequest("STA2", "/sdcard/f/图.bin")),
                              Expect::kStat2);
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].stat.error, 0u);
            EXPECT_EQ(replies[0].stat.size, data.size());
            EXPECT_EQ(replies[0].stat.mtime, 1'600'000'000);
            EXPECT_EQ(replies[0].stat.mode, 0100640u);
            replies = Replies(phone.Feed(adb::sync::EncodeRequest("STA2", "/sdcard/none")),
                              Expect::kStat2);
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].stat.error, 2u);  // ENOENT
        } else {
            replies = Replies(phone.Feed(adb::sync::EncodeRequest("STAT", "/sdcard/f/图.bin")),
                              Expect::kStat);
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].stat.size, data.size());
            EXPECT_EQ(replies[0].stat.mtime, 1'600'000'000);
        }

        replies = Replies(phone.Feed(adb::sync::EncodeRequest(v2 ? "LIS2" : "LIST", "/sdcard/f")),
                          v2 ? Expect::kList2 : Expect::kList);
        ASSERT_EQ(replies.size(), 4u);  // ., .., the file, DONE
        EXPECT_EQ(replies.back().kind, Reply::Kind::kDone);
        bool found = false;
        for (const Reply& r : replies) {
            if (r.kind == Reply::Kind::kEntry && r.name == "图.bin") {
                found = true;
                EXPECT_EQ(r.stat.size, data.size());
            }
        }
        EXPECT_TRUE(found);

        replies = Replies(phone.Feed(adb::sync::EncodeRequest("RECV", "/sdcard/f/图.bin")),
                          Expect::kRecv);
        std::string pulled;
        for (const Reply& r : replies) {
            if (r.kind == Reply::Kind::kData) pulled += r.data;
        }
        EXPECT_EQ(replies.back().kind, Reply::Kind::kDone);
        EXPECT_EQ(pulled, data);

        replies =
            Replies(phone.Feed(adb::sync::EncodeRequest("RECV", "/sdcard/none")), Expect::kRecv);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].kind, Reply::Kind::kFail);
        EXPECT_EQ(replies[0].message, "No such file or directory");

        EXPECT_EQ(phone.Feed(adb::sync::EncodeQuit()), "");
        EXPECT_TRUE(phone.Finished());
    }
}

}  // namespace
}  // namespace phone
