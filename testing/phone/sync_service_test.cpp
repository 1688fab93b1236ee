// Our adb's sync protocol code (carried/adb/core/sync_protocol) against the phone's sync
// service, which testing/e2e/phone_sync_test.py checks with Debian's adb: requests made by the
// one must be understood by the other, and every reply must parse.

#include "sync_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "carried/adb/core/sync_protocol.h"

namespace phone {
namespace {

using adb::sync::Expect;
using adb::sync::ParseResult;
using adb::sync::Reply;

// Each test gets a fresh folder under /tmp as the phone's ROOT; both the v2 and the v1 pass of a
// test share it.
class SyncAgainstPhoneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX of this writable array in place and returns it.
        char pattern[] = "/tmp/us-sync-unit-XXXXXX";
        root_ = ::mkdtemp(pattern);
    }
    // The path is single-quoted so the shell passes it to rm as one word.
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

    // Every reply in `bytes`, parsed as `expect` until a DONE, OKAY or FAIL ends it.
    std::vector<Reply> Replies(const std::string& bytes, Expect expect) {
        std::vector<Reply> out;
        // The bytes are stored in held_ so that `rest` views a copy the fixture owns, not the
        // caller's temporary.
        held_.push_back(bytes);
        std::string_view rest = held_.back();
        while (!rest.empty()) {
            Reply r;
            size_t used = 0;
            std::string error;
            EXPECT_EQ(adb::sync::Parse(rest, expect, &r, &used, &error), ParseResult::kReply)
                << error;
            // A parse that consumed nothing would loop forever on the same bytes, so the loop
            // stops there.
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
        // 0100640 is a regular file with mode 640; the phone creates the missing folder /sdcard/f
        // on the way, and the Chinese name checks that UTF-8 bytes pass through unchanged.
        std::string push = adb::sync::EncodeSend("/sdcard/f/图.bin", 0100640);
        // Each DATA packet carries at most kMaxData bytes; the phone fails a larger one and ends
        // the session.
        for (size_t at = 0; at < data.size(); at += adb::sync::kMaxData) {
            push += adb::sync::EncodeData(std::string_view(data).substr(at, adb::sync::kMaxData));
        }
        // DONE's length field carries the mtime, which the phone sets on the file with utimes.
        push += adb::sync::EncodeDone(1'600'000'000);
        // The phone takes the bytes in any pieces.
        std::string answer;
        // 7000-byte pieces split headers and payloads mid-way; Feed keeps the unread tail in in_
        // until the 8-byte header and its whole payload have arrived.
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
            // The phone applies only the low 0777 bits with chmod, and stat adds the regular-file
            // bits back, giving 0100640.
            EXPECT_EQ(replies[0].stat.mode, 0100640u);
            replies = Replies(phone.Feed(adb::sync::EncodeRequest("STA2", "/sdcard/none")),
                              Expect::kStat2);
            ASSERT_EQ(replies.size(), 1u);
            // Map succeeds but stat fails, so the reply carries ENOENT, which is 2 on Linux.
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
        // readdir also returns . and .., and DONE ends the listing as its own reply.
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
        // RECV of a missing path fails with strerror(ENOENT).
        EXPECT_EQ(replies[0].message, "No such file or directory");

        // QUIT appends no reply bytes and only marks the session finished.
        EXPECT_EQ(phone.Feed(adb::sync::EncodeQuit()), "");
        EXPECT_TRUE(phone.Finished());
    }
}

// The stream between our client and the phone's service, handing replies out in small pieces.
class PhoneStream final : public adb::sync::SyncStream {
  public:
    explicit PhoneStream(SyncSession& phone) : phone_(phone) {}
    bool Write(std::string_view bytes, std::string*) override {
        pending_ += phone_.Feed(std::string(bytes));
        return true;
    }
    bool Read(std::string* buffer, std::string* error) override {
        if (pending_.empty()) {
            *error = "nothing more";
            return false;
        }
        // Piece sizes cycle through 1 + (reads × 7919) mod 9000: 1, then 7920, then 6839 bytes, so
        // replies arrive split across headers.
        size_t n = std::min<size_t>(pending_.size(), 1 + (reads_++ * 7919) % 9000);
        buffer->append(pending_, 0, n);
        pending_.erase(0, n);
        return true;
    }

  private:
    SyncSession& phone_;
    std::string pending_;
    size_t reads_ = 0;
};

class StringSource final : public adb::sync::PushSource {
  public:
    explicit StringSource(std::string data) : data_(std::move(data)) {}
    bool Read(char* buffer, size_t size, size_t* got, std::string*) override {
        *got = std::min(size, data_.size() - at_);
        std::memcpy(buffer, data_.data() + at_, *got);
        at_ += *got;
        return true;
    }

  private:
    std::string data_;
    size_t at_ = 0;
};

class StringSink final : public adb::sync::PullSink {
  public:
    bool Write(std::string_view bytes, std::string*) override {
        data.append(bytes);
        return true;
    }
    std::string data;
};

TEST_F(SyncAgainstPhoneTest, ClientPushesListsAndPulls) {
    for (bool v2 : {true, false}) {
        SCOPED_TRACE(v2 ? "v2" : "v1");
        SyncSession phone(root_, v2);
        PhoneStream stream(phone);
        adb::sync::Client client(stream, v2, v2);
        std::string error;
        const std::string data(200'001, 'x');
        StringSource source(data);
        std::vector<uint64_t> progress;
        ASSERT_TRUE(client.Send(
            "/sdcard/c/a.bin", 0100644, 1'700'000'000, data.size(), source,
            [&](uint64_t done) { progress.push_back(done); }, &error))
            << error;
        EXPECT_EQ(progress.back(), data.size());
        EXPECT_EQ(progress.size(), 4u);  // 64 KiB pieces

        adb::sync::Stat st;
        bool exists = false;
        ASSERT_TRUE(client.StatPath("/sdcard/c/a.bin", &st, &exists, &error)) << error;
        EXPECT_TRUE(exists);
        EXPECT_EQ(st.size, data.size());
        EXPECT_EQ(st.mtime, 1'700'000'000);
        ASSERT_TRUE(client.StatPath("/sdcard/c/none", &st, &exists, &error)) << error;
        EXPECT_FALSE(exists);

        std::vector<adb::sync::Entry> entries;
        ASSERT_TRUE(client.List("/sdcard/c", &entries, &error)) << error;
        // The folder holds ., .. and a.bin; the failed pushes below leave nothing behind, so the
        // v1 pass also sees three entries.
        EXPECT_EQ(entries.size(), 3u);

        StringSink sink;
        uint64_t size = 0;
        ASSERT_TRUE(client.Receive("/sdcard/c/a.bin", sink, nullptr, &size, &error)) << error;
        EXPECT_EQ(sink.data, data);
        EXPECT_EQ(size, data.size());
        EXPECT_FALSE(client.Receive("/sdcard/c/none", sink, nullptr, &size, &error));
        // The client puts "remote " before the phone's FAIL message.
        EXPECT_EQ(error, "remote No such file or directory");

        // A file that is not the size it had when the push began: no DONE, nothing kept.
        StringSource shorter(std::string(100, 's'));
        // 101 bytes are announced but the source gives only 100.
        EXPECT_FALSE(client.Send("/sdcard/c/short.bin", 0100644, 0, 101, shorter, nullptr, &error));
        EXPECT_EQ(error, "the file shrank while it was sent");
        StringSource longer(std::string(100, 'l'));
        // 99 bytes are announced but the source gives 100.
        EXPECT_FALSE(client.Send("/sdcard/c/long.bin", 0100644, 0, 99, longer, nullptr, &error));
        EXPECT_EQ(error, "the file grew while it was sent");
        struct stat ignored;
        // The phone writes a file only when DONE arrives, so neither aborted push left a file.
        EXPECT_NE(::stat((root_ + "/sdcard/c/short.bin").c_str(), &ignored), 0);
        EXPECT_NE(::stat((root_ + "/sdcard/c/long.bin").c_str(), &ignored), 0);
    }
}

}  // namespace
}  // namespace phone
