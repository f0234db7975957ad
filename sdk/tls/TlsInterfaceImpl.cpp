#include "sdk/tls/TlsInterfaceImpl.h"

#include "sdk/protocol/Protocol.h"
#include "sdk/tls/TlsSession.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace Tabrix::Kiv {

namespace {

constexpr std::size_t ReadBufferSize = 4096;

void debugLine(const std::string& text) {
    static const bool enabled = std::getenv("KIV_DEBUG") != nullptr;
    if (enabled) {
        std::cerr << "TlsInterface: " << text << '\n';
    }
}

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

bool TlsInterfaceImpl::isConnected() const {
    return connected_ > 0;
}

void TlsInterfaceImpl::startTls(const OpenSSL::Key& key, const OpenSSL::Certificate& certificate) {
    const std::lock_guard guard(lock);
    connected_ = 0;
    auto session = std::make_unique<TlsSession>(key, certificate, cipherList);
    {
        const std::lock_guard sessionGuard(sessionMutex_);
        session_ = std::move(session);
    }
    std::vector<std::uint8_t> buffer(ReadBufferSize);
    for (;;) {
        bool done = false;
        {
            const std::lock_guard sessionGuard(sessionMutex_);
            done = session_->connectStep();
            if (!flushOutgoing()) {
                std::rethrow_exception(writeError);
            }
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
        session_->putIncoming(buffer.data(), static_cast<std::size_t>(std::max(read, 0)));
    }
    connected_ = session_->connectResult();
}

bool TlsInterfaceImpl::flushOutgoing() {
    const auto records = session_->takeOutgoing();
    if (records.empty()) {
        return true;
    }
    return writePipe(records.data(), records.size()) == static_cast<int>(records.size());
}

TlsInterfaceImpl::Written TlsInterfaceImpl::writeRecords(const std::uint8_t* data,
                                                         std::size_t length) {
    const std::lock_guard sessionGuard(sessionMutex_);
    if (!session_) {
        return {-1, nullptr};
    }
    const int result = session_->encrypt(data, length);
    if (result <= 0) {
        return {result, nullptr};
    }
    if (!flushOutgoing()) {
        return {k_bioCallback_write_exception, writeError};
    }
    return {result, nullptr};
}

InterfaceQueue TlsInterfaceImpl::send(const std::uint8_t* packet, std::size_t length,
                                      const RequestKey& /*key*/) {
    const std::lock_guard guard(lock);
    if (!isConnected()) {
        throw not_connected_error();
    }
    // Subscribed before the packet leaves, so that no answer can be missed.
    auto queue = interfaceQueue();
    const auto written = writeRecords(packet, length);
    if (written.result == static_cast<int>(length)) {
        return queue;
    }
    if ((written.result == k_bioCallback_write_exception || written.result == -1) &&
        written.failure) {
        std::rethrow_exception(written.failure);
    }
    throw io_error();
}

Report TlsInterfaceImpl::request(const std::uint8_t* packet, std::size_t length) {
    const RequestKey key = requestKeyOf(packet, length);
    auto queue = send(packet, length, key);
    const auto deadline = std::chrono::steady_clock::now() + requestTimeout;
    Report item;
    Answer answer;
    for (;;) {
        if (queue.wait_pop_until(item, deadline) == std::cv_status::timeout) {
            throw timeout_error();
        }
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

void TlsInterfaceImpl::get(std::uint8_t* buffer, std::uint32_t length) {
    const std::lock_guard guard(lock);
    if (!isConnected()) {
        throw not_connected_error();
    }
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
    if (!isConnected()) {
        throw not_connected_error();
    }
    if (buffer == nullptr || length == 0) {
        return;
    }
    checkedRequest(PacketType::SetFeature, buffer, length);
}

void TlsInterfaceImpl::write(const std::uint8_t* data, std::uint32_t length) {
    const std::lock_guard guard(lock);
    if (!isConnected() || data == nullptr || length == 0) {
        throw not_connected_error();
    }
    checkedRequest(PacketType::Write, data, length);
}

bool TlsInterfaceImpl::getReportCountLengths(ReportLengths& lengths) {
    lengths.fill(0);
    const std::lock_guard guard(lock);
    if (!isConnected()) {
        throw not_connected_error();
    }
    Protocol protocol(*this);
    lengths = protocol.getReportLengthTable();
    lengths[0] = 0;
    return true;
}

OpeningAnswer TlsInterfaceImpl::openingRequest() {
    const auto packet = makeOpeningRequest();
    return decodeOpeningAnswer(request(packet.data(), packet.size()));
}

std::vector<std::uint8_t> TlsInterfaceImpl::getPeerCertificate() {
    if (!isConnected()) {
        return {};
    }
    const std::lock_guard sessionGuard(sessionMutex_);
    return session_ ? session_->peerCertificate() : std::vector<std::uint8_t>{};
}

void TlsInterfaceImpl::readRecords(const std::function<bool()>& stopRequested) {
    std::vector<std::uint8_t> buffer(ReadBufferSize);
    std::vector<std::uint8_t> plain;
    PacketFramer framer;
    while (!stopRequested()) {
        const int read = readPipe(buffer.data(), buffer.size());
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
            // A record may want an answer of the session's own (an alert); a pipe that fails
            // here fails the next request as well, which reports it.
            static_cast<void>(flushOutgoing());
        }
        framer.feed(plain.data(), plain.size(),
                    [this](const Report& packet) { queueReport(packet); });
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
