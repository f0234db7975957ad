/*
 * Runs a TLS client session over two byte pipes that a derived class supplies, and carries request
 * and answer packets inside it. startTls drives the handshake step by step: the session's records
 * go onto outgoing_, sendOutgoing writes them, and pipe reads feed the session until SSL_connect
 * completes. After that, requests encrypt through writeRecords and wait on a report-queue
 * subscription, while readRecords decrypts incoming records on the reader's thread, frames them
 * into packets and queues them. lock serialises operations, sessionMutex_ guards the session and
 * outgoing_, pipeMutex_ keeps pipe writes whole and in order, and a write failure is stored by
 * failSession and rethrown by later requests.
 */
#include "sdk/tls/TlsInterfaceImpl.h"

#include "sdk/protocol/Protocol.h"
#include "sdk/tls/TlsSession.h"
#include "sdk/usb/BulkWriteBound.h"
#include "utility/cpp/Diagnostics.h"
#include "utility/cpp/Wipe.h"

#include <algorithm>

namespace Tabrix::Kiv {

namespace {

constexpr std::size_t ReadBufferSize = 4096;

void debugLine(const std::string& text) {
    Diagnostics::debug("TlsInterface: " + text);
}

// Bytes 6 and 7 of the answer, big-endian, read as a signed value; for example FF FE gives -2, and
// callers throw send_error for any nonzero status.
std::int16_t statusOf(const Report& answer) {
    return static_cast<std::int16_t>((answer[6] << 8) | answer[7]);
}

} // namespace

TlsInterfaceImpl::TlsInterfaceImpl() {
    if (!OpenSSL::tlsLibrariesPresent()) {
        throw OpenSSL::LoaderError();
    }
}

TlsInterfaceImpl::~TlsInterfaceImpl() = default;

// connected_ holds SSL_connect's result, so only a finished handshake (1) counts; failed_
// overrides it at once without taking failureMutex_.
bool TlsInterfaceImpl::isConnected() const {
    return connected_ > 0 && !failed_;
}

void TlsInterfaceImpl::endSession() noexcept {
    connected_ = 0;
    const std::lock_guard guard(failureMutex_);
    failure_ = nullptr;
    failed_ = false;
}

// The same exception that the report consumers were handed, not not_connected_error: the
// caller's line then names the cause (a removal stays device_removed_error, a stalled pipe
// timeout_error) instead of a generic state, and it names it at once instead of after a
// second's wait for an answer that can no longer come.
void TlsInterfaceImpl::failSession(std::exception_ptr failure) noexcept {
    // Only the first failure is kept, so a later one, such as the reader failing after a write
    // did, does not replace the cause that requests report.
    const std::lock_guard guard(failureMutex_);
    if (!failure_) {
        failure_ = std::move(failure);
    }
    failed_ = true;
}

// failed_ is read first without the mutex, so the common path takes no lock; if it is set but no
// failure was stored, the connected check still applies.
void TlsInterfaceImpl::requireSession() const {
    if (failed_) {
        const std::lock_guard guard(failureMutex_);
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }
    if (connected_ <= 0) {
        throw not_connected_error();
    }
}

// Holds lock for the whole handshake, so no request runs meanwhile; clearing outgoing_ with the
// new session keeps records of an earlier session from reaching the pipe.
void TlsInterfaceImpl::startTls(const OpenSSL::Key& key, const OpenSSL::Certificate& certificate) {
    const std::lock_guard guard(lock);
    endSession();
    auto session = std::make_unique<TlsSession>(key, certificate, cipherList);
    {
        const std::lock_guard sessionGuard(sessionMutex_);
        session_ = std::move(session);
        outgoing_.clear();
    }
    std::vector<std::uint8_t> buffer(ReadBufferSize);
    // Each round advances SSL_connect and writes what it produced, each write bounded by
    // bulkWriteBound; once done, the final flight is still sent before leaving, otherwise one pipe
    // read is fed in. connectStep throws for anything but a wish for more input.
    for (;;) {
        bool done = false;
        {
            const std::lock_guard sessionGuard(sessionMutex_);
            done = session_->connectStep();
            takeOutgoing();
        }
        if (const auto failure = sendOutgoing(std::nullopt)) {
            std::rethrow_exception(failure);
        }
        if (done) {
            break;
        }
        const int read = readPipe(buffer.data(), buffer.size());
        if (read == k_bioCallback_read_exception) {
            if (readError) {
                std::rethrow_exception(readError);
            }
            throw io_error(); // stopped, though nobody asked: the handshake cannot go on
        }
        const std::lock_guard sessionGuard(sessionMutex_);
        // A negative count other than the sentinel is fed as zero bytes, so the loop simply steps
        // again.
        session_->putIncoming(buffer.data(), static_cast<std::size_t>(std::max(read, 0)));
    }
    connected_ = session_->connectResult();
}

// Caller holds sessionMutex_; empty takes are not queued, so the writer never makes a zero-length
// write.
void TlsInterfaceImpl::takeOutgoing() {
    auto records = session_->takeOutgoing();
    if (!records.empty()) {
        outgoing_.push_back(std::move(records));
    }
}

std::exception_ptr TlsInterfaceImpl::sendOutgoing(Deadline deadline) {
    const std::lock_guard pipeGuard(pipeMutex_);
    return sendOutgoingLocked(deadline);
}

// Takes one batch at a time under sessionMutex_ and writes it with only pipeMutex_ held, so the
// reader keeps decrypting; the loop runs until the line is empty, which includes batches other
// threads added during a write.
std::exception_ptr TlsInterfaceImpl::sendOutgoingLocked(Deadline deadline) {
    for (;;) {
        std::vector<std::uint8_t> records;
        {
            const std::lock_guard sessionGuard(sessionMutex_);
            if (outgoing_.empty()) {
                return nullptr;
            }
            records = std::move(outgoing_.front());
            outgoing_.pop_front();
        }
        // With a deadline the bound is the time left rounded up, at least 1 ms: 0.3 ms left gives
        // 1 ms, and a passed deadline still gets a 1 ms attempt rather than a zero or negative
        // timeout.
        auto bound = bulkWriteBound(records.size());
        if (deadline) {
            bound = std::max(std::chrono::ceil<std::chrono::milliseconds>(
                                 *deadline - std::chrono::steady_clock::now()),
                             std::chrono::milliseconds(1));
        }
        // A short write counts as a failure, the same as the sentinel.
        if (writePipe(records.data(), records.size(), bound) != static_cast<int>(records.size())) {
            // A record lost on the way breaks the stream for good.
            auto failure = writeError ? writeError : std::make_exception_ptr(io_error());
            failSession(failure);
            return failure;
        }
    }
}

// Without a session the answer is -1; an encrypt result of zero or less comes back as it is,
// before anything is written.
TlsInterfaceImpl::Written TlsInterfaceImpl::writeRecords(const std::uint8_t* data,
                                                         std::size_t length, Deadline deadline) {
    int result = 0;
    {
        const std::lock_guard sessionGuard(sessionMutex_);
        if (!session_) {
            return {-1, nullptr};
        }
        result = session_->encrypt(data, length);
        if (result <= 0) {
            return {result, nullptr};
        }
        takeOutgoing();
    }
    if (auto failure = sendOutgoing(deadline)) {
        return {k_bioCallback_write_exception, std::move(failure)};
    }
    return {result, nullptr};
}

// Success is only a full-length encrypt whose records were all written; a pipe failure rethrows
// its own exception, and a partial or refused encrypt becomes io_error.
InterfaceQueue TlsInterfaceImpl::send(const std::uint8_t* packet, std::size_t length,
                                      const RequestKey& /*key*/,
                                      std::chrono::steady_clock::time_point deadline) {
    const std::lock_guard guard(lock);
    requireSession();
    // Subscribed before the packet leaves, so that no answer can be missed.
    auto queue = interfaceQueue();
    const auto written = writeRecords(packet, length, deadline);
    if (written.result == static_cast<int>(length)) {
        return queue;
    }
    if ((written.result == k_bioCallback_write_exception || written.result == -1) &&
        written.failure) {
        std::rethrow_exception(written.failure);
    }
    throw io_error();
}

// For example, if bulkWriteBound(length) exceeds bulkWriteBound(0) by 20 ms, the deadline is the
// call time plus 1020 ms, and it bounds both the write and the wait.
Report TlsInterfaceImpl::request(const std::uint8_t* packet, std::size_t length) {
    // The limit runs from the call: a pad that is slow to take the packet uses it up too.
    const auto deadline = std::chrono::steady_clock::now() + requestTimeout +
                          (bulkWriteBound(length) - bulkWriteBound(0));
    const RequestKey key = requestKeyOf(packet, length);
    auto queue = send(packet, length, key, deadline);
    Report item;
    Answer answer;
    // Items that readAnswer rejects are skipped and the wait goes on to the same deadline, so
    // other traffic never extends the limit.
    for (;;) {
        const auto waited = queue.wait_pop_until(item, deadline);
        if (waited == pop_status::timeout) {
            wipe(item);
            throw timeout_error();
        }
        if (waited == pop_status::closed) {
            wipe(item);
            throw not_connected_error(); // disconnected while the answer was awaited
        }
        // Pen frames pass by here too: a skipped one is wiped before its buffer is reused.
        if (readAnswer(item, key, answer)) {
            return item;
        }
    }
}

void TlsInterfaceImpl::checkedRequest(std::uint16_t type, const std::uint8_t* payload,
                                      std::size_t length) {
    const auto packet = makePacket(type, payload, length);
    const auto answer = request(packet.data(), packet.size());
    if (const auto status = statusOf(answer); status != 0) {
        throw send_error(status);
    }
}

// buffer[0] is the report id that is asked for; the payload after the header then overwrites the
// whole buffer, first byte included. The session check comes before the empty check, so a null
// buffer without a session still throws.
void TlsInterfaceImpl::get(std::uint8_t* buffer, std::uint32_t length) {
    const std::lock_guard guard(lock);
    requireSession();
    if (buffer == nullptr || length == 0) {
        return;
    }
    const auto packet = makeGetFeatureRequest(buffer[0]);
    const auto answer = request(packet.data(), packet.size());
    if (const auto status = statusOf(answer); status != 0) {
        throw send_error(status);
    }
    if (answer.size() != std::size_t{length} + AnswerHeaderSize) {
        throw std::runtime_error("report size doesn't match expected get size");
    }
    std::copy(answer.begin() + AnswerHeaderSize, answer.end(), buffer);
}

void TlsInterfaceImpl::set(const std::uint8_t* buffer, std::uint32_t length) {
    const std::lock_guard guard(lock);
    requireSession();
    if (buffer == nullptr || length == 0) {
        return;
    }
    checkedRequest(PacketType::SetFeature, buffer, length);
}

// Unlike get and set, empty data throws instead of doing nothing.
void TlsInterfaceImpl::write(const std::uint8_t* data, std::uint32_t length) {
    const std::lock_guard guard(lock);
    requireSession();
    if (data == nullptr || length == 0) {
        throw not_connected_error();
    }
    checkedRequest(PacketType::Write, data, length);
}

// Protocol makes its requests through this object while lock is held, which the recursive mutex
// allows; if it throws, lengths stay all zero, and entry 0 is forced to 0.
bool TlsInterfaceImpl::getReportCountLengths(ReportLengths& lengths) {
    lengths.fill(0);
    const std::lock_guard guard(lock);
    requireSession();
    Protocol protocol(*this);
    lengths = protocol.getReportLengthTable();
    lengths[0] = 0;
    return true;
}

OpeningAnswer TlsInterfaceImpl::openingRequest() {
    const auto packet = makeOpeningRequest();
    return decodeOpeningAnswer(request(packet.data(), packet.size()));
}

// Empty when not connected or after a failure; otherwise the pad's certificate, read under
// sessionMutex_.
std::vector<std::uint8_t> TlsInterfaceImpl::getPeerCertificate() {
    if (!isConnected()) {
        return {};
    }
    const std::lock_guard sessionGuard(sessionMutex_);
    return session_ ? session_->peerCertificate() : std::vector<std::uint8_t>{};
}

// stopRequested is checked only between reads; a stop during a blocked read ends the loop through
// the sentinel with readError null.
void TlsInterfaceImpl::readRecords(const std::function<bool()>& stopRequested) {
    std::vector<std::uint8_t> buffer(ReadBufferSize);
    SecretBytes plain;
    PacketFramer framer;
    while (!stopRequested()) {
        const int read = readPipe(buffer.data(), buffer.size());
        // Taken before decryption, and every packet cut from this read gets the same arrival time.
        const auto arrival = std::chrono::steady_clock::now();
        if (read == k_bioCallback_read_exception) {
            debugLine("SSL_read ret == k_bioCallback_read_exception");
            if (readError) {
                std::rethrow_exception(readError);
            }
            return;
        }
        plain.clear();
        TlsSession::ReadState state = TlsSession::ReadState::open;
        std::string failure;
        {
            const std::lock_guard sessionGuard(sessionMutex_);
            session_->putIncoming(buffer.data(), static_cast<std::size_t>(std::max(read, 0)));
            state = session_->decrypt(plain);
            failure = session_->failureText();
            takeOutgoing();
        }
        // A record may want an answer of the session's own (an alert). It is sent unless a
        // request is sending now, which then sends it after its own; a pipe that fails here
        // fails the session, and the next request reports it.
        if (const std::unique_lock pipeGuard(pipeMutex_, std::try_to_lock); pipeGuard.owns_lock()) {
            // The result is dropped because sendOutgoingLocked has already failed the session.
            static_cast<void>(sendOutgoingLocked(std::nullopt));
        }
        framer.feed(plain.data(), plain.size(),
                    [this, arrival](const Report& packet) { queueReport(packet, arrival); });
        wipe(plain.data(), plain.size());
        // Closed and failed are checked only after framing, so packets decrypted before the pad
        // closed the session are still queued.
        if (state == TlsSession::ReadState::closed) {
            debugLine("SSL_read ret == 0: " + failure);
            throw io_error();
        }
        if (state == TlsSession::ReadState::failed) {
            debugLine("SSL_read ret < 0: " + failure);
            throw io_error();
        }
    }
}

} // namespace Tabrix::Kiv
