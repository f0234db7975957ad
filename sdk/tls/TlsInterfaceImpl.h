#pragma once

#include "utility/cpp/Export.h"

#include "sdk/tls/InterfaceTLS.h"
#include "sdk/tls/Packets.h"
#include "utility/cpp/OpenSSL.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Tabrix::Kiv {

class TlsSession;

/// The TLS session and the packets inside it, over two pipes that a derived class provides:
/// requests and their answers, the Interface operations over them, and the reading of the
/// pad's records into the report queues.
class KIV_EXPORT TlsInterfaceImpl : public InterfaceTLS {
public:
    /// What a pipe function answers when it failed or was stopped; readError and writeError
    /// tell which.
    static constexpr int k_bioCallback_read_exception = -80808080;
    static constexpr int k_bioCallback_write_exception = -81818181;

    static constexpr std::uint8_t writePipeId = 0x01; ///< bulk OUT
    static constexpr std::uint8_t readPipeId = 0x82;  ///< bulk IN
    static constexpr std::chrono::milliseconds requestTimeout{1000};

    /// OpenSSL::LoaderError when the libraries are not there, before anything else.
    TlsInterfaceImpl();
    ~TlsInterfaceImpl() override;

    /// False at once after the reader or a write has failed: the session cannot go on.
    bool isConnected() const override;
    /// Feature get: the packet 00 00 00 07 01 02 id, whose answer must be `length` + 8 bytes.
    /// Nothing happens for no buffer or a zero length.
    void get(std::uint8_t* buffer, std::uint32_t length) override;
    void set(const std::uint8_t* buffer, std::uint32_t length) override;
    bool supportsWrite() const override { return true; }
    /// not_connected_error for no data, as for no connection.
    void write(const std::uint8_t* data, std::uint32_t length) override;
    bool getReportCountLengths(ReportLengths& lengths) override;
    std::vector<std::uint8_t> getPeerCertificate() override;

    /// Sends `packet` and answers the pad's answer packet: the first answer after the send.
    /// Input frames meanwhile go on to the report queues. timeout_error once requestTimeout
    /// (and the time the packet's bytes need, see bulkWriteBound) has passed since the call,
    /// the write included; send_error for a negative status; std::runtime_error "unexpected
    /// return size" for a packet too short to be an answer.
    Report request(const std::uint8_t* packet, std::size_t length);
    /// Sends `packet`, its write bounded by `deadline`, and answers the subscription its
    /// answer will arrive on.
    InterfaceQueue send(const std::uint8_t* packet, std::size_t length, const RequestKey& key,
                        std::chrono::steady_clock::time_point deadline);
    /// The opening exchange that the programs make right after connecting.
    OpeningAnswer openingRequest();

    /// The handshake over the pipes, with a new context on `key` and `certificate`. The pipes'
    /// own failures come out as they are (a stopped read as readError says); a refusal by the pad
    /// is OpenSSL::error "SSL_connect".
    void startTls(const OpenSSL::Key& key, const OpenSSL::Certificate& certificate);

protected:
    /// The pipe functions: a byte count, or the sentinel with the failure in readError or
    /// writeError (a read stopped on request leaves readError null). A write still under way
    /// after `timeout` fails with timeout_error.
    virtual int readPipe(std::uint8_t* buffer, std::size_t length) = 0;
    virtual int writePipe(const std::uint8_t* buffer, std::size_t length,
                          std::chrono::milliseconds timeout) = 0;
    /// The reader's loop: reads the pipe and hands every report to the subscribers until stopped or failed.
    virtual void readerThread() = 0;
    /// Ends a read under way and makes readerThread return.
    virtual void stopReader() = 0;

    /// The reader's work: pipe reads, decrypted and cut into packets for the queues, until
    /// `stopRequested` answers true or a read is stopped. A pipe failure, a session that the pad
    /// closed or that failed, or a packet that cannot be framed, throws.
    void readRecords(const std::function<bool()>& stopRequested);
    /// Ends the session: requests report not connected until the next handshake.
    void endSession() noexcept;
    /// The session cannot go on: every later request fails at once with `failure`, and
    /// isConnected() is false, until the next handshake or disconnect.
    void failSession(std::exception_ptr failure) noexcept;

    std::recursive_mutex lock; ///< connect, disconnect, control transfers, requests
    std::exception_ptr writeError;
    std::exception_ptr readError;
    const std::string cipherList{"ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH"};

private:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    struct Written {
        int result = 0;
        std::exception_ptr failure;
    };
    /// Encrypts, then sends the records with the session unlocked, so that the reader goes on
    /// decrypting while a pad is slow to take them.
    Written writeRecords(const std::uint8_t* data, std::size_t length, Deadline deadline);
    /// Moves what the session has made to the outgoing line; under sessionMutex_, so that
    /// records join it in the order they were made, whichever thread made them.
    void takeOutgoing();
    /// Writes the outgoing line to the pipe in order, under pipeMutex_; each write is bounded
    /// by `deadline`, or without one by bulkWriteBound. The failure, if a write failed.
    std::exception_ptr sendOutgoing(Deadline deadline);
    std::exception_ptr sendOutgoingLocked(Deadline deadline); ///< pipeMutex_ held
    /// The stored failure, else not_connected_error when there is no session.
    void requireSession() const;
    void checkedRequest(std::uint16_t type, const std::uint8_t* payload, std::size_t length);

    std::mutex sessionMutex_; ///< every call into the session, and the outgoing line
    std::unique_ptr<TlsSession> session_;
    std::deque<std::vector<std::uint8_t>> outgoing_; ///< records made, not yet written
    std::mutex pipeMutex_;                           ///< held across each pipe write
    std::atomic<int> connected_{0}; ///< SSL_connect's result; connected while above 0
    mutable std::mutex failureMutex_;
    std::exception_ptr failure_; ///< failSession's; under failureMutex_
    std::atomic<bool> failed_{false};
};

} // namespace Tabrix::Kiv
