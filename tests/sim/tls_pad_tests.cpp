// kivsim's TLS pads through the simulator backend's USB pipes, with a TLS 1.2 client made
// here with OpenSSL: the device tree, the out-of-band items, the session, the packets, the
// pen frames, the faults and the client certificate listing.

#include "sdk/tls/Packets.h"
#include "sdk/usb/Discovery.h"
#include "sim/model/PadDescription.h"
#include "sim/model/PadModel.h"
#include "sim/model/PenTrace.h"
#include "sim/model/Screen.h"
#include "sim/model/TlsPackets.h"
#include "sim/server/ClientCertificateCheck.h"
#include "sim/server/OpenSsl.h"
#include "support/simprocess/SimProcess.h"
#include "utility/cpp/Win32Error.h"
#include "utility/cpp/platform/StopEvent.h"
#include "utility/cpp/platform/sim/SimPlatform.h"
#include "utility/cpp/platform/sim/SimWire.h"

#include <QImage>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <sstream>
#include <thread>

namespace {

// Time enough for any write these tests make.
constexpr std::chrono::milliseconds writeLimit{10'000};

using namespace Tabrix;
using namespace Tabrix::Platform;
namespace Ssl = Tabrix::Kivsim::Ssl;
using Tabrix::Testing::SimProcess;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Endpoint addresses of the pad's two bulk pipes. By the USB convention the high bit of 0x82 marks
// an IN endpoint, so 0x01 carries host-to-pad bytes and 0x82 carries pad-to-host bytes.
constexpr std::uint8_t bulkOut = 0x01;
constexpr std::uint8_t bulkIn = 0x82;

// Wraps a numeric Win32 code as a std::error_code, so the errors from the simulated pipes and
// platform can be compared with plain numbers.
std::error_code win32(std::uint32_t code) {
    return Win32::make_win32api_error(code);
}

// Reads two bytes at `at` as a big-endian word: 0x01 0x04 gives 0x0104. Because `at` checks
// bounds, a buffer that is too short throws std::out_of_range instead of reading past its end.
std::uint16_t be16(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes.at(at) << 8) | bytes.at(at + 1));
}

// Two big-endian words make one big-endian 32-bit value: 00 00 00 10 gives 16, the length field at
// the head of every packet here.
std::uint32_t be32(const Bytes& bytes, std::size_t at) {
    return (std::uint32_t{be16(bytes, at)} << 16) | be16(bytes, at + 2);
}

// Packets as the host library makes them: kivsim's own encoder is what is under test.
Bytes packet(std::uint16_t type, const Bytes& payload) {
    // The packets built here start with a 4-byte big-endian length that counts the whole packet,
    // then a 2-byte type, which is how nextPacket and the frame tests read them back.
    return Kiv::makePacket(type, payload.data(), payload.size());
}

// Answer packets carry a signed 16-bit status at bytes 6 and 7, right after the length and the
// 0x0080 type. 0xFFFF reads as -1, and the refusal tests expect values from -1 to -4.
std::int16_t answerStatus(const Bytes& answer) {
    return static_cast<std::int16_t>(be16(answer, 6));
}

// --- the client's identity, as the pad library makes it, or spoilt on purpose ---------------

Ssl::Key rsaKey(unsigned bits = 2048) {
    // Generates a fresh RSA key of `bits` bits. A null result goes to Ssl::fail instead of being
    // returned.
    Ssl::Key key(EVP_RSA_gen(bits));
    if (!key) {
        Ssl::fail("EVP_RSA_gen");
    }
    return key;
}

// Key generation is the slow part: one key serves every test that does not need its own.
EVP_PKEY* sharedKey() {
    // A function-local static is made once, on the first call, and is initialised thread-safely by
    // the C++ rules. It lives until exit, so the raw pointer it hands out stays valid in every
    // test.
    static const Ssl::Key key = rsaKey();
    return key.get();
}

// The fields of a client certificate, defaulting to the kind the pad library makes. A test changes
// one field to see the simulator's check name exactly that difference.
struct CertificateFields {
    // X.509 version numbers are zero-based, so 2 here is a v3 certificate and 0 is v1, the
    // "version 1" case below.
    long version = 2;
    long serial = 1;
    // Seconds added to the current time for notBefore. A negative value moves the start into the
    // past: -7200 starts it two hours ago.
    long notBeforeOffset = 0;
    // Seconds from notBefore to notAfter. 2,592,000 s is 30 × 86,400, the "valid 30 days" the
    // listing shows.
    long validFor = 2'592'000;
    // Subject entries are added in this order, so swapping two of them changes the order the check
    // sees.
    std::vector<std::pair<std::string, std::string>> subject{
        {"C", "JP"}, {"O", "Orvane Co.,Ltd."}, {"CN", "Orvane Kiv SDK"}};
    std::string issuerCommonName; // empty: the subject
    // Digest passed to X509_sign. With an RSA key, SHA-256 yields sha256WithRSAEncryption, the
    // algorithm the listing expects.
    const EVP_MD* digest = EVP_sha256();
};

// Builds a certificate from `fields` and signs it with `key` itself, whatever issuer name is set.
// Only a signing failure is reported through Ssl::fail.
Ssl::Certificate certificate(EVP_PKEY* key, const CertificateFields& fields = {}) {
    Ssl::Certificate made(X509_new());
    X509* const x = made.get();
    X509_set_version(x, fields.version);
    ASN1_INTEGER_set(X509_get_serialNumber(x), fields.serial);
    // X509_gmtime_adj sets each time to now plus the given seconds, so notAfter lands validFor
    // seconds after notBefore. With the defaults that is now and now plus 30 days.
    X509_gmtime_adj(X509_getm_notBefore(x), fields.notBeforeOffset);
    X509_gmtime_adj(X509_getm_notAfter(x), fields.notBeforeOffset + fields.validFor);
    X509_set_pubkey(x, key);
    X509_NAME* const subject = X509_get_subject_name(x);
    // Location -1 appends each entry at the end, and set 0 gives each entry its own RDN, so the
    // subject keeps the order of fields.subject.
    for (const auto& [field, value] : fields.subject) {
        X509_NAME_add_entry_by_txt(subject, field.c_str(), MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0);
    }
    // An empty issuer name means self-issued, and the subject name is copied as the issuer.
    // Otherwise a one-entry CN name is built, copied into the certificate by X509_set_issuer_name,
    // and freed here.
    if (fields.issuerCommonName.empty()) {
        X509_set_issuer_name(x, subject);
    } else {
        X509_NAME* const issuer = X509_NAME_new();
        X509_NAME_add_entry_by_txt(
            issuer, "CN", MBSTRING_ASC,
            reinterpret_cast<const unsigned char*>(fields.issuerCommonName.c_str()), -1, -1, 0);
        X509_set_issuer_name(x, issuer);
        X509_NAME_free(issuer);
    }
    if (X509_sign(x, key, fields.digest) <= 0) {
        Ssl::fail("X509_sign");
    }
    return made;
}

// Gives the hex SHA-256 of the key's DER-encoded SubjectPublicKeyInfo, the text the simulator's
// listing prints after "key sha256".
std::string fingerprint(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    // Given a null output pointer, i2d_PUBKEY allocates the DER buffer itself. The buffer is freed
    // with OPENSSL_free once it has been hashed.
    const int length = i2d_PUBKEY(key, &der);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(length), digest);
    OPENSSL_free(der);
    std::ostringstream text;
    // Each byte becomes two lower-case hex digits, high nibble first: 0x0A gives "0a". The 32-byte
    // digest therefore always gives 64 characters.
    for (const auto byte : digest) {
        text << std::hex << (byte >> 4) << (byte & 0x0F);
    }
    return text.str();
}

// --- the pad's pipes -------------------------------------------------------------------------

SetupPacket itemSetup(bool in, std::uint16_t item, std::uint16_t length) {
    // Builds a vendor request to the interface. bmRequestType 0xC1 reads from the pad and 0x41
    // writes to it; the request is 0xF0, the value is the item number, the index is 5 and the
    // length is `length` bytes. Each stall case below changes one of these fields.
    return {static_cast<std::uint8_t>(in ? 0xC1 : 0x41), 0xF0, item, 5, length};
}

// A pipe read that gives up after `limit`, as a host's stop event would end it.
TransferResult readFor(UsbPipeInterface& pipes, Bytes& buffer, milliseconds limit) {
    // These locals live on this stack frame. The timer thread is joined before the function
    // returns, so its references to them never dangle.
    StopEvent stop;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    // The timer waits up to `limit` for the read to finish. On timeout it sets the stop event,
    // which readPipe watches, and that ends the pending read. The predicate also covers a read
    // that finished before the timer began waiting, and spurious wake-ups.
    std::thread timer([&] {
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, limit, [&] { return finished; })) {
            stop.set();
        }
    });
    const auto result = pipes.readPipe(bulkIn, buffer.data(), buffer.size(), &stop);
    {
        const std::lock_guard lock(mutex);
        finished = true;
    }
    done.notify_one();
    timer.join();
    return result;
}

// A host's TLS 1.2 client on a pad's bulk pipes: memory BIOs pumped through the pipes.
class TlsClient {
public:
    // Bytes flow through two memory BIOs: fill writes what bulk IN delivers into in_, and flush
    // sends what OpenSSL puts into out_ down bulk OUT. SSL_set_bio hands both BIOs to the
    // connection, which frees them, so in_ and out_ are borrowed pointers from then on.
    TlsClient(UsbPipeInterface& pipes, EVP_PKEY* key, X509* certificate)
        : pipes_(pipes), context_(SSL_CTX_new(TLS_client_method())) {
        SSL_CTX* const c = context_.get();
        // Setting both the minimum and the maximum to TLS 1.2 pins the version, so the handshake
        // fails instead of settling on another one.
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(c, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
        SSL_CTX_use_certificate(c, certificate);
        SSL_CTX_use_PrivateKey(c, key);
        ssl_.reset(SSL_new(c));
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        // An empty in_ then reports "retry" instead of end of file. SSL_do_handshake and SSL_read
        // therefore return SSL_ERROR_WANT_READ, which tells the loops to fill from the pipe.
        BIO_set_mem_eof_return(in_, -1);
        SSL_set_bio(ssl_.get(), in_, out_);
        SSL_set_connect_state(ssl_.get());
    }

    // Sends `command` 0 out of band first, as a host opens a session.
    bool handshake(milliseconds limit = milliseconds(5000)) {
        // Drives the handshake step by step. Each step's output is flushed to the pad before the
        // next read, since the pad can only answer what it has received. An error other than
        // WANT_READ, or a read that fails or misses the deadline, ends the loop with false;
        // lastRead then shows which read failure it was.
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const int result = SSL_do_handshake(ssl_.get());
            flush();
            if (result == 1) {
                return true;
            }
            if (SSL_get_error(ssl_.get(), result) != SSL_ERROR_WANT_READ || !fill(deadline)) {
                return false;
            }
        }
    }

    void send(const Bytes& plain) {
        // Over memory BIOs, SSL_write encrypts the whole buffer at once. The assertion checks that
        // every byte was taken before flush writes the records out.
        ASSERT_EQ(SSL_write(ssl_.get(), plain.data(), static_cast<int>(plain.size())),
                  static_cast<int>(plain.size()));
        flush();
    }

    // The next packet the pad sends, or nothing within `limit`.
    std::optional<Bytes> nextPacket(milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            // plain_ keeps decrypted bytes across calls, because one TLS record can hold several
            // packets or only part of one. A packet is taken once the length and type are in and
            // the buffer holds the whole declared length. With 20 bytes buffered starting 00 00 00
            // 10, 16 bytes are returned and 4 stay for the next call.
            if (plain_.size() >= 6 && plain_.size() >= be32(plain_, 0)) {
                const auto length = be32(plain_, 0);
                Bytes one(plain_.begin(), plain_.begin() + length);
                plain_.erase(plain_.begin(), plain_.begin() + length);
                return one;
            }
            // 16384 bytes matches the largest plaintext a single TLS record may carry.
            std::array<std::uint8_t, 16384> buffer{};
            const int count = SSL_read(ssl_.get(), buffer.data(), buffer.size());
            if (count > 0) {
                plain_.insert(plain_.end(), buffer.begin(), buffer.begin() + count);
                continue;
            }
            // When nothing was decrypted, only WANT_READ leads to another pipe read. A closed
            // connection, a TLS error, or a read that fails or times out yields nullopt, and any
            // partial packet stays in plain_.
            if (SSL_get_error(ssl_.get(), count) != SSL_ERROR_WANT_READ || !fill(deadline)) {
                return std::nullopt;
            }
        }
    }

    // Sends a request and waits for the first answer packet; pen frames on the way are kept
    // in `frames`.
    std::optional<Bytes> request(const Bytes& request, milliseconds limit = milliseconds(3000)) {
        // Sends the request, then passes over packets that are not answers. All the waits share
        // one deadline, so a steady stream of pen frames cannot stretch the wait past `limit`.
        send(request);
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            auto next =
                nextPacket(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
            if (!next) {
                return std::nullopt;
            }
            // Type 0x0080 marks an answer. Anything else, such as pen frames (type 0x0104) or
            // event frames (type 0x0105), is kept in `frames` instead of being dropped.
            if (be16(*next, 4) == 0x0080) {
                return next;
            }
            frames.push_back(std::move(*next));
        }
        return std::nullopt;
    }

    std::optional<Bytes> get(std::uint8_t id, milliseconds limit = milliseconds(3000)) {
        // A Get is a packet of type 0x0102 whose payload is the report id alone. Its answer
        // carries the report after the 8-byte header.
        return request(packet(0x0102, {id}), limit);
    }

    // Result of the latest pipe read made by fill, so that after a failed handshake a test can
    // tell a stopped read from a pad that left.
    [[nodiscard]] const TransferResult& lastRead() const { return lastRead_; }

    // Packets other than answers that request met while waiting, oldest first.
    std::vector<Bytes> frames;

private:
    // Reads one piece from bulk IN into the TLS input; false when none came.
    bool fill(Clock::time_point deadline) {
        // Turns the remaining time into the read's own limit. A deadline that has already passed
        // ends the wait without touching the pipe.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // Reads up to 32 KiB at a time. Only the `transferred` bytes are passed on to OpenSSL.
        Bytes buffer(32 * 1024);
        lastRead_ = readFor(pipes_, buffer, left);
        if (lastRead_.error) {
            return false;
        }
        BIO_write(in_, buffer.data(), static_cast<int>(lastRead_.transferred));
        return true;
    }

    void flush() {
        // Everything OpenSSL has queued goes out in one bulk OUT write. A failed write is recorded
        // as a test failure instead of being returned.
        const auto pending = BIO_ctrl_pending(out_);
        if (pending == 0) {
            return;
        }
        Bytes bytes(pending);
        BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
        const auto written = pipes_.writePipe(bulkOut, bytes.data(), bytes.size(), writeLimit);
        EXPECT_FALSE(written.error) << written.error.message();
    }

    UsbPipeInterface& pipes_;
    Ssl::Context context_;
    Ssl::Connection ssl_;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
    Bytes plain_;
    TransferResult lastRead_;
};

// Test fixture: one simulator process serves the whole suite, and each test gets a fresh platform
// and USB binding.
class TlsPads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Starts three pads. "mono" offers only a HID interface, while "tls" and "t8" offer the
        // TLS interface. restartms is the delay before t8 comes back after a reset, which the
        // command-4 test waits for.
        sim = std::make_unique<SimProcess>(
            // t8 has no pen, so that its bulk IN reads wait.
            std::vector<std::string>{"mono", "tls", "tls-a8,name=t8,rate=0,restartms=300"});
    }
    static void TearDownTestSuite() { sim.reset(); }
    // The process and its pads outlive each test. So every test starts by sending "heal" to each
    // pad and setting the tls pad's records mode back to single.
    void SetUp() override {
        platform = makeSimPlatform(sim->directory());
        for (const auto* pad : {"mono", "tls", "t8"}) {
            sim->control(std::string("heal ") + pad);
        }
        sim->control("records tls single");
        binding = platform->makeUsbBinding();
        ASSERT_TRUE(binding->load());
    }

    // Opens a pad's interface exclusively (the true argument) and initialises its pipes. When the
    // open fails with the `expected` error, null is returned, which the refusal checks rely on.
    std::unique_ptr<UsbPipeInterface> open(const std::wstring& path = L"kivsim/tls/tls",
                                           std::error_code expected = {}) {
        std::unique_ptr<UsbInterfaceFile> file;
        std::unique_ptr<UsbPipeInterface> pipes;
        const auto error = binding->open(path, true, file);
        EXPECT_EQ(error, expected);
        if (!error) {
            EXPECT_EQ(binding->initialize(std::move(file), pipes), std::error_code{});
        }
        return pipes;
    }

    static TransferResult itemIn(UsbPipeInterface& pipes, std::uint16_t item, Bytes& bytes) {
        // The first byte is set to the item number before the IN transfer. wLength is the buffer
        // size, so a larger buffer gets a short transfer of the item's real size.
        bytes[0] = static_cast<std::uint8_t>(item);
        return pipes.controlTransfer(
            itemSetup(true, item, static_cast<std::uint16_t>(bytes.size())), bytes.data());
    }
    static std::uint16_t status(UsbPipeInterface& pipes) {
        // Item 2 is 7 bytes, with the status as a big-endian word at bytes 1 and 2. Values seen
        // below: 1 idle with no session, 0 waiting for a ClientHello after command 0, 3
        // established, and whatever a "busy" fault sets.
        Bytes bytes(7, 0);
        const auto result = itemIn(pipes, 2, bytes);
        EXPECT_FALSE(result.error);
        EXPECT_EQ(result.transferred, 7u);
        return be16(bytes, 1);
    }
    static TransferResult command(UsbPipeInterface& pipes, std::uint8_t argument) {
        // Item 3 takes two bytes: the item number, then the command. Command 0 starts waiting for
        // a new session and ends any current one; command 4 resets the pad.
        Bytes bytes{3, argument};
        return pipes.controlTransfer(itemSetup(false, 3, 2), bytes.data());
    }

    // An open session with the pad library's kind of certificate (or the one given).
    std::unique_ptr<TlsClient> session(UsbPipeInterface& pipes, EVP_PKEY* key = sharedKey(),
                                       const CertificateFields& fields = {}) {
        // The client is built first, then command 0 is sent, then the handshake runs, so the pad
        // is waiting (status 0) when the ClientHello arrives. Failures are recorded with EXPECT,
        // so a client is returned even when its handshake failed.
        const auto made = certificate(key, fields);
        auto client = std::make_unique<TlsClient>(pipes, key, made.get());
        EXPECT_FALSE(command(pipes, 0).error);
        EXPECT_TRUE(client->handshake());
        return client;
    }

    static std::string devices() {
        // Reads the simulator's devices file whole: one "name path" line per present pad.
        std::ifstream file(sim->directory() / SimWire::devicesFileName);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    static std::unique_ptr<SimProcess> sim;
    std::unique_ptr<Tabrix::Platform::Platform> platform;
    std::shared_ptr<UsbBinding> binding;
};
std::unique_ptr<SimProcess> TlsPads::sim;

TEST_F(TlsPads, TheTlsInterfaceIsListedWithItsClassAndNoHidInterface) {
    // Interfaces are listed in the order the pads were given to the process: tls, then t8. mono
    // has only a HID interface and is absent here.
    auto& tree = platform->deviceTree();
    const auto tls = tree.presentInterfaces(Kiv::TlsInterfaceGuid);
    ASSERT_EQ(tls.size(), 2u);
    EXPECT_EQ(tls[0].path, L"kivsim/tls/tls");
    // Hardware ids run from the most specific to the least: first with the revision, then without
    // it.
    EXPECT_EQ(tls[0].hardwareIds, (std::vector<std::wstring>{L"USB\\VID_2B7A&PID_00A9&REV_0300",
                                                             L"USB\\VID_2B7A&PID_00A9"}));
    EXPECT_EQ(tls[1].path, L"kivsim/t8/tls");
    EXPECT_EQ(tls[1].hardwareIds.at(1), L"USB\\VID_2B7A&PID_00A8");
    EXPECT_EQ(Kiv::getTlsDevicePaths(tree),
              (std::vector<std::wstring>{L"kivsim/tls/tls", L"kivsim/t8/tls"}));
    EXPECT_EQ(tree.interfacesOf(Kiv::TlsInterfaceGuid, tree.instanceId(tls[0].devInst)),
              std::vector<std::wstring>{L"kivsim/tls/tls"});

    const auto hid = tree.presentInterfaces(Kiv::HidInterfaceGuid);
    ASSERT_EQ(hid.size(), 1u);
    EXPECT_EQ(hid[0].path, L"kivsim/mono/hid");
    EXPECT_TRUE(tree.presentInterfaces(Kiv::BulkInterfaceGuid).empty());
    std::unique_ptr<HidDevice> device;
    // The tls pad has no HID interface, so opening a HID path on it fails with code 2, the same
    // code a pad without the TLS interface gives below.
    EXPECT_EQ(platform->openHid(L"kivsim/tls/hid", false, device), win32(2));
    EXPECT_EQ(devices(), "mono kivsim/mono/hid\ntls kivsim/tls/tls\nt8 kivsim/t8/tls\n");

    // One vendor interface, bulk OUT 0x01 and bulk IN 0x82, opened exclusively.
    const auto pipes = open();
    ASSERT_NE(pipes, nullptr);
    UsbInterfaceDescriptor interface;
    ASSERT_TRUE(pipes->queryInterfaceSettings(0, interface));
    EXPECT_EQ(interface.bNumEndpoints, 2);
    EXPECT_EQ(interface.bInterfaceClass, 0xFF);
    PipeInformation out;
    PipeInformation in;
    ASSERT_TRUE(pipes->queryPipe(0, 0, out));
    ASSERT_TRUE(pipes->queryPipe(0, 1, in));
    EXPECT_EQ(out.PipeType, UsbdPipeType::Bulk);
    EXPECT_EQ(out.PipeId, bulkOut);
    EXPECT_EQ(in.PipeType, UsbdPipeType::Bulk);
    EXPECT_EQ(in.PipeId, bulkIn);
    // A second exclusive open of an interface already held fails with 32. `open` then returns null
    // and nothing else is checked.
    open(L"kivsim/tls/tls", win32(32));
    open(L"kivsim/mono/tls", win32(2));
}

TEST_F(TlsPads, OutOfBandItemsAnswerAndEverythingElseStalls) {
    // Both TLS pads answer the 26-byte information item with their own product id at bytes 7 and 8
    // and the vendor id at bytes 5 and 6, and both start idle.
    for (const auto& [path, product] :
         {std::pair{L"kivsim/tls/tls", 0xA9}, {L"kivsim/t8/tls", 0xA8}}) {
        const auto pipes = open(path);
        Bytes information(26, 0);
        const auto result = itemIn(*pipes, 1, information);
        ASSERT_FALSE(result.error);
        EXPECT_EQ(result.transferred, 26u);
        EXPECT_EQ(be16(information, 7), product);
        EXPECT_EQ(be16(information, 5), Kiv::KivVendorId);
        EXPECT_EQ(status(*pipes), 1) << "idle";
    }

    const auto pipes = open();
    // Asked for more than the item holds: a short transfer of the item.
    Bytes longer(64, 0);
    // wLength 64 asks for more than the 26-byte item holds. The item comes back whole as a short
    // transfer instead of stalling.
    const auto shortTransfer = itemIn(*pipes, 1, longer);
    EXPECT_FALSE(shortTransfer.error);
    EXPECT_EQ(shortTransfer.transferred, 26u);

    Bytes buffer(26, 0);
    Bytes two{3, 0};
    Bytes three{3, 0, 0};
    // Each row changes one thing from a valid request: the request code, the index, the recipient,
    // the item, the direction or the length. Each such request must end with status stalled and
    // error 23.
    const struct {
        const char* what;
        SetupPacket setup;
        std::uint8_t* data;
    } stalls[] = {
        {"another request", {0xC1, 0xF1, 1, 5, 26}, buffer.data()},
        {"another index", {0xC1, 0xF0, 1, 4, 26}, buffer.data()},
        {"a device recipient", {0xC0, 0xF0, 1, 5, 26}, buffer.data()},
        {"an unknown item", {0xC1, 0xF0, 4, 5, 26}, buffer.data()},
        {"the command item read", {0xC1, 0xF0, 3, 5, 2}, buffer.data()},
        {"the status item with too few bytes", {0xC1, 0xF0, 2, 5, 3}, buffer.data()},
        {"the information item written", {0x41, 0xF0, 1, 5, 2}, two.data()},
        {"a command of three bytes", {0x41, 0xF0, 3, 5, 3}, three.data()},
        {"an unknown command", {0x41, 0xF0, 3, 5, 2}, nullptr},
    };
    for (const auto& c : stalls) {
        SCOPED_TRACE(c.what);
        // Only the row with a null data pointer uses this buffer: item 3 carrying command 9, which
        // the pad does not know.
        Bytes unknownCommand{3, 9};
        const auto stalled =
            pipes->controlTransfer(c.setup, c.data != nullptr ? c.data : unknownCommand.data());
        EXPECT_EQ(stalled.status, TransferStatus::stalled);
        EXPECT_EQ(stalled.error, win32(23));
    }
    EXPECT_EQ(status(*pipes), 1) << "the pad is unharmed";
}

TEST_F(TlsPads, StatusGoesFromIdleToWaitingToEstablishedAndTheOpeningRequestIsAnswered) {
    const auto pipes = open();
    // Status is 1 (idle) before any command; command 0 makes it 0, and a completed handshake makes
    // it 3.
    EXPECT_EQ(status(*pipes), 1);
    ASSERT_FALSE(command(*pipes, 0).error);
    EXPECT_EQ(status(*pipes), 0);
    const auto made = certificate(sharedKey());
    TlsClient client(*pipes, sharedKey(), made.get());
    ASSERT_TRUE(client.handshake());
    EXPECT_EQ(status(*pipes), 3);

    // The opening request is type 0x0001 with payload 00 01. It must be answered with status 0 and
    // a whole number of 16-bit words. A length above 11 guarantees that the word at bytes 10 and
    // 11 exists.
    const auto answer = client.request(packet(0x0001, {0x00, 0x01}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(be16(*answer, 4), 0x0080);
    EXPECT_EQ(answerStatus(*answer), 0);
    const auto length = be32(*answer, 0);
    EXPECT_EQ(length, answer->size());
    EXPECT_GT(length, 11u);
    EXPECT_EQ(length % 2, 0u);
    EXPECT_EQ(be16(*answer, 10), 0xA9) << "the first word is the product id";
    EXPECT_NE(sim->log().find("tls: TLS handshake done (TLSv1.2 "), std::string::npos);

    // Command 0 again: a fresh session, the old one is over.
    ASSERT_FALSE(command(*pipes, 0).error);
    EXPECT_EQ(status(*pipes), 0);
    // session() sends its own command 0 before its handshake. The command 0 just above already
    // dropped the old session, which is why the status was back at 0.
    EXPECT_TRUE(session(*pipes));
    EXPECT_EQ(status(*pipes), 3);
}

// Every Get is answered as the HID side answers it, from the same firmware.
TEST_F(TlsPads, GetAnswersTheReportBytesOfTheFirmware) {
    const auto pipes = open();
    const auto client = session(*pipes);
    // A PadModel built from the same "tls" preset gives the expected report bytes for each id,
    // independently of the simulator's TLS encoder.
    Kivsim::PadModel firmware(Kivsim::preset("tls"));
    for (const std::uint8_t id : {0x06, 0x08, 0x09, 0x0B, 0x0F, 0x14, 0xFF}) {
        SCOPED_TRACE(int(id));
        const auto expected = firmware.getFeature(id, firmware.reports().featureLength(id));
        ASSERT_EQ(expected.result, Kivsim::ReportResult::ok);
        const auto answer = client->get(id);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answerStatus(*answer), 0);
        // An answer is the 8-byte header (length, type, status) followed by the report exactly as
        // the model gives it.
        ASSERT_EQ(answer->size(), expected.report.size() + 8);
        EXPECT_EQ(Bytes(answer->begin() + 8, answer->end()), expected.report);
    }
    // For report 0x03 only the size (a 5-byte report) and the leading id byte are compared, not
    // the content.
    const auto status = client->get(0x03);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->size(), 5u + 8u);
    EXPECT_EQ(status->at(8), 0x03);

    const struct {
        const char* what;
        Bytes request;
        std::int16_t status;
    } refusals[] = {
        {"an id the pad does not know", packet(0x0102, {0x05}), -2},
        {"a Get of a Set-only report", packet(0x0102, {0x04}), -1},
        {"a Get without an id", packet(0x0102, {}), -4},
        {"an unknown packet type", packet(0x0177, {1, 2}), -4},
    };
    // Every refusal still gets an answer packet, and its status tells which kind: -2 for an
    // unknown id, -1 for a Set-only report, -4 for a malformed or unknown request.
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        const auto answer = client->request(c.request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answerStatus(*answer), c.status);
    }
}

TEST_F(TlsPads, SetChangesTheFirmwareAndAWrongOneIsRefused) {
    const auto pipes = open();
    const auto client = session(*pipes);
    const auto set = client->request(packet(0x0103, {0x32, 0x03})); // PenReportMode 3
    ASSERT_TRUE(set);
    // A Set answer is the 8-byte header alone, with no payload.
    EXPECT_EQ(set->size(), 8u);
    EXPECT_EQ(answerStatus(*set), 0);
    const auto mode = client->get(0x32);
    ASSERT_TRUE(mode);
    // A Get right afterwards reads back the mode just set, and the simulator's "list" output shows
    // the same mode.
    EXPECT_EQ(Bytes(mode->begin() + 8, mode->end()), (Bytes{0x32, 0x03}));
    EXPECT_NE(sim->control("list").find("pen mode 3"), std::string::npos);

    // Three bytes for a 2-byte report are answered with -3, and mode 2 is refused with -1.
    const auto tooLong = client->request(packet(0x0103, {0x32, 0x00, 0x00}));
    ASSERT_TRUE(tooLong);
    EXPECT_EQ(answerStatus(*tooLong), -3);
    const auto badMode = client->request(packet(0x0103, {0x32, 0x02}));
    ASSERT_TRUE(badMode);
    EXPECT_EQ(answerStatus(*badMode), -1);
    // Mode 0 is set back at the end. Only the arrival of an answer is checked here, not its
    // status.
    ASSERT_TRUE(client->request(packet(0x0103, {0x32, 0x00})));
}

TEST_F(TlsPads, ABulkWriteShowsAPicture) {
    const auto pipes = open(L"kivsim/t8/tls");
    const auto client = session(*pipes);
    // Set 0x25 selects 24-bit colour over bulk before the picture data is sent. Set 0x27 after the
    // picture ends the transfer.
    const auto start = client->request(packet(0x0103, {0x25, Kivsim::Mode::colour24Bulk}));
    ASSERT_TRUE(start);
    ASSERT_EQ(answerStatus(*start), 0);
    Bytes picture;
    // 640 × 480 pixels of 3 bytes each is 921,600 bytes, all in one packet of type 0x0106. TLS
    // splits it across many records, and the 10 s limit allows for the longer transfer.
    for (int i = 0; i < 640 * 480; ++i) {
        picture.insert(picture.end(), {0x10, 0x20, 0x30}); // blue, green, red
    }
    const auto written = client->request(packet(0x0106, picture), milliseconds(10000));
    ASSERT_TRUE(written);
    EXPECT_EQ(answerStatus(*written), 0);
    const auto end = client->request(packet(0x0103, {0x27, 0x00}));
    ASSERT_TRUE(end);
    EXPECT_EQ(answerStatus(*end), 0);

    const QImage screen(QString::fromStdString(sim->screen("t8").string()));
    ASSERT_FALSE(screen.isNull());
    EXPECT_EQ(screen.size(), QSize(640, 480));
    // The bytes are stored blue, green, red, so the middle pixel reads as red 0x30, green 0x20,
    // blue 0x10.
    EXPECT_EQ(screen.pixel(320, 240), qRgb(0x30, 0x20, 0x10));
    EXPECT_NE(sim->control("list").find("picture in 24-bit colour over bulk"), std::string::npos);
}

// Pen frames follow the trace at the pad's report rate while the session is up.
TEST_F(TlsPads, PenFramesArriveAtTheReportRateWithTheTracesSamples) {
    const auto pipes = open();
    const auto client = session(*pipes);
    std::vector<Bytes> frames;
    // Collects every packet for one second. Each wait is 200 ms, so any gap between frames longer
    // than that fails the test.
    const auto until = Clock::now() + milliseconds(1000);
    while (Clock::now() < until) {
        auto next = client->nextPacket(milliseconds(200));
        ASSERT_TRUE(next);
        frames.push_back(std::move(*next));
    }
    // 200 a second; the built-in trace pauses between its rounds.
    EXPECT_GT(frames.size(), 100u);
    EXPECT_LT(frames.size(), 260u);

    const auto spec = Kivsim::preset("tls");
    // The expected trace is rebuilt from the same preset's tablet range, pressure range and report
    // rate.
    const auto trace = Kivsim::builtinSignature(spec.tabletMaxX, spec.tabletMaxY, spec.maxPressure,
                                                spec.reportRate);
    std::vector<Kivsim::PenSample> got;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& frame = frames[i];
        ASSERT_EQ(frame.size(), 16u);
        ASSERT_EQ(be32(frame, 0), 16u);
        ASSERT_EQ(be16(frame, 4), 0x0104);
        Kivsim::PenSample sample;
        // Byte 6 holds rdy in its top bit, sw in the next three bits, and the top four bits of a
        // 12-bit pressure whose low part is byte 7. For example, 0x93 0x45 gives rdy 1, sw 1 and
        // pressure 0x345, which is 837. x is at byte 8 and y at byte 10, both big-endian.
        sample.rdy = (frame[6] & 0x80) != 0;
        sample.sw = (frame[6] >> 4) & 0x07;
        sample.pressure = static_cast<std::uint16_t>(((frame[6] & 0x0F) << 8) | frame[7]);
        sample.x = be16(frame, 8);
        sample.y = be16(frame, 10);
        got.push_back(sample);
        if (i > 0) {
            // The sequence number at bytes 14 and 15 grows by one per frame. The cast makes 0xFFFF
            // followed by 0 count as a step.
            EXPECT_EQ(be16(frame, 14), static_cast<std::uint16_t>(be16(frames[i - 1], 14) + 1))
                << "sequence numbers count up";
        }
    }
    // The frames are a run of the trace's samples, in order (a round may end in between).
    const auto& samples = trace.samples;
    bool found = false;
    // Tries every starting sample and compares the frames with the trace from that point, wrapping
    // at its end. A capture that began mid-trace or spans two rounds still matches.
    for (std::size_t start = 0; start < samples.size() && !found; ++start) {
        found = true;
        for (std::size_t k = 0; k < got.size() && found; ++k) {
            found = got[k] == samples[(start + k) % samples.size()].sample;
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(TlsPads, RecordsMayCarryTwoPacketsOrHalfOneAndTheEventCommandSendsAnEventFrame) {
    const auto pipes = open();
    const auto client = session(*pipes);
    // "packed" and "split" change how the pad spreads packets over TLS records. The answer must
    // still come out whole, because nextPacket reassembles it from plain_.
    for (const auto* mode : {"packed", "split"}) {
        SCOPED_TRACE(mode);
        sim->control(std::string("records tls ") + mode);
        const auto answer = client->get(0x08);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->size(), 17u + 8u);
        EXPECT_EQ(answer->at(8), 0x08);
    }
    // The event command's hex bytes become the payload of a packet of type 0x0105. Pen frames that
    // arrive before it are passed over.
    sim->control("event tls 043412000000000000");
    for (;;) {
        const auto next = client->nextPacket(milliseconds(2000));
        ASSERT_TRUE(next);
        if (be16(*next, 4) == 0x0105) {
            EXPECT_EQ(*next, packet(0x0105, {0x04, 0x34, 0x12, 0, 0, 0, 0, 0, 0}));
            break;
        }
    }
    // Refusals throw: only two bytes of event data, a records mode set on a pad without TLS, and
    // an unknown records mode.
    EXPECT_THROW(sim->control("event tls 0434"), std::runtime_error);
    EXPECT_THROW(sim->control("records mono single"), std::runtime_error);
    EXPECT_THROW(sim->control("records tls twice"), std::runtime_error);
}

// The frame command sends its bytes as they are, a packet too short for its type included; it
// needs a TLS pad and bytes as hexadecimal digit pairs.
TEST_F(TlsPads, TheFrameCommandSendsItsBytesInTheSessionAsTheyAre) {
    // Eight bytes: length 8, type 0x0104 and two payload bytes, much shorter than the 16-byte pen
    // frames the pad normally sends.
    const std::vector<std::uint8_t> shortPen{0, 0, 0, 8, 0x01, 0x04, 0xAB, 0xCD};
    const auto pipes = open();
    const auto client = session(*pipes);
    sim->control("frame tls 000000080104abcd");
    for (;;) {
        const auto next = client->nextPacket(milliseconds(2000));
        ASSERT_TRUE(next);
        // Real pen frames are 16 bytes long, so the size test picks out the injected frame.
        if (be16(*next, 4) == 0x0104 && next->size() == shortPen.size()) {
            EXPECT_EQ(*next, shortPen);
            break;
        }
    }
    // Refused: no bytes, a lone digit, characters that are not hex digits, and a pad without TLS.
    for (const auto* refused : {"frame tls", "frame tls 0", "frame tls 00zz", "frame mono 0000"}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW(sim->control(refused), std::runtime_error);
    }
}

// --- faults ----------------------------------------------------------------------------------

TEST_F(TlsPads, ASilentPadNeverAnswersAndThePadGoesOnAfterwards) {
    const auto pipes = open();
    const auto client = session(*pipes);
    // Both forms leave the Get unanswered for 600 ms: the one for the whole pad and the one naming
    // report 0x08.
    for (const auto* silent : {"silent tls", "silent tls 0x08"}) {
        SCOPED_TRACE(silent);
        sim->control(silent);
        EXPECT_FALSE(client->get(0x08, milliseconds(600))) << "never answered";
        sim->control("silent tls off");
        // After "off" the pad answers again: a 17-byte report plus the 8-byte header.
        const auto answer = client->get(0x08);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->size(), 25u);
    }
    EXPECT_NE(sim->log().find("tls: TLS get 0x08 left unanswered (silent)"), std::string::npos);
}

TEST_F(TlsPads, RefusedAndShortReportsAnswerWithANegativeStatusOrTheWrongSize) {
    const auto pipes = open();
    const auto client = session(*pipes);
    sim->control("refuse tls 0x08");
    // A refused Get gets the header alone, with status -1.
    const auto refused = client->get(0x08);
    ASSERT_TRUE(refused);
    EXPECT_EQ(answerStatus(*refused), -1);
    EXPECT_EQ(refused->size(), 8u);
    sim->control("refuse tls 0x08 off");

    // "short" cuts the answer's report to 5 bytes while the status stays 0.
    sim->control("short tls 0x08 5");
    const auto shortAnswer = client->get(0x08);
    ASSERT_TRUE(shortAnswer);
    EXPECT_EQ(answerStatus(*shortAnswer), 0);
    EXPECT_EQ(shortAnswer->size(), 5u + 8u);
}

TEST_F(TlsPads, ASwallowedClientHelloLeavesTheReadPendingUntilTheHostAbortsIt) {
    const auto pipes = open();
    // With this fault the pad drops the ClientHello, so the handshake's read of bulk IN waits with
    // nothing to receive.
    sim->control("silent tls handshake");
    EXPECT_NE(sim->control("list").find("silent handshake"), std::string::npos);
    ASSERT_FALSE(command(*pipes, 0).error);
    const auto made = certificate(sharedKey());
    TlsClient client(*pipes, sharedKey(), made.get());
    // Starts at a non-zero code so that the later check proves abortPipe ran and returned no
    // error.
    std::error_code aborted = win32(1);
    std::thread aborter([&] {
        // waitFor blocks until the simulator reports a pending read on tls, so the abort hits that
        // read instead of arriving before it.
        EXPECT_TRUE(sim->waitFor("reading tls"));
        aborted = pipes->abortPipe(bulkIn);
    });
    // The 20 s limit is far longer than the abort takes, so the handshake ends because of
    // abortPipe, not its own timer. lastRead then shows stopped with code 995.
    EXPECT_FALSE(client.handshake(milliseconds(20000)));
    aborter.join();
    EXPECT_EQ(aborted, std::error_code{});
    EXPECT_EQ(client.lastRead().status, TransferStatus::stopped);
    EXPECT_EQ(client.lastRead().error, win32(995));
    EXPECT_EQ(status(*pipes), 0) << "still waiting for a ClientHello";
    EXPECT_NE(sim->log().find("ClientHello swallowed"), std::string::npos);

    sim->control("silent tls off");
    // session() sends command 0 again and completes a full handshake on the same pipes.
    EXPECT_TRUE(session(*pipes)) << "a session opens once the fault is off";
}

TEST_F(TlsPads, ABusyPadHoldsItsOutOfBandStatus) {
    const auto pipes = open();
    // The busy value replaces the status word, even across command 0, and changes when set again.
    // After "off" the real status shows: 0, waiting, since command 0 was sent.
    sim->control("busy tls 2");
    ASSERT_FALSE(command(*pipes, 0).error);
    EXPECT_EQ(status(*pipes), 2);
    sim->control("busy tls 7");
    EXPECT_EQ(status(*pipes), 7);
    sim->control("busy tls off");
    EXPECT_EQ(status(*pipes), 0);
}

// An abandoned read's late answer is never taken for the next read's.
TEST_F(TlsPads, AnAbortedReadEndsWith995AndTheSessionGoesOn) {
    const auto pipes = open(L"kivsim/t8/tls");
    const auto client = session(*pipes);
    // A first Get shows the session works. t8 has no pen, so the raw read that follows has nothing
    // to receive and stays pending.
    ASSERT_TRUE(client->get(0x08));
    std::thread aborter([&] {
        EXPECT_TRUE(sim->waitFor("reading t8"));
        EXPECT_EQ(pipes->abortPipe(bulkIn), std::error_code{});
    });
    Bytes buffer(1024);
    // No stop event is given, so only abortPipe from the other thread can end this read.
    const auto read = pipes->readPipe(bulkIn, buffer.data(), buffer.size(), nullptr);
    aborter.join();
    EXPECT_EQ(read.status, TransferStatus::stopped);
    EXPECT_EQ(read.error, win32(995));

    // Reads given up by their own stop event leave nothing behind either.
    for (int i = 0; i < 3; ++i) {
        // Each 50 ms read is ended by its own stop event and returns code 995.
        EXPECT_EQ(readFor(*pipes, buffer, milliseconds(50)).error, win32(995));
    }
    // The session goes on: five Gets in a row each get a 25-byte answer.
    for (int i = 0; i < 5; ++i) {
        const auto answer = client->get(0x08);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->size(), 25u);
    }
}

TEST_F(TlsPads, UnplugEndsAPendingReadWith31AndTheSession) {
    auto pipes = open(L"kivsim/t8/tls");
    const auto client = session(*pipes);
    // The unplug waits until t8's read is pending, so it ends an outstanding read with deviceGone
    // and code 31.
    std::thread unplugger([] {
        EXPECT_TRUE(sim->waitFor("reading t8"));
        sim->control("unplug t8");
    });
    Bytes buffer(1024);
    const auto read = pipes->readPipe(bulkIn, buffer.data(), buffer.size(), nullptr);
    unplugger.join();
    EXPECT_EQ(read.status, TransferStatus::deviceGone);
    EXPECT_EQ(read.error, win32(31));
    // Once the pad is gone, writes fail with the same code, and the device tree lists only tls.
    EXPECT_EQ(pipes->writePipe(bulkOut, buffer.data(), 10, writeLimit).error, win32(31));
    EXPECT_EQ(Kiv::getTlsDevicePaths(platform->deviceTree()),
              std::vector<std::wstring>{L"kivsim/tls/tls"});

    sim->control("plug t8");
    // The old pipes are replaced by a fresh open after the plug, and the pad starts idle.
    pipes = open(L"kivsim/t8/tls");
    EXPECT_EQ(status(*pipes), 1) << "a fresh pad has no session";
}

TEST_F(TlsPads, AnUnplugArmedForTheHandshakeFiresOnceTheClientHelloIsAnswered) {
    auto pipes = open(L"kivsim/t8/tls");
    // Armed before the handshake, the unplug fires once the pad answers the ClientHello, so the
    // client's next read fails with code 31.
    sim->control("unplug t8 after handshake");
    ASSERT_FALSE(command(*pipes, 0).error);
    const auto made = certificate(sharedKey());
    TlsClient client(*pipes, sharedKey(), made.get());
    EXPECT_FALSE(client.handshake());
    EXPECT_EQ(client.lastRead().error, win32(31));
    const std::string log = sim->log();
    EXPECT_NE(log.find("t8: armed unplug: its moment came"), std::string::npos) << log;
    EXPECT_EQ(Kiv::getTlsDevicePaths(platform->deviceTree()),
              std::vector<std::wstring>{L"kivsim/tls/tls"});

    sim->control("plug t8");
    pipes = open(L"kivsim/t8/tls");
    // The armed unplug is already spent, so the replugged pad completes a handshake.
    EXPECT_TRUE(session(*pipes)) << "fired once: the next handshake completes";
}

TEST_F(TlsPads, OutOfBandCommand4ResetsThePadWhichLeavesAndComesBack) {
    auto pipes = open(L"kivsim/t8/tls");
    const auto client = session(*pipes);
    std::atomic<bool> reset{false};
    // Command 4 is sent while t8's read is pending. The command itself must succeed, even though
    // the pad leaves right afterwards and ends that read with code 31.
    std::thread resetter([&] {
        EXPECT_TRUE(sim->waitFor("reading t8"));
        reset = !command(*pipes, 4).error;
    });
    Bytes buffer(1024);
    const auto read = pipes->readPipe(bulkIn, buffer.data(), buffer.size(), nullptr);
    resetter.join();
    EXPECT_TRUE(reset) << "the command is answered before the pad leaves";
    EXPECT_EQ(read.error, win32(31));
    EXPECT_EQ(devices().find("t8 kivsim/t8/tls"), std::string::npos);
    EXPECT_NE(sim->log().find("t8: out-of-band command 4"), std::string::npos);

    // waitFor blocks until the simulator reports t8 present again, after its restart delay. A
    // fresh open then finds the pad idle.
    ASSERT_TRUE(sim->waitFor("present t8"));
    ASSERT_NE(devices().find("t8 kivsim/t8/tls"), std::string::npos) << "back after restartms";
    pipes = open(L"kivsim/t8/tls");
    EXPECT_EQ(status(*pipes), 1);
}

// --- the client certificate ------------------------------------------------------------------

TEST_F(TlsPads, TheListShowsEachSessionsCertificateAndFlagsABadOne) {
    const auto pipes = open(L"kivsim/t8/tls");
    // Two fresh keys give different fingerprints, so each session's line in the listing can be
    // told apart.
    const auto first = rsaKey();
    const auto second = rsaKey();
    ASSERT_TRUE(session(*pipes, first.get()));
    ASSERT_TRUE(session(*pipes, second.get()));
    CertificateFields bad;
    bad.serial = 7;
    bad.validFor = 10 * 86400;
    bad.subject = {{"C", "JP"}, {"O", "Orvane Co.,Ltd."}, {"CN", "Someone Else"}};
    // The third session reuses the first key with serial 7, 10 days (864,000 s) and another CN.
    // The pad accepts it, and the listing names each difference.
    ASSERT_TRUE(session(*pipes, first.get(), bad)) << "a pad accepts any client";

    const auto list = sim->control("list");
    const auto at = list.find("t8: ");
    ASSERT_NE(at, std::string::npos);
    const auto t8 = list.substr(at);
    // The expected prefix for a certificate made with the default fields. It is followed by the
    // key's fingerprint and ": ok".
    const std::string good = "/C=JP/O=Orvane Co.,Ltd./CN=Orvane Kiv SDK, serial 1, valid 30 days, "
                             "sha256WithRSAEncryption, RSA 2048 bits, key sha256 ";
    EXPECT_NE(t8.find(good + fingerprint(first.get()) + ": ok"), std::string::npos) << t8;
    EXPECT_NE(t8.find(good + fingerprint(second.get()) + ": ok"), std::string::npos) << t8;
    EXPECT_NE(fingerprint(first.get()), fingerprint(second.get()));
    EXPECT_NE(t8.find("CN=Someone Else, serial 7, valid 10 days"), std::string::npos) << t8;
    // The differences appear as serial, then validity in seconds, then the CN, each with the
    // expected value beside it.
    EXPECT_NE(t8.find("serial 7, not 1; valid for 864000 s, not 2592000 s; CN is \"Someone Else\""),
              std::string::npos)
        << t8;
    EXPECT_NE(sim->log().find("t8: client certificate: "), std::string::npos);
}

// Each departure from the pad library's certificate is named, and only that one.
TEST(ClientCertificateCheck, NamesWhatDiffersFromTheLibrarysCertificate) {
    const auto now = std::time(nullptr);
    // Builds a certificate and checks it against a time read once at the start, so every case sees
    // the same "now".
    const auto check = [&](EVP_PKEY* key, const CertificateFields& fields) {
        const auto made = certificate(key, fields);
        return Kivsim::checkClientCertificate(made.get(), now);
    };
    const auto fine = check(sharedKey(), {});
    EXPECT_EQ(fine.verdict(), "ok");
    EXPECT_EQ(fine.keyBits, 2048);
    // 30 days comes from the default validFor of 2,592,000 s.
    EXPECT_EQ(fine.validityDays, 30);

    // Returns the default fields with one change applied, so each case differs in exactly one
    // respect.
    const auto changed = [](auto change) {
        CertificateFields fields;
        change(fields);
        return fields;
    };
    const auto small = rsaKey(1024);
    // An EC P-256 key, for the key-type case; signing with it gives an ECDSA signature instead of
    // an RSA one.
    Ssl::Key ec(EVP_EC_gen("P-256"));
    const struct {
        const char* what;
        EVP_PKEY* key;
        CertificateFields fields;
        const char* problem;
    } cases[] = {
        {"version 1", sharedKey(), changed([](auto& f) { f.version = 0; }),
         "version value 0, not 2"},
        {"serial", sharedKey(), changed([](auto& f) { f.serial = 2; }), "serial 2, not 1"},
        {"old", sharedKey(), changed([](auto& f) { f.notBeforeOffset = -7200; }),
         "not-before is -7"}, // -7200 s, or a second less when the clock ticks meanwhile
        {"subject order", sharedKey(),
         changed([](auto& f) { std::swap(f.subject[0], f.subject[1]); }),
         "subject is not C, O, CN in that order"},
        {"country", sharedKey(), changed([](auto& f) { f.subject[0].second = "J1"; }),
         "country \"J1\" is not two letters"},
        {"organisation", sharedKey(), changed([](auto& f) { f.subject[1].second = "Orvane"; }),
         "O is \"Orvane\""},
        {"issuer", sharedKey(), changed([](auto& f) { f.issuerCommonName = "CA"; }),
         "issuer is not the subject"},
        {"digest", sharedKey(), changed([](auto& f) { f.digest = EVP_sha1(); }),
         "signed with sha1WithRSAEncryption"},
        {"key size", small.get(), {}, "key has 1024 bits, not 2048"},
        {"key type", ec.get(), {}, "key is EC, not RSA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto report = check(c.key, c.fields);
        EXPECT_NE(report.verdict().find(c.problem), std::string::npos) << report.verdict();
        // An EC key cannot make an RSA signature: two problems there, one everywhere else.
        EXPECT_EQ(report.problems.size(), c.key == ec.get() ? 2u : 1u) << report.verdict();
    }
    // A null certificate is accepted and gets a verdict for a host that sent none.
    EXPECT_EQ(Kivsim::checkClientCertificate(nullptr, now).verdict(),
              "the host showed no certificate");
}

} // namespace
