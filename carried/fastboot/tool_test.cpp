/*
 * Runs RunFastboot end to end against FakePlatform, a Platform whose clock, environment, files and
 * USB/TCP devices are all in memory, so each test can check exact stdout/stderr text and exit
 * codes without hardware. When the tool opens a device, it gets a scripted FakeTransport built
 * from the replies list. Whatever the tool sends is logged in that transport's written list, which
 * the tests compare with the expected device traffic. Most scenarios are rows of Case run by
 * RunCases, each on a fresh FakePlatform seeded with the same named files. Waiting is tested
 * through the fake clock: Sleep only advances now, so hour-long waits finish instantly.
 */
#include "carried/fastboot/tool.h"

#include <gtest/gtest.h>

#include <map>

#include "carried/fastboot/sparse_testing.h"
#include "carried/fastboot/test_fakes.h"

namespace fastboot {
namespace {

// A machine with a fake clock, files in memory and one scripted device.
class FakePlatform final : public Platform {
  public:
    // Output is collected verbatim so whole transcripts can be compared, including the progress
    // lines the tool writes to stderr.
    void WriteOut(std::string_view text) override { out.append(text); }
    void WriteErr(std::string_view text) override { err.append(text); }
    // Looks names up in the `platform` map, which plays the environment; an unset name gives an
    // empty string.
    std::string Environment(const char* name) override {
        auto it = platform.find(name);
        return it == platform.end() ? std::string() : it->second;
    }
    // The clock moves only when the tool sleeps. With no sleeping every step reports 0.000s, and a
    // wait from 100 to 3700 reports 3600.000s.
    double Seconds() override { return now; }
    void Sleep(int ms) override { now += ms / 1000.0; }

    // Devices show up only once the fake clock reaches usbAppearsAt, which lets a test make the
    // tool poll and wait.
    std::vector<UsbDevice> ListUsb() override {
        return now >= usbAppearsAt ? usb : std::vector<UsbDevice>{};
    }
    // Records which serial the tool chose, so tests can check selection by -s and ANDROID_SERIAL;
    // opening never fails here.
    std::unique_ptr<Transport> OpenUsb(const UsbDevice& device, std::string*) override {
        opened = device.serial;
        return Hand();
    }
    // Records the address as tcp:HOST:PORT, so tests can see the port the tool filled in.
    std::unique_ptr<Transport> OpenTcp(const std::string& host, int port, bool* retry,
                                       std::string* error) override {
        opened = "tcp:" + host + ":" + std::to_string(port);
        // With tcpUp false it reports a retryable refusal, which makes the tool keep trying until
        // its wait bound runs out.
        if (!tcpUp) {
            *retry = true;
            *error = "connection refused";
            return nullptr;
        }
        return Hand();
    }

    // Unknown paths fail with 'no such file', the text the expected errors quote; known paths are
    // served from memory.
    std::unique_ptr<ImageSource> OpenFile(const std::string& path, std::string* error) override {
        auto it = files.find(path);
        if (it == files.end()) {
            *error = "no such file";
            return nullptr;
        }
        return std::make_unique<MemorySource>(it->second);
    }

    // The device: its replies in order; after the run, device->written holds what it got.
    std::unique_ptr<Transport> Hand() {
        // Each open builds a fresh scripted device from the current replies and keeps ownership
        // here. After RunFastboot returns, device->written is still readable, even though the tool
        // has destroyed the transport it was handed.
        owned = std::make_unique<FakeTransport>(replies);
        device = owned.get();
        return std::make_unique<Forward>(*device);
    }

    // Lends the scripted device to the tool, which destroys its transport when done.
    struct Forward final : Transport {
        // Holds only a reference, so destroying the Forward leaves the FakeTransport in owned
        // intact.
        explicit Forward(Transport& to) : to(to) {}
        // Both calls pass straight through, so the replies and the written log are those of the
        // borrowed device.
        IoStatus Write(const uint8_t* d, size_t n, std::string* e) override {
            return to.Write(d, n, e);
        }
        IoStatus Read(uint8_t* b, size_t c, size_t* g, int t, std::string* e) override {
            return to.Read(b, c, g, t, e);
        }
        Transport& to;
    };
    // Keeps the latest scripted device alive after the tool is done with it. The next open
    // replaces it, so device always reflects only the most recent connection.
    std::unique_ptr<FakeTransport> owned;

    // out is stdout and err is stderr; progress and error messages go to err.
    std::string out, err;
    // Environment variables by name, e.g. ANDROID_SERIAL or FASTBOOT_WAIT_SECONDS.
    std::map<std::string, std::string> platform;
    std::map<std::string, std::string> files;
    // One device is present by default, so commands find it at once without -s.
    std::vector<UsbDevice> usb = {{"SIM01", "usb:1-2"}};
    // Compared with now; 0 makes the device present from the start, since now begins at 100.
    double usbAppearsAt = 0;
    // When false, every OpenTcp call is refused as retryable.
    bool tcpUp = true;
    // The replies the next opened device gives, in order; they are copied into the device when it
    // is opened.
    std::vector<FakeRead> replies;
    // Null until the tool opens a device; RunCases and other tests treat null as nothing sent.
    FakeTransport* device = nullptr;
    // The last device the tool opened: a USB serial, or tcp:HOST:PORT.
    std::string opened;
    // Start of the fake clock; tests measure waits as now - 100.
    double now = 100;
};

// One table row: the arguments, the device's scripted replies, and the expected exit code, stderr
// and device traffic.
struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<FakeRead> replies;
    int exitCode;
    std::string err;                     // stderr, exactly
    // Stays empty for rows where the tool must fail before anything reaches the device.
    std::vector<std::string> written{};  // what the device received
};

// A vbmeta image: the AVB0 header with `flags`, and some data after it.
std::string Vbmeta(uint8_t flags) {
    // Builds 256 bytes (4 + 116 + 3 + 1 + 132), hence download:00000100 in the vbmeta cases. The
    // flags byte lands at offset 123, the low byte of the four-byte field starting at 120.
    std::string s = "AVB0" + std::string(116, '\0') + std::string("\0\0\0", 3);
    // The file carries 0x10, and the test expects 0x13 after both disable options. So those
    // options OR in 0x01 and 0x02 and keep the bits already set.
    s.push_back(static_cast<char>(flags));
    return s + std::string(132, 'v');
}

void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Names the failing row in gtest output, since all rows share one test.
        SCOPED_TRACE(c.name);
        // A fresh platform per row, so files, clock, environment and device never carry over from
        // one row to the next.
        FakePlatform platform;
        // boot.img is 4096 bytes, sent as download:00001000.
        platform.files["boot.img"] = std::string(4096, 'b');
        // 5000 bytes, more than a 4096-byte limit, for the case where a boot image must not be
        // cut.
        platform.files["big.img"] = std::string(5000, 'B');
        // Zero bytes; the tool must refuse it before sending.
        platform.files["empty.img"] = "";
        // Starts like a sparse image but the rest is filler, so the tool must reject it while
        // parsing, before any device contact.
        platform.files["bad-sparse.img"] =
            std::string("\x3a\xff\x26\xed", 4) + std::string(40, 'x');
        platform.files["vbmeta.img"] = Vbmeta(0x10);
        platform.replies = c.replies;
        EXPECT_EQ(RunFastboot(c.args, platform), c.exitCode);
        EXPECT_EQ(platform.err, c.err);
        // device stays null when no device was opened, which counts as nothing written.
        std::vector<std::string> written =
            platform.device ? platform.device->written : std::vector<std::string>{};
        EXPECT_EQ(written, c.written);
    }
}

// Last line of every successful run in the tables; the total is 0 because nothing sleeps there.
const std::string kFinished = "Finished. Total time: 0.000s\n";
// Last line after a command the device failed or never answered; argument and file errors print
// their own message instead.
const std::string kCommandFailed = "fastboot: error: Command failed\n";

// Each row scripts the reply to every command the tool sends. flash first asks has-slot, then
// max-download-size, then sends download:SIZE in eight hex digits (4096 = 0x1000), the data, and
// flash:PART. boot skips has-slot.
TEST(FastbootToolTest, DeviceCommands) {
    // The limit may come in hex (0x04000000) or decimal (4096). A FAIL, an empty value or only NUL
    // bytes mean no known limit, but NUL padding after a number still limits. A 5000-byte boot
    // image against a 4096 limit fails after the size query alone. An empty reply list yields the
    // 30 s timeout.
    RunCases({
        {"getvar",
         {"getvar", "version"},
         {Packet("OKAY0.4")},
         0,
         "version: 0.4\n" + kFinished,
         {"getvar:version"}},
        {"getvar all",
         {"getvar", "all"},
         {Packet("INFOversion:0.4"), Packet("INFOproduct:sim"), Packet("OKAY")},
         0,
         "(bootloader) version:0.4\n(bootloader) product:sim\nall: \n" + kFinished,
         {"getvar:all"}},
        {"getvar of an unknown variable fails with exit 1",
         {"getvar", "nosuch"},
         {Packet("FAILGetVar Variable Not found")},
         1,
         "getvar:nosuch    FAILED (remote: 'GetVar Variable Not found')\n" + kCommandFailed,
         {"getvar:nosuch"}},
        {"flash",
         {"flash", "boot", "boot.img"},
         {Packet("FAILGetVar Variable Not found"), Packet("OKAY0x04000000"), Packet("DATA00001000"),
          Packet("OKAY"), Packet("INFOwriting boot"), Packet("OKAY")},
         0,
         "Sending 'boot' (4 KB)   OKAY [  0.000s]\nWriting 'boot'   (bootloader) writing boot\n"
         "OKAY [  0.000s]\n" +
             kFinished,
         {"getvar:has-slot:boot", "getvar:max-download-size", "download:00001000",
          std::string(4096, 'b'), "flash:boot"}},
        {"flash to a missing partition",
         {"flash", "nopart", "boot.img"},
         {Packet("OKAYno"), Packet("OKAY4096"), Packet("DATA00001000"), Packet("OKAY"),
          Packet("FAILpartition does not exist")},
         1,
         "Sending 'nopart' (4 KB)   OKAY [  0.000s]\nWriting 'nopart'   FAILED (remote: "
         "'partition does not exist')\n" +
             kCommandFailed,
         {"getvar:has-slot:nopart", "getvar:max-download-size", "download:00001000",
          std::string(4096, 'b'), "flash:nopart"}},
        {"flash without a known limit still works",
         {"flash", "boot", "boot.img"},
         {Packet("FAILGetVar Variable Not found"), Packet("FAILunknown"), Packet("DATA00001000"),
          Packet("OKAY"), Packet("OKAY")},
         0,
         "Sending 'boot' (4 KB)   OKAY [  0.000s]\nWriting 'boot'   OKAY [  0.000s]\n" + kFinished,
         {"getvar:has-slot:boot", "getvar:max-download-size", "download:00001000",
          std::string(4096, 'b'), "flash:boot"}},
        {"an empty max-download-size (old bootloaders) means no known limit",
         {"flash", "boot", "boot.img"},
         {Packet("FAILGetVar Variable Not found"), Packet("OKAY"), Packet("DATA00001000"),
          Packet("OKAY"), Packet("OKAY")},
         0,
         "Sending 'boot' (4 KB)   OKAY [  0.000s]\nWriting 'boot'   OKAY [  0.000s]\n" + kFinished,
         {"getvar:has-slot:boot", "getvar:max-download-size", "download:00001000",
          std::string(4096, 'b'), "flash:boot"}},
        {"a max-download-size of NUL bytes only means no known limit",
         {"boot", "boot.img"},
         {Packet(std::string("OKAY\0\0\0\0", 8)), Packet("DATA00001000"), Packet("OKAY"),
          Packet("OKAY")},
         0,
         "Sending 'boot.img' (4 KB)   OKAY [  0.000s]\nBooting   OKAY [  0.000s]\n" + kFinished,
         {"getvar:max-download-size", "download:00001000", std::string(4096, 'b'), "boot"}},
        {"max-download-size padded with NUL bytes still limits; boot images are never cut",
         {"boot", "big.img"},
         {Packet(std::string("OKAY0x1000\0\0\0", 13))},
         1,
         "fastboot: error: 'big.img' is 5000 bytes, more than the device accepts in one download "
         "(4096 bytes)\n",
         {"getvar:max-download-size"}},
        {"malformed max-download-size",
         {"flash", "boot", "boot.img"},
         {Packet("OKAYno"), Packet("OKAYlots")},
         1,
         "fastboot: error: the device gave a malformed max-download-size: 'lots'\n",
         {"getvar:has-slot:boot", "getvar:max-download-size"}},
        {"missing file: nothing is sent",
         {"flash", "boot", "missing.img"},
         {},
         1,
         "fastboot: error: cannot read 'missing.img': no such file\n",
         {}},
        {"erase",
         {"erase", "cache"},
         {Packet("OKAYno"), Packet("OKAY")},
         0,
         "Erasing 'cache'   OKAY [  0.000s]\n" + kFinished,
         {"getvar:has-slot:cache", "erase:cache"}},
        {"boot",
         {"boot", "boot.img"},
         {Packet("OKAY0x04000000"), Packet("DATA00001000"), Packet("OKAY"), Packet("OKAY")},
         0,
         "Sending 'boot.img' (4 KB)   OKAY [  0.000s]\nBooting   OKAY [  0.000s]\n" + kFinished,
         {"getvar:max-download-size", "download:00001000", std::string(4096, 'b'), "boot"}},
        {"oem joins its arguments",
         {"oem", "device-info", "x"},
         {Packet("FAILunknown command")},
         1,
         "FAILED (remote: 'unknown command')\n" + kCommandFailed,
         {"oem device-info x"}},
        {"reboot",
         {"reboot"},
         {Packet("OKAY")},
         0,
         "Rebooting   OKAY [  0.000s]\n" + kFinished,
         {"reboot"}},
        {"reboot bootloader",
         {"reboot", "bootloader"},
         {Packet("OKAY")},
         0,
         "Rebooting into bootloader   OKAY [  0.000s]\n" + kFinished,
         {"reboot-bootloader"}},
        {"reboot recovery",
         {"reboot", "recovery"},
         {Packet("OKAY")},
         0,
         "Rebooting into recovery   OKAY [  0.000s]\n" + kFinished,
         {"reboot-recovery"}},
        {"reboot fastboot",
         {"reboot", "fastboot"},
         {Packet("OKAY")},
         0,
         "Rebooting into fastboot   OKAY [  0.000s]\n" + kFinished,
         {"reboot-fastboot"}},
        {"continue",
         {"continue"},
         {Packet("OKAY")},
         0,
         "Resuming boot   OKAY [  0.000s]\n" + kFinished,
         {"continue"}},
        {"commands in a row stop at the first failure",
         {"erase", "a", "erase", "b", "reboot"},
         {Packet("OKAYno"), Packet("OKAY"), Packet("OKAYno"), Packet("FAILlocked")},
         1,
         "Erasing 'a'   OKAY [  0.000s]\nErasing 'b'   FAILED (remote: 'locked')\n" +
             kCommandFailed,
         {"getvar:has-slot:a", "erase:a", "getvar:has-slot:b", "erase:b"}},
        {"malformed reply",
         {"reboot"},
         {Packet("HUH?")},
         1,
         "Rebooting   FAILED (malformed reply from the device: 'HUH?')\n" + kCommandFailed,
         {"reboot"}},
        {"silent device",
         {"getvar", "version"},
         {},
         1,
         "getvar:version    FAILED (no reply from the device within 30 s)\n" + kCommandFailed,
         {"getvar:version"}},
    });
}

// Slots: has-slot yes plus current-slot a turns boot into boot_a. slot-count 2 means slots a and
// b, so --slot all erases both and --slot c is refused with that list. A current-slot of _a still
// makes other resolve to b.
TEST(FastbootToolTest, SlotsLockingWipeAndVbmeta) {
    // Reply for a variable the device lacks. For slot-count it means the device has no slots; for
    // partition-type under -w it makes the tool skip that partition.
    const std::string noVar = "FAILGetVar Variable Not found";
    const std::string ok = "OKAY [  0.000s]\n";
    // In the -w row, after the explicit commands and before reboot, the tool asks partition-type
    // of userdata, cache and metadata. It erases the ones that answer (cache gets noVar and is
    // skipped) and says it does not format f2fs or raw.
    RunCases({
        {"a slotted partition goes to the active slot",
         {"flash", "boot", "boot.img"},
         {Packet("OKAYyes"), Packet("OKAYa"), Packet("OKAY0x1000"), Packet("DATA00001000"),
          Packet("OKAY"), Packet("OKAY")},
         0,
         "Sending 'boot_a' (4 KB)   " + ok + "Writing 'boot_a'   " + ok + kFinished,
         {"getvar:has-slot:boot", "getvar:current-slot", "getvar:max-download-size",
          "download:00001000", std::string(4096, 'b'), "flash:boot_a"}},
        {"--slot all",
         {"--slot", "all", "erase", "boot"},
         {Packet("OKAY2"), Packet("OKAYyes"), Packet("OKAY2"), Packet("OKAY"), Packet("OKAY")},
         0,
         "Erasing 'boot_a'   " + ok + "Erasing 'boot_b'   " + ok + kFinished,
         {"getvar:slot-count", "getvar:has-slot:boot", "getvar:slot-count", "erase:boot_a",
          "erase:boot_b"}},
        {"--slot=other; unslotted partitions keep their name",
         {"--slot=other", "erase", "boot", "erase", "userdata"},
         {Packet("OKAY2"), Packet("OKAYyes"), Packet("OKAY_a"), Packet("OKAY2"), Packet("OKAY"),
          Packet("OKAYno"), Packet("OKAY")},
         0,
         "Erasing 'boot_b'   " + ok + "Erasing 'userdata'   " + ok + kFinished,
         {"getvar:slot-count", "getvar:has-slot:boot", "getvar:current-slot", "getvar:slot-count",
          "erase:boot_b", "getvar:has-slot:userdata", "erase:userdata"}},
        {"a slot the device does not have",
         {"--slot", "c", "erase", "boot"},
         {Packet("OKAY2")},
         1,
         "fastboot: error: Slot c does not exist. supported slots are:\na\nb\n",
         {"getvar:slot-count"}},
        {"set_active",
         {"set_active", "b"},
         {Packet("OKAY2"), Packet("OKAY")},
         0,
         "Setting current slot to 'b'   " + ok + kFinished,
         {"getvar:slot-count", "set_active:b"}},
        {"set_active on a device without slots",
         {"set_active", "b"},
         {Packet(noVar)},
         1,
         "fastboot: error: Device does not support slots\n",
         {"getvar:slot-count"}},
        {"flashing unlock, then get_unlock_ability",
         {"flashing", "unlock", "flashing", "get_unlock_ability"},
         {Packet("OKAY"), Packet("INFOget_unlock_ability: 1"), Packet("OKAY")},
         0,
         ok + "(bootloader) get_unlock_ability: 1\n" + ok + kFinished,
         {"flashing unlock", "flashing get_unlock_ability"}},
        {"-w erases the partitions the device has, after flashing and before the reboot",
         {"-w", "erase", "boot", "reboot"},
         {Packet("OKAYno"), Packet("OKAY"), Packet("OKAYf2fs"), Packet("OKAY"), Packet(noVar),
          Packet("OKAYraw"), Packet("OKAY"), Packet("OKAY")},
         0,
         "Erasing 'boot'   " + ok + "Erasing 'userdata'   " + ok +
             "Erase successful, but not automatically formatting.\n"
             "File system type f2fs not supported.\n"
             "Erasing 'metadata'   " +
             ok +
             "Erase successful, but not automatically formatting.\n"
             "File system type raw not supported.\n"
             "Rebooting   " +
             ok + kFinished,
         {"getvar:has-slot:boot", "erase:boot", "getvar:partition-type:userdata", "erase:userdata",
          "getvar:partition-type:cache", "getvar:partition-type:metadata", "erase:metadata",
          "reboot"}},
        {"--disable-verity and --disable-verification set the vbmeta flags",
         {"--disable-verity", "--disable-verification", "flash", "vbmeta", "vbmeta.img"},
         {Packet(noVar), Packet("OKAY0x1000"), Packet("DATA00000100"), Packet("OKAY"),
          Packet("OKAY")},
         0,
         "Rewriting vbmeta struct at offset: 0\nSending 'vbmeta' (0 KB)   " + ok +
             "Writing 'vbmeta'   " + ok + kFinished,
         {"getvar:has-slot:vbmeta", "getvar:max-download-size", "download:00000100", Vbmeta(0x13),
          "flash:vbmeta"}},
        {"vbmeta flags leave other partitions alone",
         {"--disable-verity", "flash", "misc", "vbmeta.img"},
         {Packet(noVar), Packet("OKAY0x1000"), Packet("DATA00000100"), Packet("OKAY"),
          Packet("OKAY")},
         0,
         "Sending 'misc' (0 KB)   " + ok + "Writing 'misc'   " + ok + kFinished,
         {"getvar:has-slot:misc", "getvar:max-download-size", "download:00000100", Vbmeta(0x10),
          "flash:misc"}},
    });
}

// None of these rows send anything to the device: each fails while checking files or arguments.
TEST(FastbootToolTest, FilesThatMustNotBeSent) {
    RunCases({
        {"an empty image never reaches the device",
         {"flash", "boot", "empty.img"},
         {},
         1,
         "fastboot: error: 'empty.img' is empty (0 bytes); nothing was sent\n"},
        {"a malformed sparse image",
         {"flash", "system", "bad-sparse.img"},
         {},
         1,
         "fastboot: error: 'bad-sparse.img' is not a valid sparse image: sparse format version "
         "30840 is not supported\n"},
        {"vbmeta flags on a file that is not vbmeta",
         {"--disable-verity", "flash", "vbmeta", "boot.img"},
         {},
         1,
         "fastboot: error: 'boot.img' is not a vbmeta image (no AVB0 header at its start); its "
         "flags cannot be set\n"},
        {"unknown flashing command",
         {"flashing", "open"},
         {},
         1,
         "fastboot: error: unknown 'flashing' command 'open'\nRun 'fastboot help' for the "
         "commands.\n"},
        {"bad -S",
         {"-S", "12X", "reboot"},
         {},
         1,
         "fastboot: error: bad -S size '12X'\nRun 'fastboot help' for the commands.\n"},
    });
}

// An image over the limit goes out in sparse parts; applied in order on the phone they give
// the image (its last block completed with zeros).
TEST(FastbootToolTest, LargeImagesAreSentInSparseParts) {
    // parts is the number of sparse downloads expected under the limit from maxDownload or -S.
    struct Run {
        const char* name;
        std::vector<std::string> args;
        std::string maxDownload;
        size_t parts;
    };
    // All three runs end at 8192 bytes per download: 0x2000 directly, -S 8K under a far larger
    // device limit, and decimal 8192 applied to an input that is already sparse.
    const Run runs[] = {
        {"max-download-size", {"flash", "system", "image"}, "OKAY0x2000", 3},
        {"-S under max-download-size",
         {"-S", "8K", "flash", "system", "image"},
         "OKAY0x4000000",
         3},
        {"a sparse file cut again", {"flash", "system", "sparse"}, "OKAY8192", 3},
    };
    std::string image;
    // 12188 bytes (3 * 4096 - 100) of varied data. The partition ends with three full 4096-byte
    // blocks whose last 100 bytes are zero, hence expected.
    for (int i = 0; i < 3 * 4096 - 100; ++i) image.push_back(static_cast<char>(i * 7));
    const std::string expected = image + std::string(100, '\0');
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        FakePlatform platform;
        platform.files["image"] = image;
        // The same image as one sparse file, as an image tool would write it.
        MemorySource plain(image);
        std::vector<sparse::Part> whole;
        std::string error;
        // Under a 1 MiB limit the whole image fits in one part; that part's bytes become the
        // sparse file the tool must cut again.
        ASSERT_TRUE(sparse::Split(sparse::FromPlain(image.size()), 1 << 20, &whole, &error));
        std::string file(whole[0].Bytes(), '\0');
        sparse::PartReader reader(whole[0], plain);
        ASSERT_TRUE(reader.Read(reinterpret_cast<uint8_t*>(file.data()), file.size(), &error));
        platform.files["sparse"] = file;

        // has-slot gets no, then comes this run's limit. Each part then needs DATA for its
        // download, OKAY once the data is in, and OKAY for the flash.
        platform.replies = {Packet("OKAYno"), Packet(run.maxDownload)};
        // The middle part has DONT_CARE chunks on both sides.
        const char* sizes[] = {"00001034", "00001040", "00001034"};
        for (size_t i = 0; i < run.parts; ++i) {
            platform.replies.push_back(Packet(std::string("DATA") + sizes[i]));
            platform.replies.push_back(Packet("OKAY"));
            platform.replies.push_back(Packet("OKAY"));
        }
        ASSERT_EQ(RunFastboot(run.args, platform), 0) << platform.err;
        std::string expectedErr;
        for (size_t i = 1; i <= run.parts; ++i) {
            expectedErr += "Sending sparse 'system' " + std::to_string(i) + "/" +
                           std::to_string(run.parts) + " (4 KB)   OKAY [  0.000s]\n" +
                           "Writing 'system'   OKAY [  0.000s]\n";
        }
        EXPECT_EQ(platform.err, expectedErr + kFinished);
        const std::vector<std::string>& w = platform.device->written;
        // Two queries, then three entries per part: download command, data, flash command. w[3 +
        // 3*i] is the part's data.
        ASSERT_EQ(w.size(), 2 + 3 * run.parts);
        // Starts from unrelated bytes rather than empty, and the parts are applied in the order
        // sent.
        std::string partition = "old contents";
        for (size_t i = 0; i < run.parts; ++i) {
            EXPECT_EQ(w[2 + 3 * i], std::string("download:") + sizes[i]);
            ASSERT_TRUE(testing::ApplySparse(w[3 + 3 * i], &partition));
            EXPECT_EQ(w[4 + 3 * i], "flash:system");
        }
        EXPECT_EQ(partition, expected);
    }
}

// No device is listed, so any wait would advance now through Sleep. now staying at 100 and no
// device opened show that every file, including the second command's, is opened before the tool
// looks for a device.
TEST(FastbootToolTest, UnreadableFileIsReportedBeforeWaitingForADevice) {
    FakePlatform platform;
    platform.usb.clear();
    platform.files["boot.img"] = "b";
    EXPECT_EQ(RunFastboot({"flash", "boot", "boot.img", "boot", "gone.img"}, platform), 1);
    EXPECT_EQ(platform.err, "fastboot: error: cannot read 'gone.img': no such file\n");
    EXPECT_EQ(platform.now, 100);  // no waiting
    EXPECT_EQ(platform.device, nullptr);
}

TEST(FastbootToolTest, BadCommandLines) {
    // Usage mistakes end with this hint; the network address errors below do not.
    const std::string hint = "Run 'fastboot help' for the commands.\n";
    // 99999 is above the highest port, 65535. A bare IPv6 address is refused and must go in
    // brackets. A udp: serial is refused outright.
    RunCases({
        {"unknown command",
         {"frobnicate"},
         {},
         1,
         "fastboot: error: unknown command 'frobnicate'\n" + hint},
        {"unknown option",
         {"-x", "reboot"},
         {},
         1,
         "fastboot: error: unknown option '-x'\n" + hint},
        {"flash without a file",
         {"flash", "boot"},
         {},
         1,
         "fastboot: error: 'flash' needs a PARTITION and a FILE\n" + hint},
        {"getvar without a name",
         {"getvar"},
         {},
         1,
         "fastboot: error: 'getvar' needs a NAME\n" + hint},
        {"-s without a serial",
         {"-s"},
         {},
         1,
         "fastboot: error: -s needs a serial number\n" + hint},
        {"reboot to an unknown place",
         {"reboot", "moon"},
         {},
         1,
         "fastboot: error: unknown command 'moon'\n" + hint},
        {"control characters",
         {"oem", "a\nb"},
         {},
         1,
         "fastboot: error: control characters are not allowed in 'oem' arguments\n" + hint},
        {"bad tcp address",
         {"-s", "tcp:host:99999", "reboot"},
         {},
         1,
         "fastboot: error: bad network address 'tcp:host:99999' (expected tcp:HOST[:PORT])\n"},
        {"udp",
         {"-s", "udp:host", "reboot"},
         {},
         1,
         "fastboot: error: the UDP transport is not supported; use tcp:HOST[:PORT]\n"},
        {"IPv6 address without brackets",
         {"-s", "tcp:fe80::1", "reboot"},
         {},
         1,
         "fastboot: error: bad network address 'tcp:fe80::1' (an IPv6 address goes in "
         "brackets: tcp:[ADDRESS] or tcp:[ADDRESS]:PORT)\n"},
    });
}

// Length counts the exact string sent. flash: plus 59 bytes is 65, and oem joins its arguments
// with spaces, so 'oem a ' plus 59 is also 65. In the second row even the valid erase a is not
// sent, so the whole line is checked before anything goes out.
TEST(FastbootToolTest, CommandsOver64BytesAreRefusedBeforeAnythingIsSent) {
    auto tooLong = [](const std::string& command) {
        return "fastboot: error: command '" + command + "' is " + std::to_string(command.size()) +
               " bytes; bootloaders accept at most 64\n";
    };
    // getvar: is 7 bytes: plus 58 it is 65 and refused, plus 57 it is exactly 64 and accepted.
    const std::string p59(59, 'p');
    const std::string v57(57, 'v');
    RunCases({
        {"flash", {"flash", p59, "boot.img"}, {}, 1, tooLong("flash:" + p59)},
        {"erase after a good command",
         {"erase", "a", "erase", p59},
         {},
         1,
         tooLong("erase:" + p59)},
        {"getvar", {"getvar", v57 + "v"}, {}, 1, tooLong("getvar:" + v57 + "v")},
        {"oem with its arguments joined", {"oem", "a", p59}, {}, 1, tooLong("oem a " + p59)},
        {"64 bytes are fine",
         {"getvar", v57},
         {Packet("OKAYx")},
         0,
         v57 + ": x\n" + kFinished,
         {"getvar:" + v57}},
    });
}

TEST(FastbootToolTest, InformationalCommands) {
    FakePlatform platform;
    // --version and help write to stdout with exit 0; no arguments prints the usage to stderr with
    // exit 1.
    EXPECT_EQ(RunFastboot({"--version"}, platform), 0);
    EXPECT_EQ(platform.out, "fastboot version 1.0.0\n");

    platform.out.clear();
    EXPECT_EQ(RunFastboot({"help"}, platform), 0);
    EXPECT_NE(platform.out.find("waits for the device until it appears"), std::string::npos);
    EXPECT_NE(platform.out.find("is sent in sparse parts"), std::string::npos);

    platform.out.clear();
    EXPECT_EQ(RunFastboot({}, platform), 1);  // no command: the help, as an error
    EXPECT_NE(platform.err.find("usage: fastboot"), std::string::npos);
    EXPECT_EQ(platform.out, "");

    // An empty serial is shown as question marks. With -l the serial is padded into a column and
    // the device path is added.
    platform.usb = {{"SIM01", "usb:1-2"}, {"", "usb:3-4"}};
    platform.out.clear();
    EXPECT_EQ(RunFastboot({"devices"}, platform), 0);
    EXPECT_EQ(platform.out, "SIM01\tfastboot\n????????????\tfastboot\n");
    platform.out.clear();
    EXPECT_EQ(RunFastboot({"devices", "-l"}, platform), 0);
    EXPECT_EQ(platform.out,
              "SIM01                  fastboot usb:1-2\n????????????           fastboot usb:3-4\n");
    // device stays null because listing never opens a device.
    EXPECT_EQ(platform.device, nullptr);  // listing opens nothing
}

TEST(FastbootToolTest, ChoosingAndWaitingForTheDevice) {
    {
        FakePlatform platform;  // by serial, from -s or ANDROID_SERIAL
        // With two devices, the serial picks one; -s takes precedence over ANDROID_SERIAL.
        platform.usb = {{"A", "p1"}, {"B", "p2"}};
        platform.replies = {Packet("OKAY")};
        platform.platform["ANDROID_SERIAL"] = "B";
        EXPECT_EQ(RunFastboot({"reboot"}, platform), 0);
        EXPECT_EQ(platform.opened, "B");
        platform.replies = {Packet("OKAY")};
        EXPECT_EQ(RunFastboot({"-s", "A", "reboot"}, platform), 0);
        EXPECT_EQ(platform.opened, "A");
    }
    {
        FakePlatform platform;
        platform.usb = {{"A", "p1"}, {"B", "p2"}};
        // Two devices and no serial fail at once, without waiting.
        EXPECT_EQ(RunFastboot({"reboot"}, platform), 1);
        EXPECT_EQ(platform.err,
                  "fastboot: error: more than one device; choose one with -s SERIAL\n");
    }
    {
        FakePlatform platform;  // nothing plugged in: fastboot waits until the device comes
        // The device appears an hour in. With no FASTBOOT_WAIT_SECONDS the tool keeps polling, and
        // its total time includes the wait.
        platform.usbAppearsAt = 100 + 3600;
        platform.replies = {Packet("OKAY")};
        EXPECT_EQ(RunFastboot({"reboot"}, platform), 0);
        EXPECT_EQ(platform.err,
                  "< waiting for any device >\nRebooting   OKAY [  0.000s]\n"
                  "Finished. Total time: 3600.000s\n");
        EXPECT_EQ(platform.opened, "SIM01");
    }
    {
        FakePlatform platform;  // FASTBOOT_WAIT_SECONDS bounds the wait
        platform.usb.clear();
        platform.platform["FASTBOOT_WAIT_SECONDS"] = "30";
        EXPECT_EQ(RunFastboot({"reboot"}, platform), 1);
        EXPECT_EQ(platform.err,
                  "< waiting for any device >\n"
                  "fastboot: error: no device in fastboot mode found within 30 s\n");
        // The test accepts the wait ending anywhere from 30 to 31 s after the start.
        EXPECT_GE(platform.now - 100, 30);
        EXPECT_LE(platform.now - 100, 31);
    }
    {
        FakePlatform platform;
        platform.usb.clear();
        // A zero bound fails at once and prints no waiting line, even with -s naming a device that
        // is absent.
        platform.platform["FASTBOOT_WAIT_SECONDS"] = "0";
        EXPECT_EQ(RunFastboot({"-s", "X1", "reboot"}, platform), 1);
        EXPECT_EQ(platform.err, "fastboot: error: no device in fastboot mode found within 0 s\n");
    }
    {
        FakePlatform platform;  // network device, default port
        platform.replies = {Packet("OKAY0.4")};
        EXPECT_EQ(RunFastboot({"-s", "tcp:127.0.0.1", "getvar", "version"}, platform), 0);
        // 5554 is the port used when the address gives none.
        EXPECT_EQ(platform.opened, "tcp:127.0.0.1:5554");
    }
    {
        FakePlatform platform;  // nothing answers: retries within the bound
        // Refused connections are retryable, so the tool keeps trying until the 5 s bound runs out
        // and then reports the refusal.
        platform.tcpUp = false;
        platform.platform["FASTBOOT_WAIT_SECONDS"] = "5";
        EXPECT_EQ(RunFastboot({"-s", "tcp:127.0.0.1:7", "reboot"}, platform), 1);
        EXPECT_EQ(platform.err,
                  "< waiting for tcp:127.0.0.1:7 >\n"
                  "fastboot: error: nothing answered at tcp:127.0.0.1:7 (connection refused)\n");
        EXPECT_LE(platform.now - 100, 6);
    }
}

}  // namespace
}  // namespace fastboot
