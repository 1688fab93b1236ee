#pragma once
// The simulated phone's "sync:" service (adb push, pull, ls): the requests arrive in the
// stream's WRTE data, the replies go back the same way. The phone's files live under one
// folder of the machine: the phone path /sdcard/a.txt is ROOT/sdcard/a.txt.

#include <cstdint>
#include <string>

namespace phone {

class SyncSession {
  public:
    // Makes ROOT, ROOT/sdcard and ROOT/data/local/tmp when missing.
    SyncSession(std::string root, bool v2);

    // Takes bytes from the host; returns the reply bytes to send. After QUIT or a protocol
    // error Finished() is true and the stream should close.
    std::string Feed(const std::string& bytes);
    bool Finished() const { return finished_; }

  private:
    // One request (id, payload); appends its reply to *out.
    void Handle(const std::string& id, const std::string& payload, std::string* out);
    // The machine path for a phone path; false for one that is not absolute or climbs out.
    bool Map(const std::string& phonePath, std::string* path) const;

    std::string root_;
    bool v2_;  // the phone offers stat_v2 and ls_v2
    std::string in_;
    bool finished_ = false;
    // A SEND in progress: where to, its mode, the data so far.
    bool sending_ = false;
    std::string sendPath_;
    uint32_t sendMode_ = 0;
    std::string sendData_;
    bool sendFailed_ = false;
    std::string sendError_;
};

}  // namespace phone
